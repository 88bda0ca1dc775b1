#pragma once

// Block files: a sequence of opaque items, each stored as its length (uint64
// little-endian) and its bytes, followed by an index of item groups and a
// 64-byte trailer (see blockfile_header_v2). A file of size 0 is an empty
// block file.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

namespace tcrypto {

// The file is not a block file: its trailer lacks the magic number, or its
// index or items do not fit the file.
class invalid_blockfile : public std::exception {
public:
    invalid_blockfile() : message_("wrong magic number") {}
    explicit invalid_blockfile(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// operation is "blockfile::open_for_read" or "blockfile::open_for_write".
class file_open_failure : public std::exception {
public:
    file_open_failure(const std::string& path, const std::string& operation)
        : message_("Cannot open file " + path + ". (" + operation + ")") {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The block-file engine. An engine is opened once, for reading or for
// writing; a file opened for writing starts empty.
class blockfile_interface {
public:
    // Back to the first item (loads trailer and index on first use).
    virtual void reset_read() = 0;
    // 0: the next item was copied into buffer and length set; 1: no item
    // left; 2: buffer is null (nothing read, length untouched); 3: capacity is
    // below the item's size (length set to it). Only 0 moves to the next item.
    virtual int next_item(char* buffer, std::size_t capacity, std::size_t& length) = 0;
    virtual std::uint64_t item_count() = 0;
    // A file opened for writing gets its index and trailer; one opened for
    // reading is closed without writing. Throws std::runtime_error when the
    // index or trailer could not be written (the file is closed all the same).
    virtual void close() = 0;
    // Appends one item; returns 0. Throws std::runtime_error when the item
    // could not be written.
    virtual int write_item(const char* data, std::size_t length) = 0;
    // Throws file_open_failure, invalid_blockfile, or std::runtime_error
    // ("already open") when the engine already holds an open file.
    virtual void open_for_read(const char* path) = 0;
    virtual void open_for_write(const char* path) = 0;
    virtual ~blockfile_interface() = default;
};

namespace internal {

// The 64-byte trailer of version 2, as stored: four uint64 fields, then 32
// zero bytes.
struct blockfile_header_v2 {
    std::uint64_t magic = 0;
    std::uint64_t version = 0;
    std::uint64_t index_count = 0;
    std::uint64_t item_count = 0;
    std::uint64_t reserved[4] = {};
};
static_assert(sizeof(blockfile_header_v2) == 64);

// One index entry (32 bytes as stored): a group of consecutive items.
struct blockfile_index_entry {
    std::uint64_t first_item = 0;    // number of the group's first item
    std::uint64_t end_item = 0;      // one past the group's last item
    std::uint64_t start_offset = 0;  // byte offset of the group's first item
    std::uint64_t end_offset = 0;    // one past the group's last item byte
};

// MaxBlockSize is carried in the type only; no operation uses it.
template <typename Header, typename Stream, std::uint64_t Magic, std::uint64_t Version, std::uint64_t MaxBlockSize,
          std::uint64_t ItemsPerIndex>
class blockfile_impl_r : public blockfile_interface {
public:
    static constexpr std::uint64_t magic = Magic;
    static constexpr std::uint64_t version = Version;
    static constexpr std::uint64_t max_block_size = MaxBlockSize;
    static constexpr std::uint64_t items_per_index = ItemsPerIndex;
    static constexpr std::size_t trailer_size = sizeof(Header);
    static constexpr std::size_t index_entry_size = 32;

    blockfile_impl_r() = default;
    blockfile_impl_r(const blockfile_impl_r&) = delete;
    blockfile_impl_r& operator=(const blockfile_impl_r&) = delete;
    // Closes the file; a failure to write the index or trailer is dropped.
    ~blockfile_impl_r() override;

    void reset_read() override;
    int next_item(char* buffer, std::size_t capacity, std::size_t& length) override;
    std::uint64_t item_count() override;
    void close() override;
    int write_item(const char* data, std::size_t length) override;
    void open_for_read(const char* path) override;
    void open_for_write(const char* path) override;

    const std::string& path() const noexcept { return path_; }

private:
    enum class open_mode { closed, read, write };

    void require_mode(open_mode wanted, const char* what) const;
    std::uint64_t file_size();
    void load_header();
    void load_index();
    // Walks the length fields of every group (reading only): throws
    // invalid_blockfile when they do not match the index.
    void check_item_records();
    void forget_contents() noexcept;

    Stream stream_;
    std::string path_;
    Header header_{};
    bool header_loaded_ = false;
    bool index_loaded_ = false;
    std::vector<blockfile_index_entry> index_;
    open_mode mode_ = open_mode::closed;
    std::uint64_t read_offset_ = 0;
};

using blockfile_v2 = blockfile_impl_r<blockfile_header_v2, std::fstream, 0x4788d13e7fefe21fULL, 2, 1048576, 256>;
extern template class blockfile_impl_r<blockfile_header_v2, std::fstream, 0x4788d13e7fefe21fULL, 2, 1048576, 256>;

}  // namespace internal
}  // namespace tcrypto
