#include "crypto/FileJobWorker.h"

namespace cdrc {

FileJobWorker::FileJobWorker() : ActiveNotify(nullptr) {}

bool FileJobWorker::BeginOperation() {
    if (ended.load()) return false;
    if (!cancel_requested.load()) {
        running.store(true);
        if (ended.load()) {
            running.store(false);
            return false;
        }
        // Cancel stores its request before it reads `running`, and this side
        // stores `running` before it reads the request: at least one of the
        // two sees the other, so a cancel is never lost between them.
        if (!cancel_requested.load()) {
            emit Start();
            return true;
        }
    }
    EndOnce(true);
    return false;
}

void FileJobWorker::EmitCanceledOnce() { EndOnce(true); }

void FileJobWorker::EmitFinishOnce() { EndOnce(false); }

void FileJobWorker::Cancel() {
    if (ended.load()) return;
    cancel_requested.store(true);
    if (!running.load()) EndOnce(true);
}

void FileJobWorker::EndOnce(bool canceled) {
    const bool was_ended = ended.exchange(true);
    running.store(false);
    if (was_ended) return;
    if (canceled) {
        emit Canceled();
    } else {
        emit Finish();
    }
}

}  // namespace cdrc
