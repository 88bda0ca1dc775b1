#include "crypto/FileJobWorker.h"

#include "runtime/TsanAnnotations.h"

#include <QMetaObject>

namespace cdrc {

FileJobWorker::FileJobWorker() : ActiveNotify(nullptr) {}

// Deleted on the worker thread (deferred) or, once that thread has ended, by
// the manager; both hand the worker over through marks on its address.
FileJobWorker::~FileJobWorker() { CDRC_HAPPENS_AFTER(this); }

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

// Every event reaching the worker on its thread (its queued operation, its
// deferred deletion) was posted after a mark on the worker's address.
bool FileJobWorker::event(QEvent* event) {
    CDRC_HAPPENS_AFTER(this);
    return ActiveNotify::event(event);
}

void FileJobWorker::QueueOperation(std::function<void()> operation) {
    queued_operation = std::move(operation);
    // Qt's event queue hands the worker over to its thread through locks that
    // ThreadSanitizer cannot see; these marks tell it.
    CDRC_HAPPENS_BEFORE(this);
    QMetaObject::invokeMethod(this, "RunQueuedOperation", Qt::QueuedConnection);
}

void FileJobWorker::RunQueuedOperation() {
    CDRC_HAPPENS_AFTER(this);
    const std::function<void()> operation = std::move(queued_operation);
    if (operation) operation();
    CDRC_HAPPENS_BEFORE(this);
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
