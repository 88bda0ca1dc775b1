#include "cdrc/FilesInFlight.h"

#include "tcrypto/file_record.h"
#include "tcrypto/replacement_file.h"

#include <QFile>

#include <cerrno>
#include <cstring>

namespace cdrc {

bool KeepFilesInFlightRecord(const QString& folder) {
    return !folder.isEmpty() && tcrypto::keep_file_record_in(QFile::encodeName(folder).toStdString());
}

LeftoverSweep RemoveLeftoversOfEndedRuns(const QString& folder) {
    if (folder.isEmpty()) return {};
    const tcrypto::leftover_sweep swept = tcrypto::remove_recorded_leftovers(QFile::encodeName(folder).toStdString());
    return {static_cast<int>(swept.removed), static_cast<int>(swept.kept), static_cast<int>(swept.records)};
}

bool WriteFileWhole(const QString& path, const QByteArray& content, QString* reason) {
    tcrypto::replacement_file file;
    if (!path.isEmpty() && file.open(QFile::encodeName(path).toStdString()) &&
        file.write_all(content.constData(), static_cast<std::size_t>(content.size())) && file.commit()) {
        return true;
    }
    if (reason != nullptr) *reason = QString::fromLocal8Bit(std::strerror(path.isEmpty() ? ENOENT : file.error()));
    return false;
}

}  // namespace cdrc
