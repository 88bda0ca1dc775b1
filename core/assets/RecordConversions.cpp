/*
 * Translates between database rows, which hold UTF-8 std::string texts, and the façade's records,
 * which hold QString. Rows become records field by field, while JSON columns are unpacked on the
 * way: an audit row fans out into one record per listed file, and an instance row gets its files
 * and kernel domain id from two columns. Domains also draw on their visible users and an optional
 * creator look-up. Only the encrypt and transfer histories are converted back into rows. The
 * conversions keep no state between calls.
 */
#include "assets/RecordConversions.h"

#include "cdrc/JsonFieldReaders.h"
#include "cdrc/PayType.h"
#include "db/VisibleUserRecords.h"
#include "ops/formats/InstanceJson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace cdrc {

namespace {

// The explicit size keeps a text with an embedded NUL whole; bytes that aren't valid UTF-8 come
// out as replacement characters.
QString Text(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

std::string Utf8(const QString& text) { return text.toUtf8().toStdString(); }

// Without the check, an id of -1 would turn into 18446744073709551615 when cast to unsigned.
uint64_t StoredId(int64_t id) { return id > 0 ? static_cast<uint64_t>(id) : 0; }

// An apply file's decision: its own status, else its approval flag (each
// below 1 read as 0), else the apply's status.
int32_t FileStatus(const QJsonObject& entry, uint32_t applyStatus) {
    // The order of the keys is their precedence, and the first readable one decides even when it
    // is negative: status -1 with is_approved 1 gives 0, not 1.
    for (const char* key : {"status", "is_approved"}) {
        if (const std::optional<int> value = ParseIntValue(entry.value(QLatin1String(key)))) {
            return *value < 1 ? 0 : *value;
        }
    }
    return static_cast<int32_t>(applyStatus);
}

// An entry that isn't an object reads as an empty one, and an empty optional never equals 1, so a
// flag that can't be read means "not master", as does any number other than 1.
bool IsMaster(const QJsonValue& entry) {
    return ParseIntValue(entry.toObject().value(QLatin1String("is_master"))) == 1;
}

// The apply's code, applicant, time and instance are repeated in every record of the row; the rest
// comes from the file's own entry. An entry that isn't an object still gives a record, with empty
// file texts.
AuditInfo AuditInfoFromEntry(const db::Audit& row, const QJsonValue& element) {
    const QJsonObject entry = element.toObject();
    AuditInfo info;
    info.apply_code = Text(row.apply_code);
    info.applicant = Text(row.applicant);
    info.file_code = entry.value(QLatin1String("file_code")).toString();
    info.file_name = entry.value(QLatin1String("file_name")).toString();
    info.file_hash = entry.value(QLatin1String("file_hash")).toString();
    // A size that can't be read becomes 0, so 0 doesn't prove that the file is empty; the expiry
    // below is read the same way.
    info.file_size = ParseUInt64Value(entry.value(QLatin1String("file_size"))).value_or(0);
    info.is_master = IsMaster(element);
    info.status = FileStatus(entry, row.status);
    info.apply_time = row.apply_time;
    info.instance_code = Text(row.instance_code);
    info.expire_time = ParseUInt64Value(entry.value(QLatin1String("expire_time"))).value_or(0);
    return info;
}

}  // namespace

UserInfo UserInfoFromRow(const db::VisibleUser& row) {
    UserInfo user;
    user.account = Text(row.account).trimmed();
    user.auth_user_id = Text(row.auth_user_id).trimmed();
    user.auth_user_name = Text(row.auth_user_name).trimmed();
    // Tested after trimming, so an account of only spaces falls back to the sign-on name too.
    user.display_name = user.account.isEmpty() ? user.auth_user_name : user.account;
    return user;
}

DomainInfo DomainInfoFromRow(db::Database* database, const db::Domain& row, const QString& fallbackName,
                             const CreatorLookup& lookup) {
    const auto users = db::ReadVisibleUsersByDomain(database, Text(row.domain_code));
    // A failed read and a domain without visible users look the same from here on; a caller that
    // must tell them apart has to read the users itself.
    return DomainInfoFromRow(row, users ? *users : std::vector<db::VisibleUser>(), fallbackName, lookup);
}

DomainInfo DomainInfoFromRow(const db::Domain& row, const std::vector<db::VisibleUser>& visibleUsers,
                             const QString& fallbackName, const CreatorLookup& lookup) {
    DomainInfo domain;
    domain.domain_code = Text(row.domain_code);
    domain.name = Text(row.name);
    domain.public_key = Text(row.public_key);
    domain.private_key = Text(row.private_key);
    domain.description = Text(row.description);
    domain.creator = Text(row.creator);
    domain.pay_type = PayTypeFromPayer(row.payer);
    domain.domain_type = static_cast<int32_t>(row.domain_type);
    domain.status = row.status;
    domain.sync_status = row.sync_status;
    domain.is_archived = row.is_archived;
    domain.created_at = row.created_at;
    domain.updated_at = row.updated_at;

    std::optional<UserLookupInfo> creator;
    // Calling an empty std::function throws, hence the test of the look-up first. It runs
    // synchronously and at most once per domain, so a slow look-up holds up the conversion of a
    // list.
    if (lookup && !domain.creator.isEmpty()) creator = lookup(domain.creator);
    if (creator) {
        // Replaces the stored creator id with the one the look-up returned, so the record's
        // creator can differ from the row's.
        domain.creator = creator->authUserId;
        domain.creator_name = creator->authUserName;
        domain.creator_account = creator->account;
    } else {
        // With creator "u7" and no fallback, both names become "u7"; with the fallback "Ann", both
        // become "Ann" and the creator stays "u7".
        domain.creator_name = fallbackName.isEmpty() ? domain.creator : fallbackName;
        domain.creator_account = domain.creator_name;
    }

    for (const db::VisibleUser& user : visibleUsers) domain.visible_users.append(UserInfoFromRow(user));
    return domain;
}

InstanceInfo InstanceInfoFromRow(const db::Instance& row) {
    InstanceInfo instance;
    instance.instance_code = Text(row.instance_code);
    instance.domain_code = Text(row.domain_code);
    instance.name = Text(row.name);
    instance.volumn_id = Text(row.volumn_id);
    instance.volumn_size = row.volumn_size;
    instance.disk_partition = Text(row.disk_partition);
    instance.creator = Text(row.creator);
    instance.status = row.status;
    instance.sync_status = row.sync_status;
    instance.created_at = row.created_at;
    // Both the file list and the kernel domain id are parsed afresh from JSON text on each
    // conversion.
    instance.apply_files = instance_apply::ParseAclFiles(Text(row.acl));
    instance.sarnix_domain_id = instance_apply::ParseSarnixDomainId(Text(row.extra));
    instance.expire_at = row.expire_at;
    return instance;
}

QList<AuditInfo> AuditInfosFromRow(const db::Audit& row) {
    QList<AuditInfo> records;
    if (row.apply_type != 1 && row.apply_type != 2) return records;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(row.file_paths));
    // Text that fails to parse gives a null document, which isn't an array either, so this one
    // test covers both cases.
    if (!document.isArray()) return records;
    const QJsonArray files = document.array();
    if (row.apply_type == 1) {
        // Two passes keep the list order within each group: files A, B (master), C come out as B,
        // A, C. IsMaster gives the same answer in both passes, so no file is lost or doubled.
        for (const QJsonValue& entry : files) {
            if (IsMaster(entry)) records.append(AuditInfoFromEntry(row, entry));
        }
        for (const QJsonValue& entry : files) {
            if (!IsMaster(entry)) records.append(AuditInfoFromEntry(row, entry));
        }
    } else {
        for (const QJsonValue& entry : files) records.append(AuditInfoFromEntry(row, entry));
    }
    return records;
}

