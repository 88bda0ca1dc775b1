/*
 * Loads the audit row of an apply by its code and parses its file list, turns such a list back
 * into column text, and tests whether an entry carries the kernel-submitted mark.
 */
#include "ops/formats/StoredApply.h"

#include "cdrc/JsonFieldReaders.h"
#include "db/Database.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QLatin1String>

#include <vector>

namespace cdrc {

std::optional<StoredApply> ReadStoredApply(db::Database* database, const QString& applyCode) {
    const QString code = applyCode.trimmed();
    if (!database || code.isEmpty()) return std::nullopt;
    const std::optional<std::vector<db::Audit>> rows =
        database->getAllObjects<db::Audit>(db::kAuditTable, db::Select(db::Col("apply_code") == code.toStdString()));
    if (!rows || rows->empty()) return std::nullopt;
    StoredApply stored{rows->front(), std::nullopt};
    QJsonParseError parseError{};
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromStdString(stored.row.file_paths), &parseError);
    // A row whose text does not parse, or parses to an object, is still returned, with `files`
    // unset; the text "[]" gives a list that is present but empty.
    if (parseError.error == QJsonParseError::NoError && document.isArray()) stored.files = document.array();
    return stored;
}

std::string FileListText(const QJsonArray& files) {
    return QJsonDocument(files).toJson(QJsonDocument::Compact).toStdString();
}

bool IsKernelSubmitted(const QJsonObject& entry) {
    return ParseIntValue(entry.value(QLatin1String(kKernelSubmittedKey))) == std::optional<int>(1);
}

}  // namespace cdrc
