#include "crypto/FileJobWorker.h"

#include "runtime/TsanAnnotations.h"

#include <QMetaObject>
#include <QPointer>

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

namespace cdrc {

// The reports between the worker thread and the receiver's thread.
struct FileJobWorker::ProgressChannel {
    struct Report {
        uint64_t processed;
        uint64_t total;
    };

    // On the receiver's thread: relays every report made so far.
    void Deliver() {
        std::vector<Report> batch;
        std::function<void(uint64_t, uint64_t)> relay_now;
        QPointer<QObject> alive;
        {
            std::lock_guard<std::mutex> lock(mutex);
            batch.swap(spare);
            batch.swap(backlog);
            delivery_posted = false;
            relay_now = relay;
            alive = receiver;
        }
        for (const Report& r : batch) {
            // A receiver of a report may delete the one relaying them.
            if (!alive || !relay_now) break;
            relay_now(r.processed, r.total);
        }
        batch.clear();
        std::lock_guard<std::mutex> lock(mutex);
        // Kept for the next batch, so the worker's side does not allocate again.
        if (spare.capacity() < batch.capacity()) spare.swap(batch);
    }

    // With `mutex` held: sends what the backlog holds to the receiver's
    // thread, unless a batch is on its way (it takes the backlog too).
    void PostLocked(const std::shared_ptr<ProgressChannel>& self) {
        if (!receiver || backlog.empty() || delivery_posted) return;
        delivery_posted = true;
        last_post = std::chrono::steady_clock::now();
        QMetaObject::invokeMethod(
            receiver, [self] { self->Deliver(); }, Qt::QueuedConnection);
    }

    std::mutex mutex;
    QObject* receiver = nullptr;
    std::function<void(uint64_t, uint64_t)> relay;
    std::vector<Report> backlog;
    std::vector<Report> spare;
    bool delivery_posted = false;
    std::chrono::steady_clock::time_point last_post;
};

namespace {

// Reports made within this time of the last batch sent wait for the next
// one: a job of many small chunks, whose receiver takes each batch at once,
// would otherwise wake the receiver's thread once per chunk.
constexpr std::chrono::milliseconds kProgressBatchGap{2};

}  // namespace

FileJobWorker::FileJobWorker() : ActiveNotify(nullptr), progress(std::make_shared<ProgressChannel>()) {}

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

void FileJobWorker::ReportProgress(uint64_t processed_bytes, uint64_t total_bytes) {
    std::lock_guard<std::mutex> lock(progress->mutex);
    if (!progress->receiver) return;
    progress->backlog.push_back({processed_bytes, total_bytes});
    if (progress->delivery_posted) return;
    // Held back reports go with a later report, or before the job's next
    // notice or its end (FlushProgress). The last report of the input goes at
    // once: what follows it (the output's sync) may take a while.
    if (processed_bytes < total_bytes && std::chrono::steady_clock::now() - progress->last_post < kProgressBatchGap) {
        return;
    }
    progress->PostLocked(progress);
}

void FileJobWorker::FlushProgress() {
    std::lock_guard<std::mutex> lock(progress->mutex);
    // Posted before anything the job emits next, so it arrives before it.
    progress->PostLocked(progress);
}

void FileJobWorker::RelayProgressTo(QObject* receiver, std::function<void(uint64_t, uint64_t)> relay) {
    std::lock_guard<std::mutex> lock(progress->mutex);
    progress->receiver = receiver;
    progress->relay = std::move(relay);
}

void FileJobWorker::StopRelayingProgress() {
    std::lock_guard<std::mutex> lock(progress->mutex);
    progress->receiver = nullptr;
    progress->relay = nullptr;
    progress->backlog.clear();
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
    FlushProgress();
    if (canceled) {
        emit Canceled();
    } else {
        emit Finish();
    }
}

}  // namespace cdrc
