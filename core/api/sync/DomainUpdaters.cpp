/*
 * Merges domain objects from two server endpoints into the domain table and, for the changes
 * endpoint, replaces the domain's visible users too. Both DoUpdate methods send the reply's
 * elements through MergeDataArray to MergeDomain, which either deletes the domain or writes its
 * row and then its users. During a reply of changes, the objects share one VisibleUserIndex
 * through batch_, and code that deletes or stores users has to keep it in step with the table. A
 * null index selects the plain path, which clears users by domain code.
 */
#include "api/sync/DomainUpdaters.h"

#include "api/sync/MergeSupport.h"
#include "cdrc/JsonFieldReaders.h"
#include "cdrc/PayType.h"
#include "db/Database.h"
#include "db/DomainRecords.h"
#include "db/InsertColumnLists.h"
#include "db/Records.h"
#include "db/VisibleUserRecords.h"

#include <QJsonArray>
#include <QJsonValue>

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace cdrc {

// Table "visible_user" has no index on domain_code, so deleting a domain's
// users by code scans the whole table; done for every domain of a reply that
// would make the merge quadratic. The ids of each domain's stored rows are
// read once per reply and those rows deleted by id; only a domain whose users
// the same reply already wrote is cleared by code.
struct DomainChangesUpdater::VisibleUserIndex {
    // Set only after a successful read, so an empty table also counts as loaded and is not queried
    // again for the next object.
    bool loaded = false;
    std::unordered_map<std::string, std::vector<int64_t>> idsByDomain;  // as stored before the reply
    std::unordered_set<std::string> written;                            // domains whose users this reply stored

    bool Load(db::Database* database) {
        const auto rows = database->query("SELECT id, domain_code FROM visible_user");
        if (!rows) return false;
        // Columns follow the SELECT: 0 is the id, 1 the domain code. Stored rows 4 and 9 of domain
        // "D1" give idsByDomain["D1"] = {4, 9}.
        for (const auto& row : *rows) idsByDomain[row[1].bytes()].push_back(row[0].toInt64());
        loaded = true;
        return true;
    }
};

namespace {

using VisibleUserIndex = DomainChangesUpdater::VisibleUserIndex;

using merge::Fail;
using merge::FailInvalidField;

// Deletes the domain with its visible users; a domain that is not stored
// is already gone.
bool DeleteRemoteDomain(db::Database* database, const QString& code, VisibleUserIndex* index, Notification* error) {
    const auto stored =
        database->getAllObjects<db::Domain>(db::kDomainTable, db::Select(db::Col("domain_code") == code));
    // No value means the query failed; an empty list means no such domain. Only the first is an
    // error.
    if (!stored) {
        return Fail(error, Notification::kUpdaterLoadDomainFailed);
    }
    if (stored->empty()) {
        return true;
    }
    if (!db::DeleteDomainRecords(database, code, error)) {
        return false;
    }
    // The domain's rows are gone, so its ids and its written mark go too. If the same reply brings
    // the domain again, it is treated as one without stored users.
    if (index != nullptr) {
        index->idsByDomain.erase(code.toStdString());
        index->written.erase(code.toStdString());
    }
    return true;
}

// A present optional text (null reads as empty) that is no string fails with `invalid`.
bool ReadOptionalText(const QJsonObject& object, const char* key, std::optional<QString>* out,
                      Notification::NotificationCode invalid, Notification* error) {
    // An absent key leaves *out without a value, which callers take as "keep what is stored"; a
    // null or empty text gives an empty string, which they can store.
    const QLatin1String name(key);
    if (!object.contains(name)) {
        return true;
    }
    *out = ParseStringValue(object.value(name));
    if (!*out) {
        return Fail(error, invalid);
    }
    return true;
}

// Stricter than ReadOptionalText: a present null or number fails, as only a string that
// ParseDateTimeString can read passes. An absent key leaves *column alone, so the stored time
// survives.
bool ReadOptionalTime(const QJsonObject& object, const char* key, Notification::NotificationCode invalid,
                      uint64_t* column, Notification* error) {
    const QLatin1String name(key);
    if (!object.contains(name)) {
        return true;
    }
    const QJsonValue value = object.value(name);
    const std::optional<int64_t> seconds = value.isString() ? ParseDateTimeString(value.toString()) : std::nullopt;
    if (!seconds) {
        return Fail(error, invalid);
    }
    *column = static_cast<uint64_t>(*seconds);
    return true;
}

// Everything of the domain merge but the visible users; ends with the row
// written back without its id, so that it takes a new one.
bool UpsertDomainRow(db::Database* database, const QJsonObject& object, const QString& code, Notification* error) {
    const auto stored =
        database->getAllObjects<db::Domain>(db::kDomainTable, db::Select(db::Col("domain_code") == code));
    if (!stored) {
        return Fail(error, Notification::kUpdaterLoadDomainFailed);
    }
    // Starting from the stored row lets columns the object does not mention, such as the private
    // key or the description, survive the replacement below. The row is a local copy, so a failure
    // before the final write leaves the table as it was.
    db::Domain row;
    if (!stored->empty()) {
        row = stored->front();
    } else {
        row.sync_status = 2;
    }

    QString name;
    QString publicKey;
    if (!GetRequiredString(object, "domainName", &name, error) ||
        !GetRequiredString(object, "domainPubKey", &publicKey, error)) {
        return false;
    }
    row.domain_code = code.toStdString();
    row.name = name.toStdString();
    row.public_key = publicKey.toStdString();

    std::optional<QString> privateKey;
    if (!ReadOptionalText(object, "domainPriKey", &privateKey, Notification::kUpdaterInvalidDomainPriKey, error)) {
        return false;
    }
    if (privateKey) {
        row.private_key = privateKey->toStdString();
    }

    int status = 0;
    if (!GetRequiredInt(object, "domainStatus", &status, error)) {
        return false;
    }
    row.status = static_cast<uint32_t>(status);

    if (object.contains(QLatin1String("isArchived"))) {
        const std::optional<int> archived = ParseIntValue(object.value(QLatin1String("isArchived")));
        if (!archived) {
            return FailInvalidField(error, "isArchived");
        }
        // Any non-zero number is stored as 1, so 5 becomes 1.
        row.is_archived = *archived != 0 ? 1 : 0;
    }
    std::optional<QString> remarks;
    if (!ReadOptionalText(object, "remarks", &remarks, Notification::kUpdaterInvalidRemarks, error)) {
        return false;
    }
    if (remarks) {
        row.description = remarks->toStdString();
    }
    std::optional<QString> creator;
    if (!ReadOptionalText(object, "authUserId", &creator, Notification::kUpdaterInvalidAuthUserId, error)) {
        return false;
    }
    // Unlike remarks, where an empty text clears the description, a blank authUserId keeps the
    // stored creator.
    if (creator && !creator->trimmed().isEmpty()) {
        row.creator = creator->trimmed().toStdString();
    }
    if (object.contains(QLatin1String("payType"))) {
        const std::optional<int> payType = ParseIntValue(object.value(QLatin1String("payType")));
        // An unreadable or unsupported pay type fails the whole object, so PayerFromPayType sees
        // only supported values.
        if (!payType || !IsSupportedPayType(*payType)) {
            return FailInvalidField(error, "payType");
        }
        row.payer = PayerFromPayType(*payType);
    }
    if (object.contains(QLatin1String("domainType"))) {
        const std::optional<int> domainType = ParseIntValue(object.value(QLatin1String("domainType")));
        // In contrast to payType, a bad value here is ignored: null, unreadable text or 0 leaves
        // the stored type and the merge goes on. The lower bound also keeps negative numbers out
        // of the unsigned column.
        if (domainType && *domainType >= 1) {
            row.domain_type = static_cast<uint32_t>(*domainType);
        }
    }
    if (!ReadOptionalTime(object, "createTime", Notification::kUpdaterInvalidCreateTime, &row.created_at, error) ||
        !ReadOptionalTime(object, "updateTime", Notification::kUpdaterInvalidUpdateTime, &row.updated_at, error)) {
        return false;
    }
    row.sync_status = 2;

    // The row's id changes with each merge, so an id read earlier no longer finds the domain;
    // domain_code is the identity that lasts.
    if (!database->insertOrReplaceObject(db::kDomainTable, row, db::DomainFieldsWithoutId())) {
        return Fail(error, Notification::kUpdaterSaveDomainFailed);
    }
    return true;
}

// Replaces the domain's visible users with those of the object; absent or
// null leaves them.
bool ReplaceVisibleUsers(db::Database* database, const QJsonObject& object, const QString& code,
                         VisibleUserIndex* index, Notification* error) {
    const QJsonValue value = object.value(QLatin1String("visibleUsers"));
    // An empty array is not the same as null: it goes on and clears the domain's users.
    if (value.isUndefined() || value.isNull()) {
        return true;
    }
    if (!value.isArray()) {
        return FailInvalidField(error, "visibleUsers");
    }
    // The whole array is checked and converted before anything is deleted, so a bad element fails
    // while the stored users are still in place.
    std::vector<db::VisibleUser> users;
    const std::string codeUtf8 = code.toStdString();
    // A missing or non-string member reads as empty. That is accepted for the name and the
    // account, but an empty authUserId fails the object below.
    const auto trimmedText = [](const QJsonObject& user, const char* key) {
        const QJsonValue v = user.value(QLatin1String(key));
        return v.isString() ? v.toString().trimmed() : QString();
    };
    for (const QJsonValue& element : value.toArray()) {
        if (!element.isObject()) {
            return FailInvalidField(error, "visibleUsers");
        }
        const QJsonObject user = element.toObject();
        const QString authUserId = trimmedText(user, "authUserId");
        if (authUserId.isEmpty()) {
            return FailInvalidField(error, "visibleUsers");
        }
        db::VisibleUser row;
        row.domain_code = codeUtf8;
        row.auth_user_id = authUserId.toStdString();
        row.auth_user_name = trimmedText(user, "authUserName").toStdString();
        row.account = trimmedText(user, "userDisplayName").toStdString();
        users.push_back(std::move(row));
    }
    // Without an index there are no collected ids to delete by, so the users are cleared by code
    // and SaveVisibleUsers stores the new ones.
    if (index == nullptr) {
        if (!database->deleteObjects(db::kVisibleUserTable, db::Col("domain_code") == codeUtf8)) {
            return Fail(error, Notification::kDeleteVisibleUserFailed);
        }
        return db::SaveVisibleUsers(database, users, error);
    }

    // Suppose a reply holds "D1" twice. The first object deletes the stored ids 4 and 9 and
    // inserts new rows whose ids the index lacks; without this branch the second object would
    // leave those rows beside its own. A domain in neither collection has nothing to delete.
    if (index->written.count(codeUtf8) != 0) {
        // Users this reply stored already: their ids are not known, so by code.
        if (!database->deleteObjects(db::kVisibleUserTable, db::Col("domain_code") == codeUtf8)) {
            return Fail(error, Notification::kDeleteVisibleUserFailed);
        }
    } else if (const auto it = index->idsByDomain.find(codeUtf8); it != index->idsByDomain.end()) {
        for (const int64_t id : it->second) {
            if (!database->deleteObjects(db::kVisibleUserTable, db::Col("id") == id)) {
                return Fail(error, Notification::kDeleteVisibleUserFailed);
            }
        }
        // The ids must not be used a second time: once freed, they may be taken by rows inserted
        // later in this reply, perhaps for another domain.
        index->idsByDomain.erase(it);
    }
    // One plain insert per user, as SaveVisibleUsers does, but without its
    // savepoint: the reply's transaction already makes the users all or none,
    // and a savepoint per domain journals every page it touches.
    static const db::Fields<db::VisibleUser> columns = db::VisibleUser::getObjectRelationBinding().fieldsWithout("id");
    for (const db::VisibleUser& user : users) {
        if (!database->insertObjects(db::kVisibleUserTable, std::vector<db::VisibleUser>{user}, columns)) {
            return Fail(error, Notification::kSaveVisibleUsersFailed);
        }
    }
    // An empty list stores no rows, so it gives a later object of the same domain nothing to clear
    // and needs no mark.
    if (!users.empty()) {
        index->written.insert(codeUtf8);
    }
    return true;
}

// The merge of one domain object; the list updater has no visible users.
bool MergeDomain(db::Database* database, const QJsonObject& object, bool withVisibleUsers, VisibleUserIndex* index,
                 Notification* error) {
    if (database == nullptr) {
        return Fail(error, Notification::kDbNotInitialized);
    }
    QString code;
    if (!GetRequiredString(object, "domainCode", &code, error)) {
        return false;
    }
    // Checked before the other fields are read, so a deletion needs only domainCode and isDeleted.
    // A missing or unreadable flag counts as not deleted.
    const std::optional<int> deleted = ParseIntValue(object.value(QLatin1String("isDeleted")));
    if (deleted && *deleted == 1) {
        return DeleteRemoteDomain(database, code, index, error);
    }
    if (!UpsertDomainRow(database, object, code, error)) {
        return false;
    }
    // Users come after the row, so an object with invalid domain fields fails before its users are
    // touched.
    return !withVisibleUsers || ReplaceVisibleUsers(database, object, code, index, error);
}

}  // namespace

DomainChangesUpdater::DomainChangesUpdater(db::Database* database, UserConfigInterface* userConfig,
                                           const QString& serverUrl, QObject* parent)
    : ApiDataUpdater(userConfig, serverUrl, QStringLiteral("/api/domain/syncChanges"), parent), database_(database) {}

DomainChangesUpdater::~DomainChangesUpdater() = default;

bool DomainChangesUpdater::DoUpdate(const QJsonObject& root) {
    // The index describes the table for this reply only and lives on the stack, so batch_ must be
    // reset before returning or it would dangle.
    VisibleUserIndex index;
    batch_ = &index;
    const bool merged = MergeDataArray(database_, root, [this](const QJsonObject& item, Notification* error) {
        // Loading waits for the first object, so a reply without elements costs no table scan;
        // later objects find the index loaded.
        if (!batch_->loaded && !batch_->Load(database_)) {
            return Fail(error, Notification::kDeleteVisibleUserFailed);
        }
        return MergeDomainObject(item, error);
    });
    batch_ = nullptr;
    return merged;
}

// Can also be called on its own. The row is written before the users, so undoing it when the users
// fail takes a transaction around the call.
bool DomainChangesUpdater::MergeDomainObject(const QJsonObject& object, Notification* error) {
    return MergeDomain(database_, object, true, batch_, error);
}

DomainListUpdater::DomainListUpdater(db::Database* database, UserConfigInterface* userConfig, const QString& serverUrl,
                                     QObject* parent)
    : ApiDataUpdater(userConfig, serverUrl, QStringLiteral("/api/domain/list"), parent), database_(database) {}

DomainListUpdater::~DomainListUpdater() = default;

bool DomainListUpdater::DoUpdate(const QJsonObject& root) {
    return MergeDataArray(database_, root, [this](const QJsonObject& item, Notification* error) {
        return MergeDomainObject(item, error);
    });
}

// An update leaves the visible users alone, and thus needs no index, but an object with isDeleted
// 1 still removes them together with the domain.
bool DomainListUpdater::MergeDomainObject(const QJsonObject& object, Notification* error) {
    return MergeDomain(database_, object, false, nullptr, error);
}

}  // namespace cdrc
