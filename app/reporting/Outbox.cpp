#include "reporting/Outbox.h"

#include "cdrc/FilesInFlight.h"
#include "cdrc/PrivateFolders.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <atomic>

namespace crashreport {

namespace {

const QString kSuffix = QStringLiteral(".envelope");

}  // namespace

Outbox::Outbox(const QString& folder, int maxFiles, qint64 maxBytes)
    : folder_(folder), maxFiles_(maxFiles), maxBytes_(maxBytes) {}

// Reports carry what the program was doing: the folder and every envelope
// are the user's alone.
bool Outbox::ensureFolder() const {
    return cdrc::detail::MakePrivatePath(folder_) && cdrc::detail::RestrictToOwner(folder_);
}

bool Outbox::store(const QByteArray& envelope) {
    static std::atomic<quint32> sequence{0};
    // Names sort by time of storing, then by order within this process.
    const QString name = QStringLiteral("%1-%2-%3%4")
                             .arg(QDateTime::currentMSecsSinceEpoch(), 15, 10, QLatin1Char('0'))
                             .arg(sequence.fetch_add(1), 8, 10, QLatin1Char('0'))
                             .arg(QUuid::createUuid().toString(QUuid::Id128), kSuffix);
    std::lock_guard<std::mutex> lock(mutex_);
    // Owner-only, and through a recorded temporary: a kill while writing
    // leaves nothing the next start does not remove.
    if (!cdrc::WriteFileWhole(QDir(folder_).filePath(name), envelope)) {
        return false;
    }
    enforceCaps();
    return true;
}

QStringList Outbox::pending() const {
    const QDir dir(folder_);
    QStringList paths;
    for (const QString& name : dir.entryList({QStringLiteral("*") + kSuffix}, QDir::Files, QDir::Name)) {
        paths << dir.filePath(name);
    }
    return paths;
}

void Outbox::remove(const QString& path) { QFile::remove(path); }

void Outbox::enforceCaps() {
    QStringList paths = pending();
    qint64 total = 0;
    for (const QString& path : paths) {
        total += QFileInfo(path).size();
    }
    while (!paths.isEmpty() && (paths.size() > maxFiles_ || total > maxBytes_)) {
        total -= QFileInfo(paths.front()).size();
        QFile::remove(paths.takeFirst());
    }
}

}  // namespace crashreport
