#pragma once

#include "cdrc/ActiveNotify.h"
#include "cdrc/Handle.h"
#include "cdrc/Notification.h"
#include "cdrc/ThreadEnd.h"

#include <QHash>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QThread;

namespace cdrc {

class FileJobWorker;

// Runs file jobs one after another on a thread of its own and reports each by
// signals keyed with the job's id. Every member is called on the thread that
// created the manager, which is also where its signals are emitted.
//
// Per job, in order: Start, Progress any number of times, then exactly one of
// Finish or Canceled. A failed job reports its notification through Message
// (and the relayed ErrorOccurred) before it ends with Finish.
class FileJobManager : public ActiveNotify {
    Q_OBJECT

public:
    ~FileJobManager() override;

    // Cancel a job that has not ended; an unknown id does nothing. A job not
    // yet running ends with Canceled before this returns.
    void Cancel(uint32_t id);

signals:
    void Start(uint32_t handle);
    void Message(uint32_t handle, cdrc::Notification msg);
    void Progress(uint32_t handle, uint64_t processed_bytes, uint64_t total_bytes);
    void Finish(uint32_t handle);
    void Canceled(uint32_t handle);

protected:
    FileJobManager();

    // Registers a new job for `worker` (no parent), moves it to the worker
    // thread, relays its progress, end and notices, and returns its id. The
    // caller then connects what is particular to the kind of job and makes
    // the handle with MakeHandle.
    uint32_t AddJob(FileJobWorker* worker);

    // The job's handle. Starting it emits Start (id) and queues `operation`
    // on the worker thread, unless the job has ended in the meantime. Started
    // on another thread, it passes the start to the manager's thread first;
    // started after the manager was deleted, it does nothing.
    Handle MakeHandle(uint32_t id, FileJobWorker* worker, std::function<void()> operation);

private:
    struct Gate;
    struct PendingStart {
        uint32_t id;
        FileJobWorker* worker;
        std::function<void()> operation;
    };

    Q_INVOKABLE void RunPendingStarts();

    void StartJob(uint32_t id, FileJobWorker* worker, const std::function<void()>& operation);
    void EndJob(uint32_t id, FileJobWorker* worker);

    QThread* worker_thread = nullptr;
    std::optional<ThreadEnd> worker_thread_end;
    uint32_t next_id = 0;
    QHash<uint32_t, FileJobWorker*> workers;
    std::shared_ptr<Gate> gate;
};

}  // namespace cdrc
