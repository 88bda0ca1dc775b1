#include "runtime/ExecutionEngine.h"

#include "runtime/EngineWorker.h"
#include "runtime/NetworkManager.h"
#include "runtime/ThreadCryptoState.h"
#include "runtime/TsanAnnotations.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <exception>
#include <mutex>

namespace cdrc {

// ---------------------------------------------------------------------------
// EngineControlEvent

EngineControlEvent::EngineControlEvent(std::function<void()> call) : QEvent(EventType()), call_(std::move(call)) {}

QEvent::Type EngineControlEvent::EventType() {
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

// ---------------------------------------------------------------------------
// EngineWorker

bool ExecutionEngine::EngineWorker::event(QEvent* event) {
    // Pairs with the mark every poster sets before handing work over.
    CDRC_HAPPENS_AFTER(this);
    if (event->type() == EngineControlEvent::EventType()) {
        static_cast<EngineControlEvent*>(event)->Call()();
        return true;
    }
    if (event->type() != TaskEvent::EventType()) {
        return QObject::event(event);
    }
    // Calling an empty action throws std::bad_function_call, reported like
    // any other exception.
    RunGuarded(static_cast<TaskEvent*>(event)->Action());
    return true;
}

void ExecutionEngine::EngineWorker::RunGuarded(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        emit TaskException(QString::fromUtf8(e.what()));
    } catch (...) {
        emit TaskException(QStringLiteral("unknown exception"));
    }
}

void ExecutionEngine::EngineWorker::AddTimer(uint32_t timerId, int intervalMs, std::function<void()> function) {
    auto* timer = new QTimer(this);
    timer->setInterval(intervalMs);
    timer->setSingleShot(false);
    timers_.insert(timerId, timer);
    // An exception escaping into Qt's event loop would end the process; a
    // throwing timer function is reported like a throwing task instead.
    connect(timer, &QTimer::timeout, this, [this, function = std::move(function)] { RunGuarded(function); });
    timer->start();
}

void ExecutionEngine::EngineWorker::RemoveTimer(uint32_t timerId) {
    QTimer* timer = timers_.take(timerId);
    if (timer) {
        timer->stop();
        timer->deleteLater();
    }
}

void ExecutionEngine::EngineWorker::StopAllTimers() {
    for (QTimer* timer : std::as_const(timers_)) {
        timer->stop();
        timer->deleteLater();
    }
    timers_.clear();
}

// ---------------------------------------------------------------------------
// ExecutionEngine

ExecutionEngine::ExecutionEngine(QObject* parent) : QObject(parent) {
    thread_ = new QThread(this);
    thread_->setObjectName(QStringLiteral("cdrc-engine"));
    threadEnd_.emplace(thread_);
    // Operations make keys and talk TLS on this thread.
    ReleaseOpenSslStateOnFinish(thread_);
    worker_ = std::make_unique<EngineWorker>();
    worker_->moveToThread(thread_);
    connect(thread_, &QThread::started, this, &ExecutionEngine::Started);
    connect(thread_, &QThread::finished, this, &ExecutionEngine::Finished);
    connect(worker_.get(), &EngineWorker::TaskException, this, &ExecutionEngine::TaskException);
    EngineWorker* worker = worker_.get();
    connect(
        thread_, &QThread::finished, thread_, [worker] { CDRC_HAPPENS_BEFORE(worker); }, Qt::DirectConnection);
    accepting_.store(true);
}

ExecutionEngine::~ExecutionEngine() {
    Stop();
    // Ended already, unless the engine is destroyed on its own thread (then
    // wait() returns false at once).
    if (thread_->wait()) threadEnd_->WaitUntilGone();
    CDRC_HAPPENS_AFTER(worker_.get());
    worker_.reset();
}

void ExecutionEngine::Start() {
    WaitForStoppedThread();
    accepting_.store(true);
    if (!thread_->isRunning()) {
        thread_->start(QThread::InheritPriority);
    }
}

void ExecutionEngine::RemoveQueuedTasks() {
    QCoreApplication::removePostedEvents(worker_.get(), TaskEvent::EventType());
}

void ExecutionEngine::PostControl(std::function<void()> call) {
    // Same priority as Qt's queued calls: after queued tasks of priority 100,
    // in order with normal-priority events.
    auto* event = new EngineControlEvent(std::move(call));
    CDRC_HAPPENS_BEFORE(worker_.get());
    QCoreApplication::postEvent(worker_.get(), event, Qt::NormalEventPriority);
}

void ExecutionEngine::RequestStopStep() {
    std::lock_guard<std::mutex> lock(stopMutex_);
    if (stopStepQueued_) {
        return;
    }
    stopStepQueued_ = true;
    // Queued behind the running task, never run inside it: that task may
    // still use the thread's network manager. Control events are never
    // discarded and tasks are no longer accepted, so this is the last event
    // the thread handles.
    EngineWorker* worker = worker_.get();
    QThread* thread = thread_;
    PostControl([worker, thread] {
        worker->StopAllTimers();
        // The manager belongs to the engine thread and must die on it.
        net::NetworkManager::Instance().ReleaseForCurrentThread();
        QCoreApplication::removePostedEvents(worker, TaskEvent::EventType());
        thread->quit();
    });
}

void ExecutionEngine::WaitForStoppedThread() {
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        if (!stopStepQueued_) {
            return;
        }
    }
    // The stop step is queued and ends the thread after the running task;
    // only the owner clears the mark, after that end. The thread has gone
    // before it is started again.
    thread_->wait();
    threadEnd_->WaitUntilGone();
    CDRC_HAPPENS_AFTER(worker_.get());
    std::lock_guard<std::mutex> lock(stopMutex_);
    stopStepQueued_ = false;
}

