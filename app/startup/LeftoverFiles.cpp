#include "startup/LeftoverFiles.h"

#include "cdrc/PrivateFolders.h"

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

cdrc::LeftoverSweep settle(const QString& folder) {
    if (!cdrc::detail::MakePrivatePath(QFileInfo(folder).absolutePath())) return {};
    // Recording starts first: a file this run makes from now on is never
    // taken for a leftover, and the sweep skips this run's record.
    cdrc::KeepFilesInFlightRecord(folder);
    return cdrc::RemoveLeftoversOfEndedRuns(folder);
}

}  // namespace LeftoverFiles