// The initialiser goes by position and must follow the member order of MessageInfo; two swapped
// texts would still compile. The same holds for the history conversions below.
MessageInfo MessageInfoFromRow(const db::Message& row) {
    return MessageInfo{Text(row.recipient), Text(row.message_code), Text(row.content), row.type, row.time,
                       row.read_status,     row.created_at};
}

db::EncryptRecord EncryptRecordRow(const EncryptRecordInfo& record) {
    return db::EncryptRecord{
        StoredId(record.id), Utf8(record.domain_code), Utf8(record.src_path), Utf8(record.dst_path),
        record.size,         record.created_at,        record.ok ? 1u : 0u,   Utf8(record.error)};
}

EncryptRecordInfo EncryptRecordFromRow(const db::EncryptRecord& row) {
    // Any stored value but 0 reads as success, though EncryptRecordRow writes only 1 or 0.
    return EncryptRecordInfo{static_cast<int64_t>(row.id),
                             Text(row.domain_code),
                             Text(row.src_path),
                             Text(row.dst_path),
                             row.size,
                             row.created_at,
                             row.ok != 0,
                             Text(row.error)};
}

// Direction and status are stored unsigned, so a negative value wraps: -1 is stored as 4294967295,
// and the cast in TransferRecordFromRow turns it back into -1.
db::TransferRecord TransferRecordRow(const TransferRecordInfo& record) {
    return db::TransferRecord{StoredId(record.id),
                              Utf8(record.transfer_id),
                              static_cast<uint32_t>(record.direction),
                              Utf8(record.file_path),
                              Utf8(record.file_name),
                              record.size,
                              record.bytes,
                              Utf8(record.room_code),
                              Utf8(record.domain_code),
                              Utf8(record.instance_code),
                              record.started_at,
                              record.finished_at,
                              static_cast<uint32_t>(record.status),
                              Utf8(record.error)};
}

TransferRecordInfo TransferRecordFromRow(const db::TransferRecord& row) {
    return TransferRecordInfo{static_cast<int64_t>(row.id),
                              Text(row.transfer_id),
                              static_cast<int32_t>(row.direction),
                              Text(row.file_path),
                              Text(row.file_name),
                              row.size,
                              row.bytes,
                              Text(row.room_code),
                              Text(row.domain_code),
                              Text(row.instance_code),
                              row.started_at,
                              row.finished_at,
                              static_cast<int32_t>(row.status),
                              Text(row.error)};
}

}  // namespace cdrc
