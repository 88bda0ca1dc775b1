/*
 * Merges one audit object from the server into its row of the audit table. MergeAuditObject loads
 * the stored row or starts a new one, settles whose apply it is, folds the object's files over the
 * JSON list kept in the row, reads the summary members and saves the result. Each step reports
 * failure by returning false or nothing, which ends the merge before the row is saved. Members the
 * object leaves out mostly keep their stored values, but file count and total size are then worked
 * out from the merged list, and so is the status when the list holds a decision.
 */
#include "api/sync/AuditMerge.h"

#include "api/sync/MergeSupport.h"
#include "cdrc/JsonFieldReaders.h"
#include "db/Database.h"
#include "db/Records.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cdrc::audit {

namespace {

using merge::Fail;
using merge::FailInvalidField;

// "isDeleted" of an object or file record: absent means kept; an integer
// means deleted exactly when it is 1; anything else is a failure (244).
bool ReadIsDeleted(const QJsonObject& object, bool* deleted, Notification* error) {
    *deleted = false;
    if (!object.contains(QLatin1String("isDeleted"))) {
        return true;
    }
    const std::optional<int> flag = ParseIntValue(object.value(QLatin1String("isDeleted")));
    if (!flag) {
        return Fail(error, Notification::kUpdaterInvalidIsDeleted);
    }
    *deleted = *flag == 1;
    return true;
}

// A present text member (null reads as empty), trimmed, over `value`; a
// member that is no string fails with `invalid`.
bool ApplyOptionalText(const QJsonObject& object, const char* key, Notification::NotificationCode invalid,
                       QString* value, Notification* error) {
    const QLatin1String name(key);
    // Presence decides, not content: an absent member leaves `value` as the caller set it, while a
    // blank text replaces it with an empty string. ResolveOwnership relies on this to start from
    // the stored value.
    if (!object.contains(name)) {
        return true;
    }
    const std::optional<QString> text = ParseStringValue(object.value(name));
    if (!text) {
        return Fail(error, invalid);
    }
    *value = text->trimmed();
    return true;
}

// Gives the code of a stored entry for comparison. An element that is no object, or whose
// file_code is no text, yields an empty string instead of stopping the merge.
QString EntryCode(const QJsonValue& entry) {
    const QJsonValue code = entry.toObject().value(QLatin1String("file_code"));
    return code.isString() ? code.toString().trimmed() : QString();
}

// Returns the index of the first entry with the code, or -1 when there is none; later duplicates
// are not looked at.
qsizetype FindEntry(const QJsonArray& list, const QString& code) {
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (EntryCode(list.at(i)) == code) {
            return i;
        }
    }
    return -1;
}

// Removes every entry with the code, duplicates included. It walks from the end so that a removal
// does not shift entries still to be visited: for A, B, A and code A, index 2 goes, 1 stays, 0
// goes, and B is left.
void RemoveEntries(QJsonArray* list, const QString& code) {
    for (qsizetype i = list->size() - 1; i >= 0; --i) {
        if (EntryCode(list->at(i)) == code) {
            list->removeAt(i);
        }
    }
}

