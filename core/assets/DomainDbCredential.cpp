// The domain-database key: the key service issues a data key, its wrapped
// form is kept in the meta database and unwrapped again at every start; the
// plain key is never stored and never logged.
#include "assets/DomainDbCredential.h"

#include "assets/UserAssetsImpl.h"
#include "cdrc/ByteHelpers.h"
#include "cdrc/ServiceEndpoints.h"
#include "crypto/OpenBaoClient.h"
#include "db/Database.h"
#include "db/Records.h"
#include "db/Schema.h"
#include "runtime/Log.h"

#include <QByteArray>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <memory>
#include <optional>
#include <string>

namespace cdrc {

bool IsEncryptedDatabaseFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return true;
    const QByteArray head = file.read(16);
    if (head.size() < 16) return !head.isEmpty();
    return head != QByteArray("SQLite format 3", 16);
}

QString WrappedDomainKeyRowKey(const QString& serverUrl, const QString& userId, const QString& domainDbPath) {
    return QStringLiteral("domain_db_key_ciphertext:%1:%2:%3").arg(serverUrl, userId, domainDbPath);
}

namespace {

// Without a meta database there is no wrapped key: a plain database (or
// none yet) opens without one; an encrypted one cannot be opened.
bool OpenWithoutMetaDb(const QString& dbPath, bool exists, Notification* failure) {
    if (!exists) {
        LogError(QStringLiteral("meta_db_path empty and domain db not found"));
        *failure = Notification(Notification::kDomainDbKeyMetaDbPathRequired, Notification::kError);
        return false;
    }
    if (!IsEncryptedDatabaseFile(dbPath)) {
        LogInfo(QStringLiteral("meta_db_path empty and domain db is plaintext, using unencrypted"));
        return true;
    }
    LogError(QStringLiteral("meta_db_path empty but domain db is encrypted, refusing to continue"));
    *failure = Notification(Notification::kDomainDbKeyMissingForEncryptedDb, Notification::kError,
                            {{QStringLiteral("path"), dbPath}});
    return false;
}

// No wrapped key is stored for a database that exists: a plain one opens
// without a key, an encrypted one is refused rather than replaced.
bool OpenExistingWithoutWrappedKey(const QString& dbPath, Notification* failure) {
    if (IsEncryptedDatabaseFile(dbPath)) {
        LogError(QStringLiteral("wrapped key missing while domain db is encrypted, refusing to open unencrypted"));
        *failure = Notification(Notification::kDomainDbKeyMissingForEncryptedDb, Notification::kError,
                                {{QStringLiteral("path"), dbPath}});
        return false;
    }
    LogInfo(QStringLiteral("no wrapped key and domain db is plaintext, using unencrypted"));
    return true;
}

// Completes the meta database's schema and reads the wrapped key stored under
// `rowKey` (nothing when there is none); false, logged, when the meta
// database cannot be used.
bool ReadWrappedDomainKey(db::Database& meta, const QString& metaPath, const QString& rowKey,
                          std::optional<QString>* wrappedKey) {
    if (!db::CreateMetaDbSchema(meta)) {
        LogError(QStringLiteral("failed to create/open meta db schema"), {{QStringLiteral("path"), metaPath}});
        return false;
    }
    LogInfo(QStringLiteral("meta key resolved"), {{QStringLiteral("meta_key"), rowKey}});
    const std::string rowKeyUtf8 = rowKey.toUtf8().toStdString();
    const auto rows = meta.getAllObjects<db::Meta>(db::kMetaTable, db::Col("cdrc_key") == db::Value::Text(rowKeyUtf8));
    if (!rows.has_value()) {
        LogError(QStringLiteral("failed to read wrapped key from meta db"), {{QStringLiteral("path"), metaPath}});
        return false;
    }
    wrappedKey->reset();
    if (!rows->empty()) {
        *wrappedKey = QString::fromUtf8(QByteArray::fromStdString(ToString(rows->front().cdrc_value)));
    }
    return true;
}

// What the key service answered for the data key.
struct DataKeyAnswer {
    bool done = false;             // Finished arrived within the time limit
    bool interrupted = false;      // a Shutdown or deletion ended the wait
    crypto::SecretBytes plainKey;  // the data key's Base64 text
    QString wrappedKey;            // of a newly generated key
    Notification failure;          // Failed, when it came
};

// Has the key service generate a data key (no `wrappedKey`) or unwrap the
// stored one, waiting for its answer in a nested event loop of `owner` for
// at most `timeoutMs`.
DataKeyAnswer AskKeyServiceForDataKey(UserAssetsImpl* owner, const QString& accessToken,
                                      const std::optional<QString>& wrappedKey, int timeoutMs) {
    const bool generate = !wrappedKey.has_value();
    const QString serviceUrl = ResolveOpenBaoServiceUrl();
    const QString jwt = ResolveOpenBaoJwt(accessToken);
    LogInfo(QStringLiteral("requesting data key from openbao"),
            {{QStringLiteral("openbao_url"), serviceUrl},
             {QStringLiteral("mode"), generate ? QStringLiteral("generate") : QStringLiteral("decrypt")}});

    auto client = std::make_unique<OpenBaoClient>(serviceUrl);
    DataKeyAnswer answer;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    const QMetaObject::Connection connections[] = {
        QObject::connect(
            client.get(), &OpenBaoClient::DataKeyGenerated, client.get(),
            [&](const QString& plain, const QString& wrapped) {
                answer.plainKey = crypto::Utf8Of(plain);
                answer.wrappedKey = wrapped;
            },
            Qt::DirectConnection),
        QObject::connect(
            client.get(), &OpenBaoClient::DataKeyDecrypted, client.get(),
            [&](const QString& plain) { answer.plainKey = crypto::Utf8Of(plain); }, Qt::DirectConnection),
        QObject::connect(
            client.get(), &OpenBaoClient::Failed, client.get(),
            [&](const Notification& notification) { answer.failure = notification; }, Qt::DirectConnection),
        QObject::connect(
            client.get(), &OpenBaoClient::Finished, client.get(),
            [&] {
                answer.done = true;
                loop.quit();
            },
            Qt::DirectConnection),
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit, Qt::DirectConnection),
    };

