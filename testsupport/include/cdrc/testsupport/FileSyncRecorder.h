#pragma once

// Records, in call order, the file syncs, early write-outs and renames the
// whole process makes, so that a test can tell whether a writer made its file
// durable before it put it in place. A test program that uses it takes over
// the C library's fsync, fdatasync, sync_file_range, rename and renameat2
// (the calls still reach the C library unless a test makes them fail; a
// renameat2 of either kind, exchange or no-replace, counts as a rename).

#include <cstdint>
#include <string>
#include <vector>

namespace cdrc::testsupport {

struct FileSyncEvent {
    // kSync: fsync; kDataSync: fdatasync.
    enum Kind { kSync, kRename, kWriteOut, kDataSync };
    Kind kind;
    std::string path;  // the synced file or folder; the renamed file
    std::string to;    // the rename's new name
    // The range whose write-out was started (sync_file_range).
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Starts recording afresh; events are kept until the next call.
void StartRecordingFileSyncs();
std::vector<FileSyncEvent> RecordedFileSyncs();

// From now on every call of the kind (kSync or kDataSync) fails with `error`
// without reaching the C library, and is not recorded; 0 lets them through
// again. Lasts until changed, across threads.
void FailFileSyncs(FileSyncEvent::Kind kind, int error);

// Lets every sync through again when it goes.
class FileSyncFailure {
public:
    FileSyncFailure(FileSyncEvent::Kind kind, int error) : kind_(kind) { FailFileSyncs(kind, error); }
    ~FileSyncFailure() { FailFileSyncs(kind_, 0); }
    FileSyncFailure(const FileSyncFailure&) = delete;
    FileSyncFailure& operator=(const FileSyncFailure&) = delete;

private:
    FileSyncEvent::Kind kind_;
};

}  // namespace cdrc::testsupport
