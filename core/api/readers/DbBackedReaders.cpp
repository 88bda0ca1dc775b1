/*
 * Answers list and detail queries from local database tables, with one class per server path. The
 * constructors hand the database, configuration, server URL and path to DbCachedApi, so the
 * classes differ mainly in how they filter rows and which request fields they send. Reading
 * locally and asking the server are separate calls: the local methods here never start a remote
 * request. The shared helpers turn a missing database, a query without a result and an empty match
 * into the same empty answer, so a caller can't tell these apart.
 */
#include "api/readers/DbBackedReaders.h"

#include "db/Database.h"
#include "db/DomainRecords.h"
#include "db/VisibleUserRecords.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>

namespace cdrc {

namespace {

// Sorts in memory by id, so the result doesn't depend on the order in which the database returns
// rows. The row type needs an id member that can be compared with "<".
template <class R>
std::vector<R> ReadList(db::Database* database, const char* table, const db::Select& select) {
    if (database == nullptr) {
        return {};
    }
    std::optional<std::vector<R>> rows = database->getAllObjects<R>(table, select);
    if (!rows) {
        return {};
    }
    std::sort(rows->begin(), rows->end(), [](const R& a, const R& b) { return a.id < b.id; });
    // The explicit move is needed because *rows is not a plain local variable; without it the
    // whole vector would be copied.
    return std::move(*rows);
}

// Loads every matching row and keeps the first as the database delivered it, without the sort that
// ReadList does. The condition should therefore identify a single row.
template <class R>
std::optional<R> ReadFirst(db::Database* database, const char* table, const db::Expr& where) {
    if (database == nullptr) {
        return std::nullopt;
    }
    std::optional<std::vector<R>> rows = database->getAllObjects<R>(table, db::Select(where));
    if (!rows || rows->empty()) {
        return std::nullopt;
    }
    return std::move(rows->front());
}

// Tells whether a JSON array of objects has an element whose "file_code" equals the given code.
// Both sides are trimmed and compared in exact case: [{"file_code":" A1 "}] matches "A1" but not
// "a1".
bool FileListNames(const std::string& fileList, const QString& fileCode) {
    if (fileList.empty()) {
        return false;
    }
    // Text that fails to parse yields a null document, which the array test rejects just like a
    // JSON object.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(fileList));
    if (!doc.isArray()) {
        return false;
    }
    const QString wanted = fileCode.trimmed();
    for (const QJsonValue& element : doc.array()) {
        // An element that is not an object converts to an empty one, so it needs no check of its
        // own. A numeric code is not converted to text: 7 doesn't match "7".
        const QJsonValue code = element.toObject().value(QLatin1String("file_code"));
        const QString text = code.isString() ? code.toString().trimmed() : QString();
        if (text == wanted) {
            return true;
        }
    }
    return false;
}

}  // namespace

DomainListApi::DomainListApi(db::Database* database, UserConfigInterface* userConfig, const QString& serverUrl,
                             QObject* parent)
    : DbCachedApi(database, userConfig, serverUrl, QStringLiteral("/api/domain/list"), parent) {}
DomainListApi::~DomainListApi() = default;

std::vector<db::Domain> DomainListApi::ReadFromDb() {
    // A default Select carries no condition, so the whole table is read.
    return ReadList<db::Domain>(Database(), db::kDomainTable, db::Select());
}

DomainDetailApi::DomainDetailApi(db::Database* database, UserConfigInterface* userConfig, const QString& serverUrl,
                                 QObject* parent)
    : DbCachedApi(database, userConfig, serverUrl, QStringLiteral("/api/domain/detail"), parent) {}
DomainDetailApi::~DomainDetailApi() = default;

std::optional<db::Domain> DomainDetailApi::ReadFromDb(const QString& domainCode) {
    return db::ReadDomainByCode(Database(), domainCode.trimmed(), nullptr);
}

void DomainDetailApi::ReadFromRemote(const QString& domainCode) {
    // The base class name is required: this overload hides the inherited one, and an unqualified
    // call would look only at the QString version. " D1 " is sent as {"domainCode":"D1"}.
    DbCachedApi::ReadFromRemote(QJsonObject{{QStringLiteral("domainCode"), domainCode.trimmed()}});
}

UserDetailApi::UserDetailApi(db::Database* database, UserConfigInterface* userConfig, const QString& serverUrl,
                             QObject* parent)
    : DbCachedApi(database, userConfig, serverUrl, QStringLiteral("/api/visible_user/detail"), parent) {}
UserDetailApi::~UserDetailApi() = default;

std::optional<db::VisibleUser> UserDetailApi::ReadFromDb(const QString& authUserId) {
    // The lookup goes by the auth user id, trimmed first, so " 42 " finds the row stored under
    // "42".
    return db::ReadVisibleUserByAuthUserId(Database(), authUserId.trimmed(), nullptr);
}

InstanceListApi::InstanceListApi(db::Database* database, UserConfigInterface* userConfig, const QString& serverUrl,
                                 QObject* parent)
    : DbCachedApi(database, userConfig, serverUrl, QStringLiteral("/api/instance/list"), parent) {}
InstanceListApi::~InstanceListApi() = default;

std::vector<db::Instance> InstanceListApi::ReadFromDb(const QString& domainCode) {
    // An unknown domain gives an empty list, not an error.
    return ReadList<db::Instance>(Database(), db::kInstanceTable,
                                  db::Select(db::Col("domain_code") == domainCode.trimmed()));
}

InstanceDetailApi::InstanceDetailApi(db::Database* database, UserConfigInterface* userConfig, const QString& serverUrl,
                                     QObject* parent)
    : DbCachedApi(database, userConfig, serverUrl, QStringLiteral("/api/instance/detail"), parent) {}
InstanceDetailApi::~InstanceDetailApi() = default;

std::optional<db::Instance> InstanceDetailApi::ReadFromDb(const QString& instanceCode) {
    return ReadFirst<db::Instance>(Database(), db::kInstanceTable, db::Col("instance_code") == instanceCode);
}

void InstanceDetailApi::ReadFromRemote(const QString& instanceCode) {
    DbCachedApi::ReadFromRemote(QJsonObject{{QStringLiteral("instanceCode"), instanceCode.trimmed()}});
}

AuditListApi::AuditListApi(db::Database* database, UserConfigInterface* userConfig, const QString& serverUrl,
                           QObject* parent)
    : DbCachedApi(database, userConfig, serverUrl, QStringLiteral("/api/instanceApply/listAudit"), parent) {}
AuditListApi::~AuditListApi() = default;

std::vector<db::Audit> AuditListApi::ReadFromDb(const QString& domainCode, uint32_t applyType) {
    // Types other than 1 and 2, such as 0 or 3, return an empty list without touching the
    // database.
    if (applyType != 1 && applyType != 2) {
        return {};
    }
    // The comparisons and "&&" build a query expression for the database; nothing is compared
    // here. A row must meet both conditions.
    return ReadList<db::Audit>(
        Database(), db::kAuditTable,
        db::Select(db::Col("domain_code") == domainCode.trimmed() && db::Col("apply_type") == applyType));
}

AuditDetailApi::AuditDetailApi(db::Database* database, UserConfigInterface* userConfig, const QString& serverUrl,
                               QObject* parent)
    : DbCachedApi(database, userConfig, serverUrl, QStringLiteral("/api/instanceApply/detail"), parent) {}
AuditDetailApi::~AuditDetailApi() = default;

std::optional<db::Audit> AuditDetailApi::ReadFromDb(const QString& applyCode, const QString& fileCode) {
    // Only the apply code takes part in the query. The file code sits inside the JSON text of the
    // row's file_paths, so it is checked after loading.
    std::optional<db::Audit> audit =
        ReadFirst<db::Audit>(Database(), db::kAuditTable, db::Col("apply_code") == applyCode.trimmed());
    // The test for a missing row has to come first, since the second operand dereferences it. On a
    // match the whole record is returned, not just the named file's entry.
    if (!audit || !FileListNames(audit->file_paths, fileCode)) {
        return std::nullopt;
    }
    return audit;
}

void AuditDetailApi::ReadFromRemote(const QString& applyCode, const QString& fileCode) {
    // The server gets both codes as separate fields, whereas the local read uses the file code
    // only to accept or reject the row.
    DbCachedApi::ReadFromRemote(QJsonObject{{QStringLiteral("applyCode"), applyCode.trimmed()},
                                            {QStringLiteral("fileCode"), fileCode.trimmed()}});
}

MessageListApi::MessageListApi(db::Database* database, UserConfigInterface* userConfig, const QString& serverUrl,
                               QObject* parent)
    : DbCachedApi(database, userConfig, serverUrl, QStringLiteral("/api/message/list"), parent) {}
MessageListApi::~MessageListApi() = default;

std::vector<db::Message> MessageListApi::ReadFromDb() {
    // Messages of all kinds come back unfiltered in ascending id order, so the highest id is last.
    return ReadList<db::Message>(Database(), db::kMessageTable, db::Select());
}

}  // namespace cdrc
