/*
 * Runs one blocking send at a time on a worker thread and turns its reports into signals on the
 * bridge's thread. sendFile checks the request, joins the previous worker, makes a fresh transfer
 * object and starts the thread. The hooks and the final result come back as queued calls, and
 * finishTransfer frees the bridge for the next send. The default parts of the environment are
 * defined here too, among them the settings that put received part files on record.
 */
#include "bridge/FileTransferBridge.h"

#include "cdrc/FilesInFlight.h"

#include <QFileInfo>
#include <QMetaObject>

#include <exception>
#include <utility>

namespace transfer = cdrc::transfer;

namespace {

// A received ".part" file in the program's record of files in flight.
class PartFileInRecord final : public transfer::RecordedPartFile {
public:
    // Not part of the base interface, so it has to run before the object is handed out as a
    // RecordedPartFile.
    bool Create(const std::string& path, int* fd, int* error) {
        return file_.create(QString::fromStdString(path), fd, error);
    }
    void Forget() override { file_.forget(); }
    void Remove() override { file_.remove(); }

private:
    cdrc::PartFileInFlight file_;
};

std::unique_ptr<transfer::RecordedPartFile> RecordPartFile(const std::string& path, int* fd, int* error) {
    auto part = std::make_unique<PartFileInRecord>();
    // On failure the new object is dropped and the caller gets null instead of an unusable part
    // file.
    if (!part->Create(path, fd, error)) return nullptr;
    return part;
}

}  // namespace

namespace FileTransferLibrary {

transfer::Config settings(const QString& serverUrl) {
    transfer::Config config;
    config.serverUrl = serverUrl.toStdString();
    config.iceServers.clear();  // the library's own list
    // One MiB; the three limits below it are in seconds: ten minutes, one minute and two minutes.
    config.maxBufferedBytes = 1048576;
    config.peerTimeoutSec = 600;
    config.signalingTimeoutSec = 60;
    config.stallTimeoutSec = 120;
    config.insecureTls = false;
    // What a killed receive leaves goes at the program's next start.
    config.recordPartFile = RecordPartFile;
    return config;
}

std::unique_ptr<transfer::FileTransfer> makeTransfer(transfer::Config config) {
    return std::make_unique<transfer::FileTransfer>(std::move(config));
}

transfer::TransferResult send(transfer::FileTransfer& fileTransfer, const std::string& path,
                              const transfer::Callbacks& callbacks) {
    return fileTransfer.SendFile(path, callbacks);
}

// The returned thread must be joined or moved on: destroying a joinable std::thread ends the
// program.
std::thread startWorker(std::function<void()> body) { return std::thread(std::move(body)); }

}  // namespace FileTransferLibrary

FileTransferBridge::FileTransferBridge(Environment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)) {}

FileTransferBridge::~FileTransferBridge() {
    if (transfer_) transfer_->Cancel();
    // The join lasts until the blocking send returns, hence the Cancel before it. The worker uses
    // a raw pointer to the transfer object, so that object is released only afterwards.
    if (worker_.joinable()) worker_.join();
    transfer_.reset();
}

QString FileTransferBridge::trimmedSignalUrl() const { return environment_.signalUrl.trimmed(); }

// An address of nothing but spaces counts as not configured, just as in sendFile.
bool FileTransferBridge::isAvailable() const { return !trimmedSignalUrl().isEmpty(); }

bool FileTransferBridge::isBusy() const { return busy_; }

// Only passes the request on: busy_ stays true until the worker's result has reached
// finishTransfer.
void FileTransferBridge::cancel() {
    if (transfer_) transfer_->Cancel();
}

void FileTransferBridge::sendFile(const QString& filePath) {
    if (busy_) {
        emit transferFailed(tr("A file transfer is already in progress."));
        return;
    }
    const QString serverUrl = trimmedSignalUrl();
    if (serverUrl.isEmpty()) {
        emit transferFailed(tr("File transfer is not configured for this server."));
        return;
    }
    const QFileInfo file(filePath);
    // exists alone would also accept a folder.
    if (!file.exists() || !file.isFile()) {
        emit transferFailed(tr("File not found: %1").arg(filePath));
        return;
    }
    // busy was false, so the earlier worker's result has been handled: it
    // has ended or is just returning.
    if (worker_.joinable()) worker_.join();
    // The old transfer object may be replaced only after the join, because the old worker held a
    // raw pointer to it. If makeTransfer throws, busy_ is still false.
    transfer_ = environment_.makeTransfer(FileTransferLibrary::settings(serverUrl));
    busy_ = true;

    transfer::FileTransfer* const current = transfer_.get();
    // The worker gets its own copies of the path and hooks; of the bridge's members it reads only
    // environment_.
    auto body = [this, current, path = filePath.toStdString(), callbacks = makeCallbacks(), filePath] {
        const transfer::TransferResult result = environment_.send(*current, path, callbacks);
        QMetaObject::invokeMethod(
            this, [this, result, filePath] { finishTransfer(result, filePath); }, Qt::QueuedConnection);
    };
    try {
        worker_ = environment_.startWorker(std::move(body));
    } catch (const std::exception& e) {
        qWarning("[FileTransferBridge] the worker thread could not be started: %s", e.what());
        // No worker ran, so no finishTransfer will come to clear the flag.
        busy_ = false;
        emit transferFailed(tr("The file transfer could not be started."));
    }
}

// Each hook only posts to this object's thread, so the signals leave in the
// order the library called the hooks, whichever thread that was.
transfer::Callbacks FileTransferBridge::makeCallbacks() {
    transfer::Callbacks callbacks;
    // The text is converted inside the hook, so the queued call owns its copy and does not depend
    // on the library's string.
    callbacks.onPickupCode = [this](const std::string& code) {
        QMetaObject::invokeMethod(
            this, [this, text = QString::fromStdString(code)] { emit roomCodeReady(text); }, Qt::QueuedConnection);
    };
    callbacks.onStage = [this](transfer::Stage stage) {
        QMetaObject::invokeMethod(
            this, [this, text = QString::fromUtf8(transfer::StageText(stage))] { emit stageChanged(text); },
            Qt::QueuedConnection);
    };
    callbacks.onProgress = [this](std::uint64_t done, std::uint64_t total) {
        QMetaObject::invokeMethod(
            this, [this, done, total] { emit transferProgress(done, total); }, Qt::QueuedConnection);
    };
    return callbacks;
}

void FileTransferBridge::finishTransfer(const transfer::TransferResult& result, const QString& filePath) {
    // Cleared before the signals leave, so a slot connected to them can call sendFile straight
    // away.
    busy_ = false;
    if (result.ok) {
        emit transferSucceeded(filePath, result.bytes);
    } else {
        emit transferFailed(QString::fromStdString(result.error));
    }
}
