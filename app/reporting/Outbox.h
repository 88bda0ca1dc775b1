#pragma once

// Envelopes waiting to be sent, one file each in a folder of their own. An
// envelope is written before any attempt to send it and deleted once the
// ingest took it, so reports survive a crash or a missing network and go out
// at a later start. The folder is capped in file count and total size: the
// oldest envelopes go first.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <mutex>

namespace crashreport {

class Outbox {
public:
    Outbox(const QString& folder, int maxFiles, qint64 maxBytes);

    bool ensureFolder() const;
    // Stores one envelope; false when it could not be written.
    bool store(const QByteArray& envelope);
    // File paths, oldest first.
    QStringList pending() const;
    void remove(const QString& path);
    bool isEmpty() const { return pending().isEmpty(); }
    QString folder() const { return folder_; }

private:
    void enforceCaps();

    QString folder_;
    int maxFiles_;
    qint64 maxBytes_;
    std::mutex mutex_;  // orders stores and the trimming after them
};

}  // namespace crashreport
