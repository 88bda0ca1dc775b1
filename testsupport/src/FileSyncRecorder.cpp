#include "cdrc/testsupport/FileSyncRecorder.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <mutex>

namespace cdrc::testsupport {

namespace {

// Never destroyed: a file may be synced while the process ends.
struct Recording {
    std::mutex mutex;
    bool on = false;
    std::vector<FileSyncEvent> events;
};
Recording& State() {
    static Recording* const state = new Recording;
    return *state;
}

std::string DescriptorPath(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buffer[PATH_MAX + 1];
    const ssize_t length = ::readlink(link.c_str(), buffer, PATH_MAX);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

void Record(FileSyncEvent event) {
    Recording& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.on) state.events.push_back(std::move(event));
}

template <typename Function>
Function Next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

void StartRecordingFileSyncs() {
    Recording& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.events.clear();
    state.on = true;
}

std::vector<FileSyncEvent> RecordedFileSyncs() {
    Recording& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.events;
}

}  // namespace cdrc::testsupport

extern "C" int fsync(int fd) {
    using cdrc::testsupport::FileSyncEvent;
    static const auto next = cdrc::testsupport::Next<int (*)(int)>("fsync");
    const int rc = next(fd);
    if (rc == 0) cdrc::testsupport::Record({FileSyncEvent::kSync, cdrc::testsupport::DescriptorPath(fd), {}});
    return rc;
}

extern "C" int rename(const char* from, const char* to) {
    using cdrc::testsupport::FileSyncEvent;
    static const auto next = cdrc::testsupport::Next<int (*)(const char*, const char*)>("rename");
    const int rc = next(from, to);
    if (rc == 0) cdrc::testsupport::Record({FileSyncEvent::kRename, from, to});
    return rc;
}

extern "C" int sync_file_range(int fd, off_t offset, off_t length, unsigned int flags) {
    using cdrc::testsupport::FileSyncEvent;
    static const auto next = cdrc::testsupport::Next<int (*)(int, off_t, off_t, unsigned int)>("sync_file_range");
    const int rc = next(fd, offset, length, flags);
    if (rc == 0 && (flags & SYNC_FILE_RANGE_WRITE) != 0) {
        cdrc::testsupport::Record({FileSyncEvent::kWriteOut,
                                   cdrc::testsupport::DescriptorPath(fd),
                                   {},
                                   static_cast<std::uint64_t>(offset),
                                   static_cast<std::uint64_t>(length)});
    }
    return rc;
}
