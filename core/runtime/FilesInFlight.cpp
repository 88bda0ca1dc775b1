#include "cdrc/FilesInFlight.h"

#include "tcrypto/file_record.h"

#include <QFile>

namespace cdrc {

bool KeepFilesInFlightRecord(const QString& folder) {
    return !folder.isEmpty() && tcrypto::keep_file_record_in(QFile::encodeName(folder).toStdString());
}

LeftoverSweep RemoveLeftoversOfEndedRuns(const QString& folder) {
    if (folder.isEmpty()) return {};
    const tcrypto::leftover_sweep swept = tcrypto::remove_recorded_leftovers(QFile::encodeName(folder).toStdString());
    return {static_cast<int>(swept.removed), static_cast<int>(swept.kept), static_cast<int>(swept.records)};
}

}  // namespace cdrc