void ExecutionEngine::Stop() {
    {
        // Waits for submissions that saw the engine accepting to be posted.
        std::unique_lock<std::shared_mutex> gate(submitGate_);
        accepting_.store(false);
    }
    RemoveQueuedTasks();
    if (!thread_->isRunning()) {
        // Nothing runs the queue: timers asked for before a Start that never
        // came are dropped with the tasks.
        QCoreApplication::removePostedEvents(worker_.get(), EngineControlEvent::EventType());
        return;
    }
    RequestStopStep();
    if (QThread::currentThread() == thread_) {
        // Waiting for our own thread would never end: it ends once the
        // calling task has returned.
        return;
    }
    WaitForStoppedThread();
}

uint32_t ExecutionEngine::SubmitImmediateTask(std::function<void()> task) {
    std::shared_lock<std::shared_mutex> gate(submitGate_);
    if (!accepting_.load()) {
        return 0;
    }
    return Post(new TaskEvent(std::move(task), TaskEvent::kImmediatePriority));
}

uint32_t ExecutionEngine::SubmitTask(const TaskEvent& event) {
    std::shared_lock<std::shared_mutex> gate(submitGate_);
    if (!accepting_.load()) {
        return 0;
    }
    return Post(new TaskEvent(event));
}

uint32_t ExecutionEngine::Post(TaskEvent* event) {
    const uint32_t id = AllocateId();
    event->SetTaskId(id);
    const int priority = event->GetPriority();
    // Qt owns the event from here on.
    CDRC_HAPPENS_BEFORE(worker_.get());
    QCoreApplication::postEvent(worker_.get(), event, priority);
    return id;
}

uint32_t ExecutionEngine::AllocateId() { return lastId_.fetch_add(1) + 1; }

uint32_t ExecutionEngine::StartTimer(int intervalMs, std::function<void()> function) {
    std::shared_lock<std::shared_mutex> gate(submitGate_);
    if (!accepting_.load()) {
        return 0;
    }
    const uint32_t id = AllocateId();
    EngineWorker* worker = worker_.get();
    PostControl([worker, id, intervalMs, function = std::move(function)]() mutable {
        worker->AddTimer(id, intervalMs, std::move(function));
    });
    return id;
}

void ExecutionEngine::StopTimer(uint32_t timerId) {
    if (!worker_) {
        return;
    }
    EngineWorker* worker = worker_.get();
    PostControl([worker, timerId] { worker->RemoveTimer(timerId); });
}

}  // namespace cdrc