    if (generate) {
        client->GenerateDataKey(jwt);
    } else {
        client->DecryptDataKey(jwt, *wrappedKey);
    }
    timer.start(timeoutMs);
    if (!answer.done) {
        // User input keeps flowing meanwhile; a Shutdown or deletion asked
        // for now ends the wait and is carried out once it has returned.
        const UserAssetsImpl::NestedWait wait(owner, &loop);
        loop.exec(QEventLoop::AllEvents);
        answer.interrupted = wait.Interrupted();
    }
    timer.stop();
    for (const QMetaObject::Connection& c : connections) QObject::disconnect(c);
    return answer;
}

// A finished answer that carries a usable key; otherwise the failure to
// report (a time-out, the key service's own, or a key that is no Base64).
bool CheckDataKeyAnswer(const DataKeyAnswer& answer, int timeoutMs, Notification* failure) {
    if (!answer.done) {
        LogError(QStringLiteral("openbao request timed out"), {{QStringLiteral("timeout_ms"), timeoutMs}});
        *failure = Notification(Notification::kDomainDbKeyOpenBaoTimeout, Notification::kError);
        return false;
    }
    if (answer.failure.code != Notification::kEmptyNotification) {
        LogError(QStringLiteral("openbao request failed"));
        LogNotification(QStringLiteral("openbao error"), answer.failure);
        *failure = answer.failure;
        return false;
    }
    if (answer.plainKey.empty()) {
        LogError(QStringLiteral("openbao returned empty plaintext, base64 decode failed"));
        *failure = Notification(Notification::kDomainDbKeyBase64DecodeFailed, Notification::kError);
        return false;
    }
    if (crypto::DecodeBase64Leniently(answer.plainKey).empty()) {
        LogError(QStringLiteral("base64 decode returned empty result"));
        *failure = Notification(Notification::kDomainDbKeyBase64DecodeFailed, Notification::kError);
        return false;
    }
    return true;
}

