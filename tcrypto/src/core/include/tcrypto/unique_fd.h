#pragma once

#include <string>

// File descriptors and directory entries, shared by every library of the
// program that works on files below the level of streams.
namespace tcrypto {

// A file descriptor owned by one object and closed when it goes. close()
// reports the close's own result, which matters for a file just written.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept;
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { close(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Gives the descriptor up without closing it.
    int release();
    // Closes the current descriptor (if any) and takes `fd`.
    void reset(int fd = -1);
    // Closes the descriptor; false (errno set) when close fails. Closing an
    // empty one succeeds.
    bool close();

private:
    int fd_ = -1;
};

// True when `path` names a directory entry of any kind, a dangling symbolic
// link included (the link itself is not followed).
bool entry_exists(const std::string& path);

}  // namespace tcrypto
