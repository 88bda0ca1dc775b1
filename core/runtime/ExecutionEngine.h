#pragma once

#include "runtime/TaskEvent.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>

class QThread;

namespace cdrc {

// The core library's worker thread ("cdrc-engine"): runs posted tasks one
// after another and repeating timers. Task ids and timer ids come from one
// counter, so an id is never both; 0 means "not accepted".
//
// Start, Stop and the destructor belong to the owner's thread and must not be
// called from the engine thread; the submit and timer calls may come from any
// thread.
class ExecutionEngine : public QObject {
    Q_OBJECT

public:
    class EngineWorker;

    // Accepts tasks from construction on; they run once Start is called.
    explicit ExecutionEngine(QObject* parent = nullptr);
    // Stops the engine as Stop does.
    ~ExecutionEngine() override;

    // Starts the engine thread unless it runs, and accepts work again.
    void Start();
    // Stops accepting work, drops queued tasks, stops every timer and releases
    // the engine thread's network manager on that thread, then ends the
    // thread. A task that is running finishes first.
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
    class InFlight;
    void RemoveQueuedTasks();
    uint32_t Post(TaskEvent* event);
    void PostControl(std::function<void()> call);

    std::atomic<uint32_t> lastId_{0};
    std::atomic<bool> accepting_{false};
    std::atomic<int> inFlight_{0};
    QThread* thread_ = nullptr;
    EngineWorker* worker_ = nullptr;
};

}  // namespace cdrc
