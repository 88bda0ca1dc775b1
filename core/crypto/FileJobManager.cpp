#include "crypto/FileJobManager.h"

#include "crypto/FileJobWorker.h"
#include "runtime/ThreadCryptoState.h"
#include "runtime/TsanAnnotations.h"

#include <QMetaObject>
#include <QMetaType>
#include <QPointer>
#include <QThread>

#include <mutex>
#include <vector>

namespace cdrc {

// The manager as the start functions of its handles see it: null once the
// manager is being destroyed. A handle may be started on any thread; the lock
// keeps the manager alive while such a start is passed to its thread.
struct FileJobManager::Gate {
    std::mutex mutex;
    FileJobManager* manager = nullptr;
    // Starts made on other threads, waiting for the manager's thread.
    std::vector<PendingStart> pending;
};

FileJobManager::FileJobManager() : ActiveNotify(nullptr), gate(std::make_shared<Gate>()) {
    qRegisterMetaType<cdrc::Notification>("Notification");
    qRegisterMetaType<uint64_t>("uint64_t");
    gate->manager = this;
    worker_thread = new QThread(this);
    worker_thread_end.emplace(worker_thread);
    // Sealing jobs draw random bytes on this thread.
    ReleaseOpenSslStateOnFinish(worker_thread);
    worker_thread->start();
}

FileJobManager::~FileJobManager() {
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->manager = nullptr;
    }
    // Nothing is relayed from here on: the receivers may be going too.
    const QList<FileJobWorker*> pending = workers.values();
    for (FileJobWorker* worker : pending) {
        disconnect(worker, nullptr, this, nullptr);
        worker->StopRelayingProgress();
    }
    // A running job stops at its next check instead of holding this thread
    // for the rest of its file; queued and unstarted jobs end at once.
    for (FileJobWorker* worker : pending) worker->Cancel();
    worker_thread->quit();
    worker_thread->wait();
    worker_thread_end->WaitUntilGone();
    // The thread is gone; the workers that never reported their end to this
    // manager are no longer touched by anyone.
    for (FileJobWorker* worker : pending) delete worker;
    workers.clear();
}

void FileJobManager::Cancel(uint32_t id) {
    if (FileJobWorker* worker = workers.value(id, nullptr)) worker->Cancel();
}

uint32_t FileJobManager::AddJob(FileJobWorker* worker) {
    const uint32_t id = next_id++;
    if (!workers.contains(id)) workers.insert(id, worker);
    worker->moveToThread(worker_thread);

    worker->RelayProgressTo(this,
                            [this, id](uint64_t processed, uint64_t total) { emit Progress(id, processed, total); });
    // The job is forgotten before its end is told, so a receiver may delete
    // the manager from its slot.
    connect(worker, &FileJobWorker::Finish, this, [this, id, worker] {
        EndJob(id, worker);
        emit Finish(id);
    });
    connect(worker, &FileJobWorker::Canceled, this, [this, id, worker] {
        EndJob(id, worker);
        emit Canceled(id);
    });
    connect(worker, &ActiveNotify::MessageReceived, this, &ActiveNotify::MessageReceived);
    connect(worker, &ActiveNotify::WarningOccurred, this, &ActiveNotify::WarningOccurred);
    connect(worker, &ActiveNotify::ErrorOccurred, this, &ActiveNotify::ErrorOccurred);
    return id;
}

Handle FileJobManager::MakeHandle(uint32_t id, FileJobWorker* worker, std::function<void()> operation) {
    std::shared_ptr<Gate> guard = gate;
    return Handle(id, [guard, id, worker, operation = std::move(operation)] {
        std::unique_lock<std::mutex> lock(guard->mutex);
        FileJobManager* manager = guard->manager;
        if (!manager) return;
        if (manager->thread() != QThread::currentThread()) {
            // Handed over under the lock, which also keeps the manager alive
            // while the call is posted; Qt drops the call if the manager is
            // deleted before its thread takes it up.
            guard->pending.push_back({id, worker, operation});
            QMetaObject::invokeMethod(manager, "RunPendingStarts", Qt::QueuedConnection);
            return;
        }
        // On its own thread the manager can only be deleted by this thread.
        lock.unlock();
        manager->StartJob(id, worker, operation);
    });
}

void FileJobManager::RunPendingStarts() {
    std::vector<PendingStart> starts;
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        starts.swap(gate->pending);
    }
    const QPointer<FileJobManager> alive(this);
    for (const PendingStart& start : starts) {
        if (!alive) return;
        StartJob(start.id, start.worker, start.operation);
    }
}

void FileJobManager::StartJob(uint32_t id, FileJobWorker* worker, const std::function<void()>& operation) {
    if (workers.value(id, nullptr) != worker) return;
    const QPointer<FileJobManager> alive(this);
    emit Start(id);
    // A receiver of Start may have deleted the manager with its workers, or
    // cancelled the job: it has then ended, and its worker, deleted later on
    // its own idle thread, may be gone already. Only the same live job is
    // handed its operation.
    if (!alive || workers.value(id, nullptr) != worker) return;
    worker->QueueOperation(operation);
}

void FileJobManager::EndJob(uint32_t id, FileJobWorker* worker) {
    if (workers.value(id, nullptr) == worker) workers.remove(id);
    CDRC_HAPPENS_BEFORE(worker);
    worker->deleteLater();
}

}  // namespace cdrc
