/*
 * Wraps each copy in a worker job that does nothing until its handle is started.
 */
#include "crypto/FileCopyManager.h"

#include "crypto/FileCopyWorker.h"

namespace cdrc {

Handle FileCopyManager::CopyFile(const QString& source, const QString& destination) {
    auto* worker = new FileCopyWorker();
    const uint32_t id = AddJob(worker);
    // AddJob relays only the signals every job kind shares; Message also needs the id added.
    connect(worker, &FileCopyWorker::Message, this, [this, id](const Notification& n) { emit Message(id, n); });
    return MakeHandle(id, worker, [worker, source, destination] { worker->StartCopy(source, destination); });
}

}  // namespace cdrc
