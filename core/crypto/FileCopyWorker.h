#pragma once

#include "crypto/FileJobWorker.h"

#include "cdrc/Notification.h"

#include <QString>

namespace cdrc {

// One file copy job: copies a regular file in chunks of at most 8192 bytes,
// checking for cancellation before each chunk. The destination is written
// under a temporary name beside it (tcrypto::replacement_file: owner-only,
// synced) and renamed over it only once every byte is on disk, so a failed or
// cancelled copy leaves an existing destination as it was and creates none;
// a link at the destination is replaced, never written through, and a
// destination that is no regular file (a pipe, a device) is refused. A
// failure of the system carries its reason ("reason") beside the path.
// Failures go out as Message then ErrorOccurred (not logged), then Finish.
class FileCopyWorker : public FileJobWorker {
    Q_OBJECT

public:
    static constexpr qint64 kChunkSize = 8192;

    FileCopyWorker() = default;

    void ReportFailure(const Notification& notification);
    void FailCopy(const Notification& notification);

    // The job's operation, run on the worker thread.
    void StartCopy(const QString& source, const QString& destination);

signals:
    void Message(cdrc::Notification msg);
};

}  // namespace cdrc
