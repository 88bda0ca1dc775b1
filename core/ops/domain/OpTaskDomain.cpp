// Security domain operations. A new domain is stored locally under the
// temporary code its caller chose, with its private key wrapped by the key
// service, then posted; the server's answer gives it the server's code or
// marks it as failed. Every other change is applied locally only after the
// server has accepted it.

#include "ops/OpTask.h"

#include "api/HttpApi.h"
#include "api/readers/UserLookup.h"
#include "api/readers/UserLookupRequest.h"
#include "cdrc/ByteHelpers.h"
#include "cdrc/DomainInfo.h"
#include "cdrc/PayType.h"
#include "cdrc/ServiceEndpoints.h"
#include "crypto/KeyHelpers.h"
#include "crypto/OpenBaoClient.h"
#include "db/Database.h"
#include "db/DomainRecords.h"
#include "db/Records.h"
#include "db/UserConfig.h"
#include "db/UserConfigInterface.h"
#include "db/VisibleUserRecords.h"
#include "ops/domain/DomainInfoTrim.h"
#include "ops/domain/InputValidators.h"
#include "runtime/Log.h"

#include <QJsonArray>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace cdrc {

namespace {

const QString kDomainCreatePath = QStringLiteral("/api/domain/create");
const QString kDomainUpdatePath = QStringLiteral("/api/domain/update");
const QString kDomainRemarksPath = QStringLiteral("/api/domain/update/remarks");
const QString kDomainDisablePath = QStringLiteral("/api/domain/disable");
const QString kDomainArchivePath = QStringLiteral("/api/domain/archive");
const QString kDomainUnarchivePath = QStringLiteral("/api/domain/unarchive");
const QString kDomainDeletePath = QStringLiteral("/api/domain/delete");
const QString kGetUserPath = QStringLiteral("/api/get-user");
// Goes into the "field" parameter of the notification for a text that is too long.
const QString kDescriptionField = QStringLiteral("domain description");
// In Unicode code points, as ValidateMaxLength counts them.
constexpr unsigned long kMaxDescriptionLength = 500;

// Sync states of a domain row.
constexpr uint32_t kSubmitted = 1;
// DeleteDomain relies on this state: a row that carries it is removed locally, without a request.
constexpr uint32_t kCreationFailed = 3;

Notification Error(Notification::NotificationCode code) { return Notification(code, Notification::kError); }

// One element of the `visibleNames` array, in the same shape for creation and for updates.
QJsonObject ListEntry(const QString& authUserId, const QString& authUserName) {
    return {{QStringLiteral("authUserId"), authUserId}, {QStringLiteral("authUserName"), authUserName}};
}

// ---------------------------------------------------------------------------
// Domain creation.

// The domain row as first stored: already marked as submitted, so that no
// separate step can leave it in a state that is neither sent nor failed.
db::Domain NewDomainRow(const DomainInfo& domain) {
    // Read once, so that both times are equal when the caller set neither.
    const uint64_t now = CurrentTimestamp();
    db::Domain row;
    row.domain_code = domain.domain_code.toStdString();
    row.name = domain.name.toStdString();
    row.creator = domain.creator.toStdString();
    // A new domain starts with the status that DeleteDomain refuses; CloseDomain later sets it to
    // 0.
    row.status = 1;
    row.sync_status = kSubmitted;
    row.read_status = 0;
    row.payer = PayerFromPayType(domain.pay_type);
    row.is_archived = 0;
    row.domain_type = 1;
    row.description = domain.description.toStdString();
    row.public_key = domain.public_key.toStdString();
    row.private_key = domain.private_key.toStdString();
    // A time of 0 means not set; any other value from the caller is kept.
    row.created_at = domain.created_at != 0 ? domain.created_at : now;
    row.updated_at = domain.updated_at != 0 ? domain.updated_at : now;
    return row;
}

// The rows carry the code the domain has at this moment, which during creation is the temporary
// one. Their `id` is left unset here.
std::vector<db::VisibleUser> NewVisibleUserRows(const DomainInfo& domain) {
    std::vector<db::VisibleUser> rows;
    rows.reserve(static_cast<size_t>(domain.visible_users.size()));
    for (const UserInfo& user : domain.visible_users) {
        db::VisibleUser row;
        row.domain_code = domain.domain_code.toStdString();
        row.account = user.account.trimmed().toStdString();
        row.auth_user_id = user.auth_user_id.trimmed().toStdString();
        row.auth_user_name = user.auth_user_name.trimmed().toStdString();
        rows.push_back(std::move(row));
    }
    return rows;
}

// The domain row and its visible users in one transaction; 74 when the
// failure named nothing more specific.
bool SaveNewDomain(db::Database* database, const DomainInfo& domain, Notification* error) {
    // Both sets of rows are built before the transaction starts, so only the writes happen inside
    // it.
    const db::Domain row = NewDomainRow(domain);
    const std::vector<db::VisibleUser> users = NewVisibleUserRows(domain);
    Notification inner;
    const bool committed = database->runTransaction([&](db::Database&) {
        // The users are written only once the domain row is in. A false from either write makes
        // the callback return false, and `inner` keeps the reason of the one that failed.
        return db::SaveDomain(database, row, &inner) && db::SaveVisibleUsers(database, users, &inner);
    });
    // The transaction can fail although both writes succeeded; `inner` is then still empty and the
    // general code is reported.
    if (!committed) {
        *error = inner.code == Notification::kEmptyNotification ? Error(Notification::kSaveDomainFailed) : inner;
    }
    return committed;
}

// The request body of a creation. `private_key` must already hold the wrapped text here, as it is
// copied into the body unchanged.
QJsonObject CreatePayload(const DomainInfo& domain, const QJsonArray& visibleNames) {
    QJsonObject payload{{QStringLiteral("domainName"), domain.name},
                        {QStringLiteral("domainPubKey"), domain.public_key},
                        {QStringLiteral("domainPriKey"), domain.private_key},
                        {QStringLiteral("remarks"), domain.description},
                        {QStringLiteral("payType"), domain.pay_type}};
    // A creation without visible users leaves the key out altogether, whereas UpdatePayload sends
    // an empty array.
    if (!visibleNames.isEmpty()) payload.insert(QStringLiteral("visibleNames"), visibleNames);
    return payload;
}

// `data.domainCode` of the reply, trimmed; empty unless it is a string.
QString ServerDomainCode(const QJsonObject& root) {
    // Qt yields an empty object for a `data` that is missing or not an object, and an undefined
    // value for a missing key. Such replies therefore end as an empty code instead of needing
    // checks of their own; so does a code sent as a number.
    const QJsonValue code = root.value(QLatin1String("data")).toObject().value(QLatin1String("domainCode"));
    return code.isString() ? code.toString().trimmed() : QString();
}

// The temporary row's creation failed; a failure to say so is logged with
// the phase it happened in.
void MarkCreationFailed(db::Database* database, uint32_t operationId, const QString& temporaryCode, const char* phase) {
    // A notification of its own, so that trouble with this update does not replace the failure the
    // caller signals.
    Notification error;
    if (!db::UpdateDomainSyncStatus(database, temporaryCode, kCreationFailed, &error)) {
        LogOperationFailure("CreateDomain", operationId, error,
                            {{QStringLiteral("temporary_domain_code"), temporaryCode},
                             {QStringLiteral("phase"), QString::fromLatin1(phase)}});
    }
}

// Step after the key service wrapped the private key: store the rows under
// the temporary code and post the creation.
void StoreAndPostNewDomain(OpTask* task, DomainInfo domain, const QJsonArray& visibleNames, uint32_t operationId) {
    // Captures the task and the id by value, since the request handlers and this function outlive
    // neither of them in the same way: each path reports through DomainCreateFailed with the
    // caller's operation id.
    auto fail = [task, operationId](const Notification& n) { emit task->DomainCreateFailed(operationId, n); };
    db::Database* database = task->Database();
    UserConfigInterface* settings = task->Settings();
    // Without the settings object the request could not be sent: store nothing.
    if (database == nullptr || settings == nullptr) {
        fail(Error(Notification::kDbNotInitialized));
        return;
    }
    Notification error;
    // A failed save sends nothing and needs no mark, as the transaction left no row behind.
    if (!SaveNewDomain(database, domain, &error)) {
        fail(error);
        return;
    }

    // A copy for the handlers, which run after this function has returned. It is the key by which
    // they find the stored row again.
    const QString temporaryCode = domain.domain_code;
    // The task is the parent, so a request that is still open when the task is destroyed goes with
    // it.
    auto* request = new HttpApi(task->UserContext().server_url, kDomainCreatePath, settings, task);
    // With `task` as the context object, Qt drops the connection when the task is destroyed, so
    // the captured pointer is not used after that.
    QObject::connect(
        request, &HttpApi::ReceiveValidData, task, [task, temporaryCode, operationId](const QJsonObject& root) {
            const QString serverCode = ServerDomainCode(root);
            db::Database* database = task->Database();
            // An accepted request without a usable code counts as failed. The row must be marked,
            // or it would stay submitted with no reply left to change that.
            if (serverCode.isEmpty()) {
                MarkCreationFailed(database, operationId, temporaryCode, "mark-failed-missing-code");
                emit task->DomainCreateFailed(operationId, Error(Notification::kApiMissingDomainCode));
                return;
            }
            Notification error;
            // The row is not marked as failed when this update fails. The server has the domain by
            // now, and DeleteDomain takes that mark to mean that the server does not know it.
            if (!db::ReplaceDomainCodeAndMarkSuccess(database, temporaryCode, serverCode, &error)) {
                emit task->DomainCreateFailed(operationId, error);
                return;
            }
            LogInfo(QStringLiteral("operation success"), {{QStringLiteral("operation"), QStringLiteral("CreateDomain")},
                                                          {QStringLiteral("operation_id"), operationId},
                                                          {QStringLiteral("domain_code"), serverCode}});
            // Carries the server's code; the temporary one no longer names the stored domain.
            emit task->DomainCreated(operationId, serverCode);
        });
    QObject::connect(request, &ActiveNotify::ErrorOccurred, task,
                     [task, request, temporaryCode, operationId](const Notification& n) {
                         // Marked before the signal goes out, so that a receiver that reads the
                         // row at once already sees the failed state.
                         MarkCreationFailed(task->Database(), operationId, temporaryCode, "mark-failed-api-error");
                         LogOperationFailure("CreateDomain", operationId, n,
                                             {{QStringLiteral("temporary_domain_code"), temporaryCode}});
                         emit task->DomainCreateFailed(operationId, n);
                         // Deferred, because the request is still in the middle of emitting this
                         // signal. Should Finished follow and ask again, Qt still deletes the
                         // object once.
                         request->deleteLater();
                     });
    QObject::connect(request, &HttpApi::Finished, request, &QObject::deleteLater);
    // Comes after the connections, so that an outcome reported during the call itself would reach
    // its handlers too.
    request->MakeApiCall(CreatePayload(domain, visibleNames));
}

// ---------------------------------------------------------------------------
// Visible users.

QString RowUserId(const db::VisibleUser& row) { return QString::fromStdString(row.auth_user_id).trimmed(); }

// The name the list carries: the sign-on name, else the account.
QString RowListName(const db::VisibleUser& row) {
    // A stored name of blanks counts as missing: the name "  " with the account "bob" is listed as
    // "bob".
    const QString name = QString::fromStdString(row.auth_user_name).trimmed();
    return name.isEmpty() ? QString::fromStdString(row.account).trimmed() : name;
}

// The array is the complete list as it shall be after the change, not the difference. Adding a
// user sends the present entries plus the new one, and removing a user sends those that remain.
QJsonObject UpdatePayload(const QString& domainCode, const QJsonArray& visibleNames) {
    return {{QStringLiteral("domainCode"), domainCode}, {QStringLiteral("visibleNames"), visibleNames}};
}

// Input checks and reads both visible-user operations start with: the
// domain's rows, or no value with the failure in `error`.
std::optional<std::vector<db::VisibleUser>> ReadVisibleUsersToChange(db::Database* database, const QString& domainCode,
                                                                     const QString& userId,
                                                                     Notification::NotificationCode emptyCode,
                                                                     Notification::NotificationCode emptyUser,
                                                                     Notification* error) {
    // The two codes for empty input are parameters because adding and removing a user report them
    // differently. Both checks come before any database access.
    if (domainCode.isEmpty()) {
        *error = Error(emptyCode);
        return std::nullopt;
    }
    if (userId.isEmpty()) {
        *error = Error(emptyUser);
        return std::nullopt;
    }
    // The row itself is not used. Reading it tells an unknown domain, which is a failure, from a
    // known one without visible users, which gives an empty list.
    if (!db::ReadDomainByCode(database, domainCode, error)) return std::nullopt;
    return db::ReadVisibleUsersByDomain(database, domainCode, error);
}

// Stores the user as the lookup returned it, not as the caller typed it. It runs once the server
// has accepted the new list.
bool InsertVisibleUser(db::Database* database, const QString& domainCode, const UserLookupInfo& user,
                       Notification* error) {
    if (database == nullptr) {
        *error = Error(Notification::kDbNotInitialized);
        return false;
    }
    db::VisibleUser row;
    row.domain_code = domainCode.toStdString();
    row.account = user.account.toStdString();
    row.auth_user_id = user.authUserId.toStdString();
    row.auth_user_name = user.authUserName.toStdString();
    // Built on the first call and kept for later ones. The `id` column is left out so that the
    // database assigns it; the row above never sets one.
    static const db::Fields<db::VisibleUser> columns = db::VisibleUser::getObjectRelationBinding().fieldsWithout("id");
    if (!database->insertOrReplaceObject(db::kVisibleUserTable, row, columns)) {
        *error = Error(Notification::kSaveVisibleUsersFailed);
        return false;
    }
    return true;
}

// Deletes the user's rows of the domain: those stored with exactly the id
// and those found by the trimmed id at the operation's start (`rowIds`).
bool DeleteVisibleUser(db::Database* database, const QString& domainCode, const QString& userId,
                       const std::vector<db::Value>& rowIds, Notification* error) {
    if (database == nullptr) {
        *error = Error(Notification::kDbNotInitialized);
        return false;
    }
    // Either test finds rows the other misses. Equality in the database does not trim, so a stored
    // " u1 " is reached only through `rowIds`, while a row added for "u1" since the operation
    // began is reached only through the id text. The domain code limits both, which keeps the
    // user's rows in other domains.
    const db::Expr where =
        db::Col("domain_code") == domainCode && (db::Col("auth_user_id") == userId || db::Col("id").in(rowIds));
    if (!database->deleteObjects(db::kVisibleUserTable, where)) {
        *error = Error(Notification::kDeleteVisibleUserFailed);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// State changes.

using DomainSuccessSignal = void (OpTask::*)(uint32_t, QString);
using DomainFailureSignal = void (OpTask::*)(uint32_t, QString, Notification);

// The two result signals of one state change, bound to its id and code.
struct DomainOutcome {
    // Not owned, and used again when the reply arrives, so it has to be alive then.
    OpTask* task;
    DomainSuccessSignal success;
    DomainFailureSignal failure;
    uint32_t operationId;
    QString domainCode;

    // A change of the stored domain, by its code.
    using LocalChange = std::function<bool(db::Database*, const QString& domainCode, Notification*)>;

    // A signal is an ordinary member function, so calling it through the pointer emits it.
    void Succeed() const { (task->*success)(operationId, domainCode); }
    void Fail(const Notification& n) const { (task->*failure)(operationId, domainCode, n); }
    // The local change decides the signal.
    void Apply(const LocalChange& change) const {
        // Applied at once in the calling thread of control, and followed by one signal: success
        // when the change returned true, else the failure it described.
        Notification error;
        if (change(task->Database(), domainCode, &error)) {
            Succeed();
        } else {
            Fail(error);
        }
    }
    // Handlers of the request: the change once the server has accepted, or
    // the server's failure passed on.
    std::function<void(const QJsonObject&)> ApplyOnAcceptance(LocalChange change) const {
        // Captures a copy of the whole struct, because the operation's own `outcome` is a local
        // that is gone when the reply arrives. The reply's content is not looked at: its arrival
        // here is the acceptance.
        return [outcome = *this, change = std::move(change)](const QJsonObject&) { outcome.Apply(change); };
    }
    std::function<void(const Notification&)> FailOnRefusal() const {
        // Copies the struct for the same reason. No local change is made on this path, so the
        // stored row keeps its state.
        return [outcome = *this](const Notification& n) { outcome.Fail(n); };
    }
};

// Changes nothing yet: it returns the function that will, with the value captured by copy. Apply
// supplies the database, the code and the place for the error.
DomainOutcome::LocalChange SetStatus(uint32_t status) {
    return [status](db::Database* database, const QString& code, Notification* error) {
        return db::UpdateDomainStatus(database, code, status, error);
    };
}

DomainOutcome::LocalChange SetArchived(uint32_t archived) {
    return [archived](db::Database* database, const QString& code, Notification* error) {
        return db::UpdateDomainArchived(database, code, archived, error);
    };
}

// Holds its own copy of the text, as the operation's local is gone when the server answers.
DomainOutcome::LocalChange SetDescription(const QString& description) {
    return [description](db::Database* database, const QString& code, Notification* error) {
        return db::UpdateDomainDescription(database, code, description, error);
    };
}

// Has the signature of a LocalChange, so DeleteDomain can pass it both to Apply directly and to
// the handler of its request.
bool DeleteDomainLocally(db::Database* database, const QString& code, Notification* error) {
    return db::DeleteDomainRecords(database, code, error);
}

// The checks before a state change's request: the empty code, the
// operation's own check, then the stored row. No value after a failure,
// which has been signalled.
std::optional<db::Domain> ReadDomainToChange(const DomainOutcome& outcome, Notification::NotificationCode emptyCode,
                                             const std::function<bool(Notification*)>& ownCheck = {}) {
    Notification error;
    if (outcome.domainCode.isEmpty()) {
        outcome.Fail(Error(emptyCode));
        return std::nullopt;
    }
    // An empty std::function tests as false, so operations without a check of their own go
    // straight on to the read. A check that fails must have filled `error`, as it is signalled
    // next.
    if (ownCheck && !ownCheck(&error)) {
        outcome.Fail(error);
        return std::nullopt;
    }
    // Comes last, so faulty input is reported as such even when the domain is unknown too.
    std::optional<db::Domain> row = db::ReadDomainByCode(outcome.task->Database(), outcome.domainCode, &error);
    // Callers get no value after this and simply return; a second signal from them would report
    // the same operation twice.
    if (!row) outcome.Fail(error);
    return row;
}

QJsonObject CodePayload(const QString& domainCode) { return {{QStringLiteral("domainCode"), domainCode}}; }

detail::LogFields DomainCodeField(const QString& domainCode) { return {{QStringLiteral("domain_code"), domainCode}}; }

}  // namespace

// Validates the input, generates a key pair and hands the private key to the key service. The rest
// runs in StoreAndPostNewDomain once the wrapped key is back, so the return of this method says
// nothing about the outcome: DomainCreated or DomainCreateFailed does.
void OpTask::CreateDomain(const DomainInfo& info, uint32_t operationId) {
    DomainInfo domain = TrimmedDomainInfo(info);
    // Done after the trim, so a creator of blanks alone also falls back to the current user.
    if (domain.creator.isEmpty()) domain.creator = context_.user_id.trimmed();
    const QString temporaryCode = domain.domain_code;
    const Operation operation =
        BeginOperation("CreateDomain", operationId, {{QStringLiteral("temporary_domain_code"), temporaryCode}});
    auto fail = [this, operationId](const Notification& n) { emit DomainCreateFailed(operationId, n); };
    // Logs and signals a refusal, while `fail` only signals. The captures by reference are fine
    // because `refuse` is called only within this method; `fail` is handed to a connection and
    // therefore copies what it needs.
    auto refuse = [&](const Notification& n, const detail::LogFields& fields) {
        LogOperationFailure(operation.name, operationId, n, fields);
        fail(n);
    };

    Notification rejection;
    // Tested apart from ValidateDomainName, which would report an empty name as a wrong length.
    if (domain.name.isEmpty()) {
        refuse(Error(Notification::kCreateDomainEmptyDomainName), operation.keyFields);
        return;
    }
    // The second check runs only if the first passes, so `rejection` describes the first fault
    // found. The description may be empty, the name may not.
    if (!ops::ValidateDomainName(domain.name, &rejection) ||
        !ops::ValidateMaxLength(domain.description, kMaxDescriptionLength, kDescriptionField, &rejection)) {
        refuse(rejection, operation.keyFields);
        return;
    }
    if (!IsSupportedPayType(domain.pay_type)) {
        refuse(Error(Notification::kCreateDomainInvalidPayType), operation.keyFields);
        return;
    }
    // The temporary code is the key of the stored row until the server's code arrives. The log
    // gets no key fields here, as their one value would be empty.
    if (temporaryCode.isEmpty()) {
        refuse(Error(Notification::kCreateDomainEmptyTemporaryCode), {});
        return;
    }
    QJsonArray visibleNames;
    for (const UserInfo& user : std::as_const(domain.visible_users)) {
        // Trimming has already put the account in place of a missing sign-on name, so an empty
        // name here means that the account is empty as well. One such user refuses the whole
        // creation.
        if (user.auth_user_id.isEmpty() || user.auth_user_name.isEmpty()) {
            fail(Error(Notification::kCreateDomainInvalidVisibleUser));
            return;
        }
        visibleNames.append(ListEntry(user.auth_user_id, user.auth_user_name));
    }
    // Generated only after the input checks, so a refused creation makes no key.
    crypto::KeyPair keys = crypto::GenerateKeyPair();
    if (keys.publicKey.trimmed().isEmpty() || keys.privateKey.empty()) {
        fail(Error(Notification::kCreateDomainGenerateKeyPairFailed));
        return;
    }
    // Only the public half goes into `domain`, which the continuation below captures.
    domain.public_key = keys.publicKey.trimmed();

    // Only the key service sees the private key; the continuation holds its
    // wrapped form alone.
    const QString accessToken = settings_ ? settings_->GetUserAccessToken() : context_.access_token;
    auto* client = new OpenBaoClient(ResolveOpenBaoServiceUrl(), this);
    connect(client, &OpenBaoClient::EncryptTextFinished, this,
            [this, domain, visibleNames, operationId](const QString& ciphertext) {
                // The lambda's captures are const, so the wrapped key is put into a copy.
                DomainInfo wrapped = domain;
                // Overwrites any private key text the caller's record carried. The stored row and
                // the posted body both take this value.
                wrapped.private_key = ciphertext.trimmed();
                StoreAndPostNewDomain(this, std::move(wrapped), visibleNames, operationId);
            });
    // Nothing has been stored at this point, so a failure of the key service needs no row marked.
    connect(client, &OpenBaoClient::Failed, this, fail);
    connect(client, &OpenBaoClient::Finished, client, &QObject::deleteLater);
    // Started after the connections are made. `keys.privateKey` is moved from here and must not be
    // read again.
    client->EncryptText(ResolveOpenBaoJwt(accessToken), std::move(keys.privateKey));
}

// Goes through the stored list, the user lookup, the server's update and the local insert, in this
// order; each step starts only if the one before succeeded. One of the two signals ends every
// path.
void OpTask::AddUserToDomain(const QString& domainCode, const QString& userId, uint32_t operationId) {
    const QString code = domainCode.trimmed();
    const QString user = userId.trimmed();
    const Operation operation = BeginOperation(
        "AddUserToDomain", operationId, {{QStringLiteral("domain_code"), code}, {QStringLiteral("user_id"), user}});
    // The user is a parameter because it changes on the way: failures up to the lookup name the id
    // as given, later ones the id that the lookup returned.
    auto fail = [this, operationId, code](const QString& signalledUser, const Notification& n) {
        emit AddUserToDomainFailed(operationId, code, signalledUser, n);
    };

    Notification error;
    const std::optional<std::vector<db::VisibleUser>> rows =
        ReadVisibleUsersToChange(Database(), code, user, Notification::kAddUserToDomainEmptyDomainCode,
                                 Notification::kAddUserToDomainEmptyUserId, &error);
    if (!rows) {
        fail(user, error);
        return;
    }
    for (const db::VisibleUser& row : *rows) {
        // A user already in the stored list is reported as added, with no lookup and no request.
        // This makes repeating the operation harmless.
        if (RowUserId(row) == user) {
            emit AddUserToDomainSuccess(operationId, code, user);
            return;
        }
    }
    // The list as stored when the operation began. It is captured by copy, so a local change made
    // while the lookup runs does not enter the update.
    QJsonArray visibleNames;
    for (const db::VisibleUser& row : *rows) visibleNames.append(ListEntry(RowUserId(row), RowListName(row)));

    const QString accessToken = settings_ ? settings_->GetUserAccessToken() : context_.access_token;
    LogInfo(QStringLiteral("http request"), {{QStringLiteral("endpoint"), kGetUserPath},
                                             {QStringLiteral("server_url"), context_.server_url},
                                             {QStringLiteral("method"), QStringLiteral("GET")},
                                             {QStringLiteral("user_id"), user}});
    // One callback serves both results of the lookup: an empty notification code means that `root`
    // holds a reply, any other code is the failure.
    StartUserLookup(
        ResolveSsoServiceUrl(), user, accessToken, this,
        [this, operation, code, user, visibleNames, fail](const QJsonObject& root, const Notification& failure) {
            std::optional<UserLookupInfo> found;
            Notification error = failure;
            if (error.code == Notification::kEmptyNotification) {
                // A reply can arrive and still hold no usable user; it gets a code of its own,
                // then takes the same path as a failed lookup.
                found = ParseUserLookupInfo(root);
                if (!found) error = Error(Notification::kAddUserToDomainInvalidUserInfo);
            }
            if (!found) {
                LogOperationFailure(operation.name, operation.id, error, operation.keyFields);
                fail(user, error);
                return;
            }
            const UserLookupInfo added = *found;
            // The captured array is const here, so the new entry is appended to a copy.
            QJsonArray names = visibleNames;
            names.append(ListEntry(added.authUserId, added.authUserName));
            // From here on the signals and logs name the user as looked up.
            const Operation update{
                operation.name,
                operation.id,
                {{QStringLiteral("domain_code"), code}, {QStringLiteral("user_id"), added.authUserId}}};
            // The server gets the full list first. The local row is written only in the acceptance
            // handler, so a refusal leaves the stored users as they were.
            PostRequest(
                update, kDomainUpdatePath, UpdatePayload(code, names),
                [this, code, added, fail, operationId = operation.id](const QJsonObject&) {
                    Notification error;
                    // A failure here concerns the local row alone, as the server has already taken
                    // the new list. It is signalled as a failure of the whole operation.
                    if (!InsertVisibleUser(Database(), code, added, &error)) {
                        fail(added.authUserId, error);
                        return;
                    }
                    emit AddUserToDomainSuccess(operationId, code, added.authUserId);
                },
                [fail, id = added.authUserId](const Notification& n) { fail(id, n); });
        });
}

// Splits the stored rows into those to keep and those to remove, sends the kept ones as the new
// list and deletes the others once the server agrees.
void OpTask::RemoveUserFromDomain(const QString& domainCode, const QString& userId, uint32_t operationId) {
    const QString code = domainCode.trimmed();
    const QString user = userId.trimmed();
    const Operation operation =
        BeginOperation("RemoveUserFromDomain", operationId,
                       {{QStringLiteral("domain_code"), code}, {QStringLiteral("user_id"), user}});
    auto fail = [this, operationId, code, user](const Notification& n) {
        emit RemoveUserFromDomainFailed(operationId, code, user, n);
    };

    Notification error;
    const std::optional<std::vector<db::VisibleUser>> rows =
        ReadVisibleUsersToChange(Database(), code, user, Notification::kRemoveUserFromDomainEmptyDomainCode,
                                 Notification::kRemoveUserFromDomainEmptyUserId, &error);
    if (!rows) {
        fail(error);
        return;
    }
    QJsonArray remaining;
    std::vector<db::Value> removedRowIds;
    for (const db::VisibleUser& row : *rows) {
        // More than one row can match, for instance "u1" and " u1 ". All of them are left out of
        // the new list and their row ids are collected for the deletion.
        if (RowUserId(row) == user) {
            removedRowIds.emplace_back(row.id);
        } else {
            remaining.append(ListEntry(RowUserId(row), RowListName(row)));
        }
    }
    // A user who is not in the list counts as removed already: success, with no request sent.
    if (removedRowIds.empty()) {
        emit RemoveUserFromDomainSuccess(operationId, code, user);
        return;
    }
    // Removing the last user posts an empty array, which tells the server that the list is now
    // empty; the key is not left out as it is at creation.
    PostRequest(
        operation, kDomainUpdatePath, UpdatePayload(code, remaining),
        [this, code, user, removedRowIds, fail, operationId](const QJsonObject&) {
            Notification error;
            // Gets both the id text and the row ids gathered above, as DeleteVisibleUser matches
            // on either.
            if (!DeleteVisibleUser(Database(), code, user, removedRowIds, &error)) {
                fail(error);
                return;
            }
            emit RemoveUserFromDomainSuccess(operationId, code, user);
        },
        fail);
}

void OpTask::UpdateDomainDesc(const QString& domainCode, const QString& description, uint32_t operationId) {
    const QString code = domainCode.trimmed();
    // Trimmed once, so the length check, the server and the stored row all deal with the same
    // text. An empty result is accepted and clears the description.
    const QString text = description.trimmed();
    const Operation operation = BeginOperation("UpdateDomainDesc", operationId, DomainCodeField(code));
    const DomainOutcome outcome{this, &OpTask::DomainUpdated, &OpTask::DomainUpdateFailed, operationId, code};
    // Capturing by reference is fine here, because the check is called before ReadDomainToChange
    // returns. After trimming, 500 code points pass and 501 are refused without reading the row.
    if (!ReadDomainToChange(outcome, Notification::kUpdateDomainDescEmptyDomainCode, [&](Notification* error) {
            return ops::ValidateMaxLength(text, kMaxDescriptionLength, kDescriptionField, error);
        })) {
        return;
    }
    QJsonObject payload = CodePayload(code);
    payload.insert(QStringLiteral("remarks"), text);
    PostRequest(operation, kDomainRemarksPath, payload, outcome.ApplyOnAcceptance(SetDescription(text)),
                outcome.FailOnRefusal());
}

// Sets the stored status to 0 once the server has accepted. The present status is not tested, so
// closing a closed domain posts the request again.
void OpTask::CloseDomain(const QString& domainCode, uint32_t operationId) {
    const QString code = domainCode.trimmed();
    const Operation operation = BeginOperation("CloseDomain", operationId, DomainCodeField(code));
    const DomainOutcome outcome{this, &OpTask::CloseDomainSuccess, &OpTask::CloseDomainFailed, operationId, code};
    if (!ReadDomainToChange(outcome, Notification::kCloseDomainEmptyDomainCode)) return;
    // Status 0 is what DeleteDomain later demands of a domain the server knows.
    PostRequest(operation, kDomainDisablePath, CodePayload(code), outcome.ApplyOnAcceptance(SetStatus(0)),
                outcome.FailOnRefusal());
}

// Sets the archived flag, which is kept apart from the status: archiving does not close a domain
// and does not make it ready for deletion.
void OpTask::ArchiveDomain(const QString& domainCode, uint32_t operationId) {
    const QString code = domainCode.trimmed();
    const Operation operation = BeginOperation("ArchiveDomain", operationId, DomainCodeField(code));
    const DomainOutcome outcome{this, &OpTask::ArchiveDomainSuccess, &OpTask::ArchiveDomainFailed, operationId, code};
    if (!ReadDomainToChange(outcome, Notification::kArchiveDomainEmptyDomainCode)) return;
    PostRequest(operation, kDomainArchivePath, CodePayload(code), outcome.ApplyOnAcceptance(SetArchived(1)),
                outcome.FailOnRefusal());
}

// The reverse of ArchiveDomain, through its own path and signals. As there, the present flag is
// not tested first.
void OpTask::UnarchiveDomain(const QString& domainCode, uint32_t operationId) {
    const QString code = domainCode.trimmed();
    const Operation operation = BeginOperation("UnarchiveDomain", operationId, DomainCodeField(code));
    const DomainOutcome outcome{this, &OpTask::UnarchiveDomainSuccess, &OpTask::UnarchiveDomainFailed, operationId,
                                code};
    if (!ReadDomainToChange(outcome, Notification::kUnarchiveDomainEmptyDomainCode)) return;
    PostRequest(operation, kDomainUnarchivePath, CodePayload(code), outcome.ApplyOnAcceptance(SetArchived(0)),
                outcome.FailOnRefusal());
}

// Takes one of three ways according to the stored row: local deletion alone, refusal, or a request
// followed by local deletion.
void OpTask::DeleteDomain(const QString& domainCode, uint32_t operationId) {
    const QString code = domainCode.trimmed();
    const Operation operation = BeginOperation("DeleteDomain", operationId, DomainCodeField(code));
    const DomainOutcome outcome{this, &OpTask::DeleteDomainSuccess, &OpTask::DeleteDomainFailed, operationId, code};
    const std::optional<db::Domain> row = ReadDomainToChange(outcome, Notification::kDeleteDomainEmptyDomainCode);
    if (!row) return;
    // A domain whose creation failed is unknown to the server.
    if (row->sync_status == kCreationFailed) {
        outcome.Apply(DeleteDomainLocally);
        return;
    }
    // The domain must be closed first. This reads the stored status, so a close that the server
    // has not yet accepted does not count.
    if (row->status != 0) {
        outcome.Fail(Error(Notification::kDeleteDomainInvalidStatus));
        return;
    }
    // The local records go only after the server has accepted, so a refused deletion leaves them
    // in place.
    PostRequest(operation, kDomainDeletePath, CodePayload(code), outcome.ApplyOnAcceptance(DeleteDomainLocally),
                outcome.FailOnRefusal());
}

}  // namespace cdrc
