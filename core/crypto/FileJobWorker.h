#pragma once

#include "cdrc/ActiveNotify.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace cdrc {

// One background file job (sealing, unsealing or copying): the start gate,
// cancellation and the exactly-once end shared by every kind. The job's
// operation runs on the manager's worker thread; Cancel may be called from
// any thread. The three flags are the only state the two threads share.
class FileJobWorker : public ActiveNotify {
    Q_OBJECT

public:
    FileJobWorker();
    ~FileJobWorker() override;

    // The start gate: true when the operation may run (Start was emitted);
    // false when the job has ended or was cancelled first (then Canceled has
    // been emitted once, here or by Cancel).
    bool BeginOperation();

    // End the job with Canceled or Finish; only the first end of a job is
    // emitted, whichever thread gets there first.
    void EmitCanceledOnce();
    void EmitFinishOnce();

    // Ask the job to stop. A job whose operation has not begun ends at once
    // with Canceled, emitted on the calling thread; a running job sees the
    // request at its next check.
    void Cancel();

    bool CancelRequested() const { return cancel_requested.load(); }

    // Called on the manager's thread: runs `operation` once on the worker's
    // own thread, through its event queue.
    void QueueOperation(std::function<void()> operation);

    // Called on the worker thread: one progress report of the job. Reports
    // reach `relay` (see RelayProgressTo) on the receiver's thread, every one
    // and in order, before any end or notice the job emits after them. They
    // travel in batches: one event carries every report made while the
    // receiver's thread had not yet taken the previous ones, or made within
    // a few milliseconds of the last batch, so a job of many small chunks
    // does not wake the receiver once per chunk; the report that reaches the
    // total is never held back. (A report made after a
    // notice could overtake it; jobs report nothing after their notices.)
    void ReportProgress(uint64_t processed_bytes, uint64_t total_bytes);

    // Called on the worker thread before the job emits a notice: sends the
    // reports held back so far, so that they arrive before it. Ends
    // (Finish, Canceled) send them by themselves.
    void FlushProgress();

    // Called on `receiver`'s thread before the job starts: where reports go.
    // Nothing is relayed once `receiver` is deleted or StopRelayingProgress
    // has been called (on the same thread).
    void RelayProgressTo(QObject* receiver, std::function<void(uint64_t, uint64_t)> relay);
    void StopRelayingProgress();

protected:
    bool event(QEvent* event) override;

signals:
    void Start();
    void Finish();
    void Canceled();

private:
    struct ProgressChannel;

    Q_INVOKABLE void RunQueuedOperation();
    void EndOnce(bool canceled);

    std::function<void()> queued_operation;
    // Shared with the batches on their way, which may outlive the worker.
    std::shared_ptr<ProgressChannel> progress;

    std::atomic<bool> cancel_requested{false};
    std::atomic<bool> running{false};
    std::atomic<bool> ended{false};
};

}  // namespace cdrc