// The server's keys of a file record copied onto its stored entry; keys the
// record leaves out (and every member the merge does not own) stay.
bool ApplyFileRecord(const QJsonObject& record, QJsonObject* entry, Notification* error) {
    // Copies one text member under its stored name. An absent key is a success that changes
    // nothing, and the text goes in without the trimming that ApplyOptionalText does.
    const auto text = [&](const char* key, const char* entryKey) {
        const QLatin1String name(key);
        if (!record.contains(name)) {
            return true;
        }
        const std::optional<QString> value = ParseStringValue(record.value(name));
        if (!value) {
            return FailInvalidField(error, key);
        }
        entry->insert(QLatin1String(entryKey), *value);
        return true;
    };
    // Like `text`, for an integer, but one server key may fill several stored keys.
    const auto integer = [&](const char* key, std::initializer_list<const char*> entryKeys) {
        const QLatin1String name(key);
        if (!record.contains(name)) {
            return true;
        }
        const std::optional<int> value = ParseIntValue(record.value(name));
        if (!value) {
            return FailInvalidField(error, key);
        }
        for (const char* entryKey : entryKeys) {
            entry->insert(QLatin1String(entryKey), *value);
        }
        return true;
    };

    if (!text("fileName", "file_name") || !text("fileHash", "file_hash")) {
        return false;
    }
    if (record.contains(QLatin1String("fileSize"))) {
        const std::optional<uint64_t> size = ParseUInt64Value(record.value(QLatin1String("fileSize")));
        if (!size) {
            return FailInvalidField(error, "fileSize");
        }
        entry->insert(QLatin1String("file_size"), UInt64JsonValue(*size));
    }
    // isApproved is written to both is_approved and status because DecisionOfList reads status
    // first. If a stored entry has status 0 and the record sends isApproved 1, writing is_approved
    // alone would leave the list deciding 0.
    if (!integer("isMaster", {"is_master"}) || !integer("isApproved", {"is_approved", "status"}) ||
        !text("approveSign", "approve_sign") || !text("approveTime", "approve_time")) {
        return false;
    }
    if (record.contains(QLatin1String("expireTime"))) {
        uint64_t expire = 0;
        if (!ParseOptionalExpireTimeMs(record.value(QLatin1String("expireTime")), &expire)) {
            return FailInvalidField(error, "expireTime");
        }
        entry->insert(QLatin1String("expire_time"), UInt64JsonValue(expire));
    }
    return text("rejectReason", "reject_reason");
}

// Builds the entry of one non-deleted record from the stored one and puts
// it in place of the first entry with its code, or at the end.
bool PlaceFileRecord(const QJsonObject& record, const QString& code, QJsonArray* list, Notification* error) {
    const qsizetype index = FindEntry(*list, code);
    // The changes are made on a copy, so a record that fails halfway leaves the list as it was. A
    // known file keeps its position, which matters because DecisionOfList falls back to the first
    // entry.
    QJsonObject entry = index >= 0 ? list->at(index).toObject() : QJsonObject();
    entry.insert(QLatin1String("file_code"), code);
    if (!ApplyFileRecord(record, &entry, error)) {
        return false;
    }
    if (index >= 0) {
        list->replace(index, entry);
    } else {
        list->append(entry);
    }
    return true;
}

bool MergeFileList(const QJsonObject& object, QJsonArray* list, Notification* error) {
    const QLatin1String name("fileList");
    if (!object.contains(name)) {
        return true;
    }
    const QJsonValue files = object.value(name);
    if (!files.isArray()) {
        return Fail(error, Notification::kUpdaterInvalidFileList);
    }
    // Records are applied in order, each on the result of those before it: a deletion of A
    // followed by a plain record for A drops the old entry and appends a new one. A failure can
    // leave the list partly merged, but the caller then gives up before saving the row.
    for (const QJsonValue& element : files.toArray()) {
        if (!element.isObject()) {
            return Fail(error, Notification::kUpdaterInvalidFileObject);
        }
        const QJsonObject record = element.toObject();
        QString code;
        if (!GetRequiredString(record, "fileCode", &code, error)) {
            return false;
        }
        bool deleted = false;
        if (!ReadIsDeleted(record, &deleted, error)) {
            return false;
        }
        // A deletion needs just the code and the flag; the record's other members are not read.
        if (deleted) {
            RemoveEntries(list, code);
        } else if (!PlaceFileRecord(record, code, list, error)) {
            return false;
        }
    }
    return true;
}

QJsonArray ParseStoredFileList(const std::string& text) {
    // Text that is empty or is not a JSON array gives an empty list, so the merge goes on as if no
    // files were stored.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text));
    return doc.isArray() ? doc.array() : QJsonArray();
}