// Keeps a newly generated key's wrapped form under `rowKey`; false, logged,
// when the meta database refuses it.
bool StoreWrappedDomainKey(db::Database& meta, const QString& metaPath, const QString& rowKey,
                           const QString& wrappedKey) {
    LogInfo(QStringLiteral("saving new wrapped key to meta db"));
    db::Meta row;
    row.cdrc_key = rowKey.toUtf8().toStdString();
    row.cdrc_value = ToBlob(wrappedKey.toUtf8().toStdString());
    if (!meta.insertOrReplaceObject(db::kMetaTable, row)) {
        LogError(QStringLiteral("failed to save wrapped key to meta db"), {{QStringLiteral("path"), metaPath}});
        return false;
    }
    return true;
}

}  // namespace

bool UserAssetsImpl::ResolveDomainDbCredential() {
    LogInfo(QStringLiteral("resolve domain db credential"),
            {{QStringLiteral("domain_db_path"), context_.domain_db_path},
             {QStringLiteral("meta_db_path"), context_.meta_db_path},
             {QStringLiteral("has_credential"), !context_.credential.isNull()}});
    if (resolvingCredential_) {
        LogError(QStringLiteral("ResolveDomainDbCredential re-entered, abort"));
        return false;
    }
    resolvingCredential_ = true;
    struct ClearFlag {
        bool& flag;
        ~ClearFlag() { flag = false; }
    } clearFlag{resolvingCredential_};

    const auto fail = [this](const Notification& notification) {
        emit ErrorOccurred(notification);
        return false;
    };

    if (!context_.credential.isNull()) {
        LogInfo(QStringLiteral("credential already set, skip resolve"));
        return true;
    }

    const QString& dbPath = context_.domain_db_path;
    const QString& metaPath = context_.meta_db_path;
    const bool exists = QFileInfo::exists(dbPath);
    LogInfo(QStringLiteral("domain db exists check"), {{QStringLiteral("exists"), exists}});

    Notification failure;
    if (metaPath.isEmpty()) {
        return OpenWithoutMetaDb(dbPath, exists, &failure) || fail(failure);
    }

    const Notification metaAccessFailed(Notification::kDomainDbKeyMetaDbAccessFailed, Notification::kError,
                                        {{QStringLiteral("path"), metaPath}});
    // Opened on this thread for this call only; the file is never keyed.
    db::Database meta(metaPath);
    const QString rowKey = WrappedDomainKeyRowKey(context_.server_url, context_.user_id, dbPath);
    std::optional<QString> wrappedKey;
    if (!ReadWrappedDomainKey(meta, metaPath, rowKey, &wrappedKey)) {
        return fail(metaAccessFailed);
    }
    LogInfo(QStringLiteral("wrapped key lookup"), {{QStringLiteral("has_wrapped_key"), wrappedKey.has_value()},
                                                   {QStringLiteral("domain_db_exists"), exists}});
    if (!wrappedKey && exists) {
        return OpenExistingWithoutWrappedKey(dbPath, &failure) || fail(failure);
    }

    const DataKeyAnswer answer = AskKeyServiceForDataKey(this, context_.access_token, wrappedKey, keyServiceTimeoutMs_);
    if (answer.interrupted) {
        LogInfo(QStringLiteral("domain db credential resolve cancelled by shutdown"));
        return false;
    }
    if (!CheckDataKeyAnswer(answer, keyServiceTimeoutMs_, &failure)) {
        return fail(failure);
    }
    if (!wrappedKey && !StoreWrappedDomainKey(meta, metaPath, rowKey, answer.wrappedKey)) {
        return fail(metaAccessFailed);
    }

    // The context keeps the credential as text: its one copy outside the
    // buffer that received it.
    context_.credential = crypto::TextCopyOf(answer.plainKey);
    LogInfo(QStringLiteral("domain db credential resolved successfully"));
    return true;
}

}  // namespace cdrc
