#include "runtime/ExecutionEngine.h"

#include "runtime/EngineWorker.h"
#include "runtime/NetworkManager.h"
#include "runtime/TsanAnnotations.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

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
    worker_ = new EngineWorker();
    worker_->moveToThread(thread_);
    connect(thread_, &QThread::started, this, &ExecutionEngine::Started);
    connect(thread_, &QThread::finished, this, &ExecutionEngine::Finished);
    connect(worker_, &EngineWorker::TaskException, this, &ExecutionEngine::TaskException);
    EngineWorker* worker = worker_;
    connect(
        thread_, &QThread::finished, thread_, [worker] { CDRC_HAPPENS_BEFORE(worker); }, Qt::DirectConnection);
    accepting_.store(true);
}

ExecutionEngine::~ExecutionEngine() {
    Stop();
    thread_->wait();  // ended already, unless Stop was called on the engine thread itself
    CDRC_HAPPENS_AFTER(worker_);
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

void ExecutionEngine::PostControl(std::function<void()> call) {
    // Same priority as Qt's queued calls: after queued tasks of priority 100,
    // in order with normal-priority events.
    auto* event = new EngineControlEvent(std::move(call));
    CDRC_HAPPENS_BEFORE(worker_);
    QCoreApplication::postEvent(worker_, event, Qt::NormalEventPriority);
}

void ExecutionEngine::Stop() {
    const bool wasAccepting = accepting_.exchange(false);
    // A submission that saw the engine still accepting is posted before the
    // queue is cleared below, never after: no task outlives Stop.
    while (inFlight_.load() != 0) {
        std::this_thread::yield();
    }
    if (!thread_->isRunning()) {
        if (wasAccepting) {
            RemoveQueuedTasks();
        }
        return;
    }
    RemoveQueuedTasks();
    EngineWorker* worker = worker_;
    const auto stopOnEngineThread = [worker] {
        worker->StopAllTimers();
        // The manager belongs to the engine thread and must die on it.
        net::NetworkManager::Instance().ReleaseForCurrentThread();
    };
    if (QThread::currentThread() == thread_) {
        // Waiting for our own thread would never end: do the stop step here
        // and let the thread finish once this event returns.
        stopOnEngineThread();
        RemoveQueuedTasks();
        thread_->quit();
        return;
    }
    // Wait until the stop step has run on the engine thread.
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    PostControl([stopOnEngineThread, done] {
        stopOnEngineThread();
        std::lock_guard<std::mutex> lock(done->mutex);
        done->done = true;
        done->cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(done->mutex);
        done->cv.wait(lock, [&] { return done->done; });
    }
    RemoveQueuedTasks();
    thread_->quit();
    thread_->wait();
    CDRC_HAPPENS_AFTER(worker_);
}

// Counts a submission from its look at the accepting flag until its event is
// posted, so that Stop can wait for the ones already past that look.
class ExecutionEngine::InFlight {
public:
    explicit InFlight(std::atomic<int>& count) : count_(count) { count_.fetch_add(1); }
    ~InFlight() { count_.fetch_sub(1); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    std::atomic<int>& count_;
};

uint32_t ExecutionEngine::SubmitImmediateTask(std::function<void()> task) {
    InFlight inFlight(inFlight_);
    if (!accepting_.load()) {
        return 0;
    }
    return Post(new TaskEvent(std::move(task), TaskEvent::kImmediatePriority));
}

uint32_t ExecutionEngine::SubmitTask(const TaskEvent& event) {
    InFlight inFlight(inFlight_);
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
    CDRC_HAPPENS_BEFORE(worker_);
    QCoreApplication::postEvent(worker_, event, priority);
    return id;
}

uint32_t ExecutionEngine::AllocateId() {
    return lastId_.fetch_add(1) + 1;
}

uint32_t ExecutionEngine::StartTimer(int intervalMs, std::function<void()> function) {
    InFlight inFlight(inFlight_);
    if (!accepting_.load()) {
        return 0;
    }
    const uint32_t id = AllocateId();
    EngineWorker* worker = worker_;
    PostControl([worker, id, intervalMs, function = std::move(function)]() mutable {
        worker->AddTimer(id, intervalMs, std::move(function));
    });
    return id;
}

void ExecutionEngine::StopTimer(uint32_t timerId) {
    if (!worker_) {
        return;
    }
    EngineWorker* worker = worker_;
    PostControl([worker, timerId] { worker->RemoveTimer(timerId); });
}

}  // namespace cdrc