// The decision of the entry that stands for the whole request: the first
// master entry, else the first entry; nothing when it holds none.
std::optional<int> DecisionOfList(const QJsonArray& list) {
    if (list.isEmpty()) {
        return std::nullopt;
    }
    // With a first entry of status 0 and a second of status 1 whose is_master is 1, the result is
    // 1; without any master entry it is 0.
    QJsonObject decider = list.first().toObject();
    for (const QJsonValue& entry : list) {
        const std::optional<int> master = ParseIntValue(entry.toObject().value(QLatin1String("is_master")));
        if (master && *master == 1) {
            decider = entry.toObject();
            break;
        }
    }
    // is_approved serves as the fallback for an entry whose status is absent or unreadable.
    if (const std::optional<int> status = ParseIntValue(decider.value(QLatin1String("status")))) {
        return status;
    }
    return ParseIntValue(decider.value(QLatin1String("is_approved")));
}

// Keeps a negative number out of the unsigned columns: -1 becomes 0, where a plain cast would give
// 4294967295.
uint32_t NonNegative(int value) { return value < 0 ? 0u : static_cast<uint32_t>(value); }

// Removes the apply's row, both when the object itself is deleted and when a merge leaves no file
// in the list.
bool DeleteAudit(db::Database* database, const std::string& applyCode, Notification* error) {
    if (!database->deleteObjects(db::kAuditTable, db::Col("apply_code") == applyCode)) {
        return Fail(error, Notification::kUpdaterDeleteAuditFailed);
    }
    return true;
}

// The audit's fields without id, so that saving does not write the id held by the row object. The
// set is built once, on first use.
const db::Fields<db::Audit>& AuditFieldsWithoutId() {
    static const db::Fields<db::Audit> fields = db::Audit::getObjectRelationBinding().fieldsWithout("id");
    return fields;
}

// The stored row of the apply, or a new one (sync status 2) when there is
// none yet.
std::optional<db::Audit> LoadStoredAudit(db::Database* database, const std::string& applyCode, Notification* error) {
    const std::optional<std::vector<db::Audit>> stored =
        database->getAllObjects<db::Audit>(db::kAuditTable, db::Select(db::Col("apply_code") == applyCode));
    // A failed query is kept apart from an empty result. Taking it for a new audit would save a
    // row built without the stored files and values.
    if (!stored) {
        Fail(error, Notification::kUpdaterLoadAuditFailed);
        return std::nullopt;
    }
    if (!stored->empty()) {
        return stored->front();
    }
    db::Audit row;
    row.sync_status = 2;
    return row;
}

// Whose apply it is: type, domain, instance and applicant, each the
// object's when it sends one, else what is known already; every one of them
// is required.
struct AuditOwnership {
    int applyType = 0;
    QString domainCode;
    QString instanceCode;
    QString applicant;
};

// Settles the four values in a fixed order and fills `out` only when all are known. The caller's
// default ranks differently: for the apply type it goes before the stored value, for the domain it
// is the last resort, and for instance and applicant there is none.
bool ResolveOwnership(const QJsonObject& object, const db::Audit& row, const AuditMergeOptions& options,
                      AuditOwnership* out, Notification* error) {
    // Apply type: the object's, else the caller's default, else the stored one.
    int applyType = static_cast<int>(row.apply_type);
    if (object.contains(QLatin1String("applyType"))) {
        // No error target is passed, because a failure is reported with the apply type's own code.
        if (!GetRequiredInt(object, "applyType", &applyType, nullptr)) {
            return Fail(error, Notification::kUpdaterInvalidApplyType);
        }
    } else if (options.default_apply_type > 0) {
        applyType = options.default_apply_type;
    }
    // A sent type of 0 ends here too; it does not fall back to the default or the stored type.
    if (applyType <= 0) {
        return Fail(error, Notification::kUpdaterMissingApplyType);
    }

    QString domainCode = QString::fromStdString(row.domain_code).trimmed();
    if (!ApplyOptionalText(object, "domainCode", Notification::kUpdaterInvalidDomainCode, &domainCode, error)) {
        return false;
    }
    // A blank domain sent by the object has already replaced the stored one. With "D1" stored, ""
    // sent and a default of "D2", the result is "D2".
    if (domainCode.isEmpty()) {
        domainCode = options.default_domain_code.trimmed();
    }
    if (domainCode.isEmpty()) {
        return Fail(error, Notification::kUpdaterMissingDomainCode);
    }
    QString instanceCode = QString::fromStdString(row.instance_code).trimmed();
    if (!ApplyOptionalText(object, "instanceCode", Notification::kUpdaterInvalidInstanceCode, &instanceCode, error)) {
        return false;
    }
    // A blank code sent by the object fails here even when the row held one, since it has
    // overwritten that value.
    if (instanceCode.isEmpty()) {
        return Fail(error, Notification::kUpdaterMissingInstanceCode);
    }
    QString applicant = QString::fromStdString(row.applicant).trimmed();
    if (!ApplyOptionalText(object, "authUserId", Notification::kUpdaterInvalidAuthUserId, &applicant, error)) {
        return false;
    }
    if (applicant.isEmpty()) {
        return Fail(error, Notification::kUpdaterMissingAuthUserId);
    }
    *out = AuditOwnership{applyType, domainCode, instanceCode, applicant};
    return true;
}

