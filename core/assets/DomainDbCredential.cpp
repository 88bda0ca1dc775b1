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

    if (metaPath.isEmpty()) {
        if (!exists) {
            LogError(QStringLiteral("meta_db_path empty and domain db not found"));
            return fail(Notification(Notification::kDomainDbKeyMetaDbPathRequired, Notification::kError));
        }
        if (!IsEncryptedDatabaseFile(dbPath)) {
            LogInfo(QStringLiteral("meta_db_path empty and domain db is plaintext, using unencrypted"));
            return true;
        }
        LogError(QStringLiteral("meta_db_path empty but domain db is encrypted, refusing to continue"));
        return fail(Notification(Notification::kDomainDbKeyMissingForEncryptedDb, Notification::kError,
                                 {{QStringLiteral("path"), dbPath}}));
    }

    const Notification metaAccessFailed(Notification::kDomainDbKeyMetaDbAccessFailed, Notification::kError,
                                        {{QStringLiteral("path"), metaPath}});
    // Opened on this thread for this call only; the file is never keyed.
    db::Database meta(metaPath);
    if (!db::CreateMetaDbSchema(meta)) {
        LogError(QStringLiteral("failed to create/open meta db schema"), {{QStringLiteral("path"), metaPath}});
        return fail(metaAccessFailed);
    }

    const QString rowKey = WrappedDomainKeyRowKey(context_.server_url, context_.user_id, dbPath);
    LogInfo(QStringLiteral("meta key resolved"), {{QStringLiteral("meta_key"), rowKey}});
    const std::string rowKeyUtf8 = rowKey.toUtf8().toStdString();
    const auto rows = meta.getAllObjects<db::Meta>(db::kMetaTable, db::Col("cdrc_key") == db::Value::Text(rowKeyUtf8));
    if (!rows.has_value()) {
        LogError(QStringLiteral("failed to read wrapped key from meta db"), {{QStringLiteral("path"), metaPath}});
        return fail(metaAccessFailed);
    }
    const bool hasWrappedKey = !rows->empty();
    LogInfo(QStringLiteral("wrapped key lookup"), {{QStringLiteral("has_wrapped_key"), hasWrappedKey},
                                                   {QStringLiteral("domain_db_exists"), exists}});

    if (!hasWrappedKey && exists) {
        if (IsEncryptedDatabaseFile(dbPath)) {
            LogError(QStringLiteral("wrapped key missing while domain db is encrypted, refusing to open unencrypted"));
            return fail(Notification(Notification::kDomainDbKeyMissingForEncryptedDb, Notification::kError,
                                     {{QStringLiteral("path"), dbPath}}));
        }
        LogInfo(QStringLiteral("no wrapped key and domain db is plaintext, using unencrypted"));
        return true;
    }

    const bool generate = !hasWrappedKey;
    const QString serviceUrl = ResolveOpenBaoServiceUrl();
    const QString jwt = ResolveOpenBaoJwt(context_.access_token);
    LogInfo(QStringLiteral("requesting data key from openbao"),
            {{QStringLiteral("openbao_url"), serviceUrl},
             {QStringLiteral("mode"), generate ? QStringLiteral("generate") : QStringLiteral("decrypt")}});

    auto client = std::make_unique<OpenBaoClient>(serviceUrl);
    QString plainKey;
    QString wrappedKey;
    Notification failure;
    bool done = false;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    const QMetaObject::Connection connections[] = {
        connect(client.get(), &OpenBaoClient::DataKeyGenerated, client.get(),
                [&](const QString& plain, const QString& wrapped) {
                    plainKey = plain;
                    wrappedKey = wrapped;
                },
                Qt::DirectConnection),
        connect(client.get(), &OpenBaoClient::DataKeyDecrypted, client.get(),
                [&](const QString& plain) { plainKey = plain; }, Qt::DirectConnection),
        connect(client.get(), &OpenBaoClient::Failed, client.get(),
                [&](const Notification& notification) { failure = notification; }, Qt::DirectConnection),
        connect(client.get(), &OpenBaoClient::Finished, client.get(),
                [&] {
                    done = true;
                    loop.quit();
                },
                Qt::DirectConnection),
        connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit, Qt::DirectConnection),
    };

    if (generate) {
        client->GenerateDataKey(jwt);
    } else {
        client->DecryptDataKey(jwt, QString::fromUtf8(QByteArray::fromStdString(ToString(rows->front().cdrc_value))));
    }
    timer.start(keyServiceTimeoutMs_);
    bool interrupted = false;
    if (!done) {
        // User input keeps flowing meanwhile; a Shutdown or deletion asked
        // for now ends the wait and is carried out once it has returned.
        const NestedWait wait(this, &loop);
        loop.exec(QEventLoop::AllEvents);
        interrupted = wait.Interrupted();
    }
    timer.stop();
    for (const QMetaObject::Connection& c : connections) disconnect(c);
    client.reset();

    if (interrupted) {
        LogInfo(QStringLiteral("domain db credential resolve cancelled by shutdown"));
        return false;
    }
    if (!done) {
        LogError(QStringLiteral("openbao request timed out"), {{QStringLiteral("timeout_ms"), keyServiceTimeoutMs_}});
        return fail(Notification(Notification::kDomainDbKeyOpenBaoTimeout, Notification::kError));
    }
    if (failure.code != Notification::kEmptyNotification) {
        LogError(QStringLiteral("openbao request failed"));
        LogNotification(QStringLiteral("openbao error"), failure);
        return fail(failure);
    }
    if (plainKey.isEmpty()) {
        LogError(QStringLiteral("openbao returned empty plaintext, base64 decode failed"));
        return fail(Notification(Notification::kDomainDbKeyBase64DecodeFailed, Notification::kError));
    }
    if (QByteArray::fromBase64(plainKey.toLatin1()).isEmpty()) {
        LogError(QStringLiteral("base64 decode returned empty result"));
        return fail(Notification(Notification::kDomainDbKeyBase64DecodeFailed, Notification::kError));
    }

    if (generate) {
        LogInfo(QStringLiteral("saving new wrapped key to meta db"));
        db::Meta row;
        row.cdrc_key = rowKeyUtf8;
        row.cdrc_value = ToBlob(wrappedKey.toUtf8().toStdString());
        if (!meta.insertOrReplaceObject(db::kMetaTable, row)) {
            LogError(QStringLiteral("failed to save wrapped key to meta db"), {{QStringLiteral("path"), metaPath}});
            return fail(metaAccessFailed);
        }
    }

    context_.credential = plainKey;
    LogInfo(QStringLiteral("domain db credential resolved successfully"));
    return true;
}

}  // namespace cdrc
