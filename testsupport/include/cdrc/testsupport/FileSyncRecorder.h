#pragma once

// Records, in call order, the file syncs and renames the whole process makes,
// so that a test can tell whether a writer made its file durable before it
// put it in place. A test program that uses it takes over the C library's
// fsync and rename (the calls still reach the C library).

#include <string>
#include <vector>

namespace cdrc::testsupport {

struct FileSyncEvent {
    enum Kind { kSync, kRename };
    Kind kind;
    std::string path;  // the synced file or folder; the renamed file
    std::string to;    // the rename's new name
};

// Starts recording afresh; events are kept until the next call.
void StartRecordingFileSyncs();
std::vector<FileSyncEvent> RecordedFileSyncs();

}  // namespace cdrc::testsupport
