#include "runtime/ExecutionEngine.h"

#include "runtime/EngineWorker.h"
#include "runtime/NetworkManager.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <exception>

namespace cdrc {

// ---------------------------------------------------------------------------
// EngineWorker

bool ExecutionEngine::EngineWorker::event(QEvent* event) {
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
    worker_ = new EngineWorker();
    worker_->moveToThread(thread_);
    connect(thread_, &QThread::started, this, &ExecutionEngine::Started);
    connect(thread_, &QThread::finished, this, &ExecutionEngine::Finished);
    connect(worker_, &EngineWorker::TaskException, this, &ExecutionEngine::TaskException);
    accepting_.store(true);
}

ExecutionEngine::~ExecutionEngine() {
    Stop();
    delete worker_;
    worker_ = nullptr;
}

void ExecutionEngine::Start() {
    accepting_.store(true);
    if (!thread_->isRunning()) {
        thread_->start(QThread::InheritPriority);
    }
}

void ExecutionEngine::RemoveQueuedTasks() {
    QCoreApplication::removePostedEvents(worker_, TaskEvent::EventType());
}

void ExecutionEngine::Stop() {
    const bool wasAccepting = accepting_.exchange(false);
    if (thread_->isRunning()) {
        RemoveQueuedTasks();
        EngineWorker* worker = worker_;
        QMetaObject::invokeMethod(
            worker_,
            [worker] {
                worker->StopAllTimers();
                // The manager belongs to this thread and must die on it.
                net::NetworkManager::Instance().ReleaseForCurrentThread();
            },
            Qt::BlockingQueuedConnection);
        RemoveQueuedTasks();
        thread_->quit();
        thread_->wait();
        // A submission that saw the engine accepting just before Stop may have
        // posted after the removals above; it must not run on a later Start.
        RemoveQueuedTasks();
    } else if (wasAccepting) {
        RemoveQueuedTasks();
    }
}

uint32_t ExecutionEngine::SubmitImmediateTask(std::function<void()> task) {
    if (!accepting_.load()) {
        return 0;
    }
    return Post(new TaskEvent(std::move(task), TaskEvent::kImmediatePriority));
}

uint32_t ExecutionEngine::SubmitTask(const TaskEvent& event) {
    if (!accepting_.load()) {
        return 0;
    }
    return Post(new TaskEvent(event));
}

uint32_t ExecutionEngine::Post(TaskEvent* event) {
    const uint32_t id = AllocateId();
    event->SetTaskId(id);
    // Qt owns the event from here on.
    QCoreApplication::postEvent(worker_, event, event->GetPriority());
    return id;
}

uint32_t ExecutionEngine::AllocateId() {
    return lastId_.fetch_add(1) + 1;
}

uint32_t ExecutionEngine::StartTimer(int intervalMs, std::function<void()> function) {
    if (!accepting_.load()) {
        return 0;
    }
    const uint32_t id = AllocateId();
    EngineWorker* worker = worker_;
    QMetaObject::invokeMethod(
        worker_,
        [worker, id, intervalMs, function = std::move(function)]() mutable {
            worker->AddTimer(id, intervalMs, std::move(function));
        },
        Qt::QueuedConnection);
    return id;
}

void ExecutionEngine::StopTimer(uint32_t timerId) {
    if (!worker_) {
        return;
    }
    EngineWorker* worker = worker_;
    QMetaObject::invokeMethod(worker_, [worker, timerId] { worker->RemoveTimer(timerId); }, Qt::QueuedConnection);
}

}  // namespace cdrc
