/*
 * Defines fsync, fdatasync, rename, renameat2 and sync_file_range itself, so calls that the linker
 * binds to these names land here first. Each one finds the next definition of its name, passes the
 * call on and, when that returns 0, hands an event to one log shared by the process and guarded by
 * a mutex. The log takes events only after StartRecordingFileSyncs. Two atomics beside it let a
 * test make fsync or fdatasync fail without reaching the real function.
 */
#include "cdrc/testsupport/FileSyncRecorder.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace cdrc::testsupport {

namespace {

// Never destroyed: a file may be synced while the process ends.
struct Recording {
    std::mutex mutex;
    bool on = false;
    std::vector<FileSyncEvent> events;
};
// Made on first use, so a sync called while other static objects are still being constructed finds
// it ready too.
Recording& State() {
    static Recording* const state = new Recording;
    return *state;
}

// The errno each kind of sync fails with; 0: it goes through.
std::atomic<int> g_fail_sync{0};
std::atomic<int> g_fail_data_sync{0};

// Fails the call when the test asked for it: -1 with errno set.
bool Failing(const std::atomic<int>& error) {
    const int e = error.load();
    if (e == 0) return false;
    errno = e;
    return true;
}

// The path comes from the link the kernel keeps for an open descriptor, for example
// /proc/self/fd/7 for fd 7. It is the name at the moment of the sync, so a temporary file synced
// before its rename is recorded under its temporary name. Empty when the link cannot be read.
std::string DescriptorPath(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buffer[PATH_MAX + 1];
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t length = ::readlink(link.c_str(), buffer, PATH_MAX);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

void Record(FileSyncEvent event) {
    Recording& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // The flag is read under the same lock that StartRecordingFileSyncs holds, so no event slips
    // in between its clearing and its switching on.
    if (state.on) state.events.push_back(std::move(event));
}

template <typename Function>
Function Next(const char* name) {
    // RTLD_NEXT searches the objects loaded after this one. Calling the function by its plain name
    // would come back to the definition below and recurse without end.
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// Starts afresh: events of an earlier recording are dropped.
void StartRecordingFileSyncs() {
    Recording& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.events.clear();
    state.on = true;
}

// Returns a copy, as other threads may append once the lock is released. The log is neither
// cleared nor stopped.
std::vector<FileSyncEvent> RecordedFileSyncs() {
    Recording& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.events;
}

// Holds until it is set again, with 0 to end it. After FailFileSyncs(kSync, EIO), fsync returns -1
// with errno EIO while fdatasync still goes through. Other kinds change nothing.
void FailFileSyncs(FileSyncEvent::Kind kind, int error) {
    if (kind == FileSyncEvent::kSync) g_fail_sync.store(error);
    if (kind == FileSyncEvent::kDataSync) g_fail_data_sync.store(error);
}

}  // namespace cdrc::testsupport

extern "C" int fsync(int fd) {
    using cdrc::testsupport::FileSyncEvent;
    static const auto next = cdrc::testsupport::Next<int (*)(int)>("fsync");
    // Asked before the real call, so a failure made for the test syncs nothing and leaves no
    // event.
    if (cdrc::testsupport::Failing(cdrc::testsupport::g_fail_sync)) return -1;
    const int rc = next(fd);
    if (rc == 0) cdrc::testsupport::Record({FileSyncEvent::kSync, cdrc::testsupport::DescriptorPath(fd), {}});
    return rc;
}

extern "C" int fdatasync(int fd) {
    using cdrc::testsupport::FileSyncEvent;
    static const auto next = cdrc::testsupport::Next<int (*)(int)>("fdatasync");
    if (cdrc::testsupport::Failing(cdrc::testsupport::g_fail_data_sync)) return -1;
    const int rc = next(fd);
    if (rc == 0) cdrc::testsupport::Record({FileSyncEvent::kDataSync, cdrc::testsupport::DescriptorPath(fd), {}});
    return rc;
}

extern "C" int rename(const char* from, const char* to) {
    using cdrc::testsupport::FileSyncEvent;
    static const auto next = cdrc::testsupport::Next<int (*)(const char*, const char*)>("rename");
    const int rc = next(from, to);
    // The names are kept as the caller passed them, so a relative one stays relative.
    if (rc == 0) cdrc::testsupport::Record({FileSyncEvent::kRename, from, to});
    return rc;
}

// Files are put in place by renameat2 too (exchanging two names, or taking a
// free one): recorded as renames.
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    using cdrc::testsupport::FileSyncEvent;
    static const auto next =
        cdrc::testsupport::Next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    const int rc = next(from_dir, from, to_dir, to, flags);
    if (rc == 0) cdrc::testsupport::Record({FileSyncEvent::kRename, from, to});
    return rc;
}

extern "C" int sync_file_range(int fd, off_t offset, off_t length, unsigned int flags) {
    using cdrc::testsupport::FileSyncEvent;
    static const auto next = cdrc::testsupport::Next<int (*)(int, off_t, off_t, unsigned int)>("sync_file_range");
    const int rc = next(fd, offset, length, flags);
    // Only a call that starts writing pages out counts. One that merely waits for earlier
    // write-out is passed on without an event.
    if (rc == 0 && (flags & SYNC_FILE_RANGE_WRITE) != 0) {
        cdrc::testsupport::Record({FileSyncEvent::kWriteOut,
                                   cdrc::testsupport::DescriptorPath(fd),
                                   {},
                                   static_cast<std::uint64_t>(offset),
                                   static_cast<std::uint64_t>(length)});
    }
    return rc;
}
