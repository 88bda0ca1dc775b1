#include "startup/LeftoverFiles.h"

#include "cdrc/PrivateFolders.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace LeftoverFiles {

namespace {

const QString kFolderName = QStringLiteral("files-in-flight");

}  // namespace

QString recordFolder(const QString& rootDir) {
    const QString localData = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    return QDir(localData.isEmpty() ? rootDir : localData).filePath(kFolderName);
}

Settled settle(const QString& folder) {
    Settled settled;
    settled.folder = folder;
    const QString parent = QFileInfo(folder).absolutePath();
    if (!cdrc::detail::MakePrivatePath(parent)) {
        settled.noRecord = QStringLiteral("its folder %1 cannot be made the user's alone").arg(parent);
        return settled;
    }
    // Recording starts first: a file this run makes from now on is never
    // taken for a leftover, and the sweep skips this run's record. A folder
    // this run cannot keep its record in holds no record to believe either.
    if (!cdrc::KeepFilesInFlightRecord(folder, &settled.noRecord)) return settled;
    static_cast<cdrc::LeftoverSweep&>(settled) = cdrc::RemoveLeftoversOfEndedRuns(folder);
    return settled;
}

void log(const Settled& settled) {
    QString line = QStringLiteral("[Startup] files left by ended runs: %1 removed, %2 kept for a later start")
                       .arg(settled.removed)
                       .arg(settled.kept);
    if (!settled.unproven.isEmpty()) {
        line += QStringLiteral(
                    "; %1 left for good where the file system cannot tell them this program's (no birth time, no "
                    "generation): %2")
                    .arg(settled.unproven.size())
                    .arg(settled.unproven.join(QStringLiteral(", ")));
    }
    if (!settled.noRecord.isEmpty()) {
        line += QStringLiteral(
                    "; no record of this run's files in flight is kept in %1: %2 (what its killed jobs "
                    "leave stays)")
                    .arg(settled.folder, settled.noRecord);
    }
    qInfo().noquote() << line;
}

}  // namespace LeftoverFiles
