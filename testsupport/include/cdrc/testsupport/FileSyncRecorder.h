#pragma once

// Records, in call order, the file syncs, early write-outs and renames the
// whole process makes, so that a test can tell whether a writer made its file
// durable before it put it in place. A test program that uses it takes over
// the C library's fsync, sync_file_range and rename (the calls still reach
// the C library).

#include <cstdint>
#include <string>
#include <vector>

namespace cdrc::testsupport {

struct FileSyncEvent {
    enum Kind { kSync, kRename, kWriteOut };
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

}  // namespace cdrc::testsupport
