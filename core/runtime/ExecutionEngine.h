#pragma once

#include "cdrc/ThreadEnd.h"
#include "runtime/TaskEvent.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

class QThread;

namespace cdrc {

// The core library's worker thread ("cdrc-engine"): runs posted tasks one
// after another and repeating timers. Task ids and timer ids come from one
// counter, so an id is never both; 0 means "not accepted".
//
// Start and the destructor belong to the owner's thread. Stop belongs to the
// owner too, but a task may also call it: the engine then ends its thread
// once that task returns. The submit and timer calls may come from any thread.
class ExecutionEngine : public QObject {
    Q_OBJECT

public:
    class EngineWorker;

    // Accepts tasks from construction on; they run once Start is called.
    explicit ExecutionEngine(QObject* parent = nullptr);
    // Stops the engine as Stop does.
    ~ExecutionEngine() override;

    // Starts the engine thread unless it runs, and accepts work again. When a
    // task has stopped the engine and still runs, waits for the thread to
    // end first, so that no accepted task is lost to the ending thread.
    void Start();
    // Stops accepting work, drops queued tasks, stops every timer and releases
    // the engine thread's network manager on that thread, then ends the
    // thread. A task that is running finishes first: called by the owner,
    // Stop returns after it; called from the engine thread, Stop returns at
    // once and the thread ends after the calling task.
    void Stop();

    // Posts the function at the immediate priority; returns its task id, or 0
    // (the function dropped unrun) when the engine accepts no work.
    uint32_t SubmitImmediateTask(std::function<void()> task);
    // Posts a copy of the event at its own priority; task id or 0.
    uint32_t SubmitTask(const TaskEvent& event);
    // The next id of the shared counter.
    uint32_t AllocateId();

    // A repeating timer on the engine thread calling `function` every
    // `intervalMs` (first call one interval after it starts); returns its id
    // at once, or 0 when the engine accepts no work.
    uint32_t StartTimer(int intervalMs, std::function<void()> function);
    // Stops and disposes of that timer on the engine thread; an unknown id
    // does nothing. May be called from the engine thread itself.
    void StopTimer(uint32_t timerId);

    // The engine thread: move objects onto it, ask whether it runs.
    QThread* Thread() const { return thread_; }

signals:
    // A task (or timer function) threw: its exception text, or "unknown exception".
    void TaskException(const QString& error);
    void Finished();
    void Started();

private:
    void RemoveQueuedTasks();
    uint32_t Post(TaskEvent* event);
    void PostControl(std::function<void()> call);
    // Queues the stop step on the engine thread once per run of the thread.
    void RequestStopStep();
    // Owner thread: waits for a thread whose stop step is queued to end.
    void WaitForStoppedThread();

    std::atomic<uint32_t> lastId_{0};
    std::atomic<bool> accepting_{false};
    // Submissions hold it shared from their look at `accepting_` until their
    // event is posted; Stop takes it exclusively to turn accepting off, so
    // that every submission that saw the engine accepting is posted before
    // Stop clears the queue.
    std::shared_mutex submitGate_;
    // Guards `stopStepQueued_`, set by whoever queues the stop step (the
    // owner or a task) and cleared by the owner once the thread has ended.
    std::mutex stopMutex_;
    bool stopStepQueued_ = false;
    QThread* thread_ = nullptr;
    std::optional<ThreadEnd> threadEnd_;
    std::unique_ptr<EngineWorker> worker_;
};

}  // namespace cdrc
