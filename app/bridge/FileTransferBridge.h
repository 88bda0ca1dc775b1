#pragma once

// Sends one local file to the holder of a pickup code, through the transfer
// library, for the QML interface. The library's send blocks for the whole
// transfer, so each send runs on a worker thread of its own; every report of
// the library (pickup code, stage, progress, end) comes back to the thread of
// the bridge as a queued call and leaves as a Qt signal there. One transfer
// at a time.

#include "cdrc/transfer/FileTransfer.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <thread>

// The library as the program uses it, the parts a bridge is built on unless
// told otherwise.
namespace FileTransferLibrary {
// The settings of every transfer of the program; only the address comes
// from the server profile.
cdrc::transfer::Config settings(const QString& serverUrl);
// A transfer object that may reach its peer on any network.
std::unique_ptr<cdrc::transfer::FileTransfer> makeTransfer(cdrc::transfer::Config config);
cdrc::transfer::TransferResult send(cdrc::transfer::FileTransfer& transfer, const std::string& path,
                                    const cdrc::transfer::Callbacks& callbacks);
// A plain std::thread; throws std::system_error when none can be started.
std::thread startWorker(std::function<void()> body);
}  // namespace FileTransferLibrary

class FileTransferBridge : public QObject {
    Q_OBJECT

public:
    // What the bridge builds on. Tests replace parts: loopback-only transfer
    // objects, scripted sends, a thread start that fails.
    struct Environment {
        // The signalling address as the profile writes it (trimmed on use).
        QString signalUrl;
        // Makes the transfer object of one send from the bridge's settings.
        std::function<std::unique_ptr<cdrc::transfer::FileTransfer>(cdrc::transfer::Config)> makeTransfer =
            FileTransferLibrary::makeTransfer;
        // The blocking send, called on the worker thread.
        std::function<cdrc::transfer::TransferResult(cdrc::transfer::FileTransfer&, const std::string& path,
                                                     const cdrc::transfer::Callbacks&)>
            send = FileTransferLibrary::send;
        // Starts the worker thread running `body`; throws when it cannot.
        std::function<std::thread(std::function<void()> body)> startWorker = FileTransferLibrary::startWorker;
    };

    // Sends to the signalling service at `environment.signalUrl` (the
    // program gives its server profile's).
    explicit FileTransferBridge(Environment environment, QObject* parent = nullptr);
    // Cancels the running transfer and waits for its worker to end; results
    // still on their way to this object are dropped.
    ~FileTransferBridge() override;

    Q_INVOKABLE bool isAvailable() const;
    Q_INVOKABLE void sendFile(const QString& filePath);
    Q_INVOKABLE void cancel();
    Q_INVOKABLE bool isBusy() const;

signals:
    void roomCodeReady(const QString& roomCode);
    void stageChanged(const QString& stageText);
    void transferProgress(quint64 processedBytes, quint64 totalBytes);
    void transferSucceeded(const QString& filePath, quint64 totalBytes);
    void transferFailed(const QString& message);

private:
    QString trimmedSignalUrl() const;
    cdrc::transfer::Callbacks makeCallbacks();
    void finishTransfer(const cdrc::transfer::TransferResult& result, const QString& filePath);

    Environment environment_;
    std::unique_ptr<cdrc::transfer::FileTransfer> transfer_;
    std::thread worker_;
    bool busy_ = false;  // read and written on the bridge's thread only
};