// The object's files over the stored list: one file record of the audit, or
// the object's "fileList".
bool MergeObjectFiles(const QJsonObject& object, bool singleFileItem, bool deleted, QJsonArray* files,
                      Notification* error) {
    // `deleted` does not matter on this path: MergeAuditObject has already handled a deleted
    // object that stands for a whole audit.
    if (!singleFileItem) {
        return MergeFileList(object, files, error);
    }
    QString fileCode;
    if (!GetRequiredString(object, "fileCode", &fileCode, error)) {
        return false;
    }
    // Here the object is itself the file record, so its isDeleted removes one file and not the
    // audit.
    if (deleted) {
        RemoveEntries(files, fileCode);
        return true;
    }
    return PlaceFileRecord(object, fileCode, files, error);
}

// What the object says about the whole apply; a member it does not send
// stays absent (the reason: as stored).
struct AuditSummary {
    // Optionals keep "not sent" apart from 0: a sent count of 0 is stored as 0, while an absent
    // one is counted from the list.
    std::optional<int> totalFileCount;
    std::optional<uint64_t> totalSize;
    std::optional<int> approved;
    std::optional<int64_t> applyTime;
    QString reason;
};

bool ReadAuditSummary(const QJsonObject& object, const QString& storedReason, AuditSummary* out, Notification* error) {
    // Filled locally and handed over at the end, so a bad member leaves `out` untouched.
    AuditSummary summary;
    summary.reason = storedReason;
    if (object.contains(QLatin1String("totalFileCount"))) {
        summary.totalFileCount = ParseIntValue(object.value(QLatin1String("totalFileCount")));
        if (!summary.totalFileCount) {
            return FailInvalidField(error, "totalFileCount");
        }
    }
    if (object.contains(QLatin1String("totalSize"))) {
        summary.totalSize = ParseUInt64Value(object.value(QLatin1String("totalSize")));
        if (!summary.totalSize) {
            return FailInvalidField(error, "totalSize");
        }
    }
    if (object.contains(QLatin1String("isApproved"))) {
        summary.approved = ParseIntValue(object.value(QLatin1String("isApproved")));
        if (!summary.approved) {
            return FailInvalidField(error, "isApproved");
        }
    }
    if (object.contains(QLatin1String("applyTime"))) {
        const std::optional<QString> text = ParseStringValue(object.value(QLatin1String("applyTime")));
        if (!text) {
            return FailInvalidField(error, "applyTime");
        }
        summary.applyTime = ParseDateTimeString(*text);  // a text that is no date-time keeps the stored time
    }
    if (object.contains(QLatin1String("applyReason"))) {
        const std::optional<QString> text = ParseStringValue(object.value(QLatin1String("applyReason")));
        if (!text) {
            return FailInvalidField(error, "applyReason");
        }
        // A blank reason that was sent clears the stored one.
        summary.reason = text->trimmed();
    }
    *out = std::move(summary);
    return true;
}

// The row as the merge leaves it. Counts and size not sent are taken from
// the merged list; a decision not sent is the list's own.
void FillMergedRow(const std::string& applyCode, const AuditOwnership& ownership, const AuditSummary& summary,
                   const QJsonArray& files, db::Audit* row) {
    row->apply_code = applyCode;
    row->apply_type = static_cast<uint32_t>(ownership.applyType);
    row->instance_code = ownership.instanceCode.toStdString();
    row->domain_code = ownership.domainCode.toStdString();
    row->applicant = ownership.applicant.toStdString();
    // Three merged files and no sent count give 3; a sent count of -1 gives 0. A sent count wins
    // even if it differs from the list's length.
    row->file_count =
        summary.totalFileCount ? NonNegative(*summary.totalFileCount) : static_cast<uint64_t>(files.size());
    if (summary.totalSize) {
        row->total_file_size = *summary.totalSize;
    } else {
        uint64_t sum = 0;
        for (const QJsonValue& entry : files) {
            // An entry without a readable file_size adds nothing: sizes of 100, none and 50 give
            // 150.
            sum += ParseUInt64Value(entry.toObject().value(QLatin1String("file_size"))).value_or(0);
        }
        row->total_file_size = sum;
    }
    // When neither the object nor the list holds a decision, the row keeps the status it came
    // with.
    if (summary.approved) {
        row->status = NonNegative(*summary.approved);
    } else if (const std::optional<int> decision = DecisionOfList(files)) {
        row->status = NonNegative(*decision);
    }
    // Set on stored rows too, so a merged row ends with the same sync status as a new one.
    row->sync_status = 2;
    if (summary.applyTime) {
        row->apply_time = static_cast<uint64_t>(*summary.applyTime);
    }
    row->reason = summary.reason.toStdString();
    // This is the text that ParseStoredFileList reads back at the next merge, including entry
    // members the merge does not know.
    row->file_paths = QJsonDocument(files).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace

// Merges one object and returns false with `error` set when it cannot. With single_file_item the
// object describes one file of the audit; otherwise it describes the whole audit with an optional
// fileList.
bool MergeAuditObject(db::Database* database, const QJsonObject& object, const AuditMergeOptions& options,
                      Notification* error) {
    if (database == nullptr) {
        return Fail(error, Notification::kDbNotInitialized);
    }
    QString applyCode;
    if (!GetRequiredString(object, "applyCode", &applyCode, error)) {
        return false;
    }
    bool deleted = false;
    if (!ReadIsDeleted(object, &deleted, error)) {
        return false;
    }
    const std::string applyCodeUtf8 = applyCode.toStdString();
    // Deleting a whole audit comes before loading and ownership checks, so such an object needs no
    // more than its applyCode and the flag.
    if (deleted && !options.single_file_item) {
        return DeleteAudit(database, applyCodeUtf8, error);
    }

    // Loaded before the other members are read, because the stored values are the fallback for
    // what the object leaves out.
    std::optional<db::Audit> row = LoadStoredAudit(database, applyCodeUtf8, error);
    if (!row) {
        return false;
    }
    AuditOwnership ownership;
    if (!ResolveOwnership(object, *row, options, &ownership, error)) {
        return false;
    }
    QJsonArray files = ParseStoredFileList(row->file_paths);
    if (!MergeObjectFiles(object, options.single_file_item, deleted, &files, error)) {
        return false;
    }
    // Reached when the last file was removed, and also for a new audit whose object brings no
    // files. The summary is read after this point, so a bad summary member cannot stop the
    // removal.
    if (files.isEmpty()) {
        // An audit without files is not kept.
        return DeleteAudit(database, applyCodeUtf8, error);
    }
    AuditSummary summary;
    if (!ReadAuditSummary(object, QString::fromStdString(row->reason), &summary, error)) {
        return false;
    }

    FillMergedRow(applyCodeUtf8, ownership, summary, files, &*row);
    // The one place on this path that saves the row; a failure in an earlier step leaves the
    // stored one unchanged.
    if (!database->insertOrReplaceObject(db::kAuditTable, *row, AuditFieldsWithoutId())) {
        return Fail(error, Notification::kUpdaterSaveAuditFailed);
    }
    return true;
}

}  // namespace cdrc::audit
