// File import into an instance's disk. A plain file is copied into the disk
// root; a sealed file (".sealed") is unsealed there with the domain's private
// key, unwrapped from the copy forwarded to the user or by the key service.
// Every import runs as a job of its own manager and thread and ends in
// exactly one success or failure; its target name is reserved when chosen,
// and whatever a failed or cancelled import reserved or wrote is removed.

#include "ops/OpTask.h"

#include "cdrc/PrivateFolders.h"
#include "cdrc/ServiceEndpoints.h"
#include "crypto/CryptoManager.h"
#include "crypto/FileCopyManager.h"
#include "crypto/KeyForwarding.h"
#include "crypto/KeyHelpers.h"
#include "crypto/OpenBaoClient.h"
#include "crypto/ProviderBytes.h"
#include "db/DomainRecords.h"
#include "db/UserConfigInterface.h"
#include "ops/ImportJobs.h"
#include "ops/domain/DomainKeyText.h"
#include "ops/domain/InstanceAuditRows.h"
#include "ops/formats/InstanceJson.h"
#include "ops/instance/ImportTargetPath.h"
#include "runtime/Log.h"
#include "storage/StorageFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>
#include <optional>

namespace cdrc {

namespace {

// What every handler of one import needs.
struct ImportContext {
    OpTask* task = nullptr;
    ImportJobs* jobs = nullptr;
    QString instanceCode;  // trimmed
    QString sourcePath;    // trimmed
    ReservedTarget target;
    bool sealed = false;
    uint32_t operationId = 0;
};

Notification Error(Notification::NotificationCode code, std::initializer_list<Notification::Param> params = {}) {
    return Notification(code, Notification::kError, params);
}

// The failure of a job that was cancelled before its end, in the job's own
// terms.
Notification CancelledJob(const ImportContext& import) {
    return Error(import.sealed ? Notification::kCryptoDecryptException : Notification::kFileCopyException,
                 {{QStringLiteral("path"), import.sourcePath}, {QStringLiteral("reason"), QStringLiteral("canceled")}});
}

// Removes what the import reserved, while it is still the empty file made
// for it (a job's partial output is its own temporary, which the job
// removes), then answers with the failure; a job's failure is also written
// to the log.
void AnswerFailed(const ImportContext& import, const Notification& notification, bool logged) {
    if (import.target.file) import.target.file->remove();
    if (logged) {
        LogOperationFailure(
            "ImportFileToInstance", import.operationId, notification,
            {{QStringLiteral("instance_code"), import.instanceCode}, {QStringLiteral("file_path"), import.sourcePath}});
    }
    emit import.task->ImportFileToInstanceFailed(import.operationId, import.instanceCode, import.sourcePath,
                                                 notification);
}

// Hands the job's manager to the executor's import set, relays its progress
// and turns its end into the import's one answer. A failed job reports its
// notification and then ends with Finish too; `answered` keeps the two
// answers exclusive.
template <typename Manager>
Manager* TrackImportJob(const ImportContext& import) {
    auto owned = std::make_unique<Manager>();
    Manager* manager = owned.get();
    auto answered = std::make_shared<bool>(false);
    auto answerFailed = [import, answered](const Notification& notification) {
        if (*answered) return;
        *answered = true;
        AnswerFailed(import, notification, true);
    };
    OpTask* task = import.task;
    QObject::connect(manager, &FileJobManager::Progress, task, [import](uint32_t, uint64_t processed, uint64_t total) {
        emit import.task->ImportFileToInstanceProgress(import.operationId, import.instanceCode, import.sourcePath,
                                                       processed, total);
    });
    QObject::connect(manager, &FileJobManager::Finish, task, [import, answered, manager] {
        if (!*answered) {
            *answered = true;
            // The job's output has taken the reserved name.
            if (import.target.file) import.target.file->forget();
            emit import.task->ImportFileToInstanceSuccess(import.operationId, import.instanceCode, import.sourcePath);
        }
        import.jobs->Release(manager);
    });
    QObject::connect(manager, &FileJobManager::Canceled, task, [import, answerFailed, manager] {
        answerFailed(CancelledJob(import));
        import.jobs->Release(manager);
    });
    QObject::connect(manager, &FileJobManager::Message, task,
                     [answerFailed](uint32_t, const Notification& notification) { answerFailed(notification); });
    import.jobs->Add(std::move(owned), [import, answerFailed] { answerFailed(CancelledJob(import));
});
return manager;
}  // namespace

void StartCopyImport(const ImportContext& import) {
    // The handle is dropped unstarted, which starts the job.
    TrackImportJob<FileCopyManager>(import)->CopyFile(import.sourcePath, import.target.path);
}

void StartSealedImport(const ImportContext& import, const QString& privateKeyHex) {
    TrackImportJob<CryptoManager>(import)->DecryptFile(import.sourcePath, import.target.path, privateKeyHex);
}

}  // namespace cdrc

ImportJobs* OpTask::Imports() {
    if (importJobs_ == nullptr) importJobs_ = new ImportJobs(this);
    return importJobs_;
}

void OpTask::ImportFileToInstance(const QString& instanceCode, const QString& filePath, uint32_t operationId) {
    const QString code = instanceCode.trimmed();
    const QString source = filePath.trimmed();
    BeginOperation("ImportFileToInstance", operationId,
                   {{QStringLiteral("instance_code"), code}, {QStringLiteral("file_path"), source}});
    auto fail = [this, operationId, code, source](const Notification& n) {
        emit ImportFileToInstanceFailed(operationId, code, source, n);
    };
    if (code.isEmpty()) {
        fail(Error(Notification::kImportFileEmptyInstanceCode));
        return;
    }
    if (source.isEmpty()) {
        fail(Error(Notification::kImportFileEmptyFilePath));
        return;
    }
    Notification error;
    const std::optional<db::Instance> instance = ReadInstanceByCode(Database(), code, &error);
    if (!instance) {
        fail(error);
        return;
    }
    if (!QFileInfo(source).isFile()) {
        fail(Error(Notification::kImportFileInvalidFile, {{QStringLiteral("path"), source}}));
        return;
    }
    const QString partition = QString::fromStdString(instance->disk_partition).trimmed();
    if (partition.isEmpty()) {
        fail(Error(Notification::kImportFileEmptyDiskPartition));
        return;
    }
    std::string root;
    if (!platform_.ResolveDiskRootDir(partition.toStdString(), &root, &error)) {
        fail(error);
        return;
    }
    const QString rootDir = QString::fromStdString(root);
    // A root that cannot be made shows up as the job's failure to write. The
    // folders it makes are the user's alone, as the imported files are.
    detail::MakePrivatePath(rootDir);

    const ImportTargetName name = ImportTargetNameFor(source);
    const ImportContext import{
        this,        Imports(),  code, source, ReserveUniqueTargetPath(rootDir + QLatin1Char('/') + name.name),
        name.sealed, operationId};
    if (!import.sealed) {
        StartCopyImport(import);
        return;
    }

    // The domain key: the copy forwarded to this user takes precedence over
    // the stored one, which only the key service can unwrap.
    const std::optional<db::Domain> domain =
        db::ReadDomainByCode(Database(), QString::fromStdString(instance->domain_code).trimmed());
    if (!domain) {
        AnswerFailed(import, Error(Notification::kImportFileMissingDomain), false);
        return;
    }
    const QString forwarded = instance_apply::ParseForwardedSkey(QString::fromStdString(instance->extra));
    if (!forwarded.isEmpty()) {
        const QString seed = DomainKeySeedAuthUserId(context_.user_id, *domain);
        if (seed.isEmpty()) {
            AnswerFailed(import, Error(Notification::kImportFileMissingDomain), false);
            return;
        }
        QByteArray keyBytes;
        QString keyHex;
        QString reason;
        const bool unwrapped = crypto::DecryptBytesForAuthUserId(forwarded, seed, &keyBytes, &reason) &&
                               crypto::EncodeHexBytes(keyBytes, &keyHex, &reason);
        crypto::detail::WipeBytes(keyBytes);
        if (!unwrapped) {
            AnswerFailed(import, Error(Notification::kImportFileResolveKeyFailed, {{QStringLiteral("reason"), reason}}),
                         false);
            return;
        }
        // The job keeps a copy of its own; this one is done with.
        StartSealedImport(import, keyHex);
        crypto::WipeText(keyHex);
        return;
    }
    const QString stored = QString::fromStdString(domain->private_key).trimmed();
    if (stored.isEmpty()) {
        AnswerFailed(import, Error(Notification::kImportFileEmptyPrivateKey), false);
        return;
    }
    if (!LooksLikeOpenBaoCiphertext(stored)) {
        AnswerFailed(
            import,
            Error(Notification::kImportFileResolveKeyFailed,
                  {{QStringLiteral("reason"), QStringLiteral("stored domain key is not an OpenBao ciphertext")}}),
            false);
        return;
    }
    UserConfigInterface* settings = Settings();
    const QString accessToken = settings != nullptr ? settings->GetUserAccessToken() : context_.access_token;
    auto owned = std::make_unique<OpenBaoClient>(ResolveOpenBaoServiceUrl());
    OpenBaoClient* client = owned.get();
    // The client overwrites the unwrapped key once this has handed it on.
    connect(client, &OpenBaoClient::DecryptTextFinished, this,
            [import](const QString& privateKeyHex) { StartSealedImport(import, privateKeyHex); });
    connect(client, &OpenBaoClient::Failed, this,
            [import](const Notification& notification) { AnswerFailed(import, notification, false); });
    connect(client, &OpenBaoClient::Finished, this, [import, client] { import.jobs->Release(client); });
    import.jobs->Add(std::move(owned), [import] { AnswerFailed(import, CancelledJob(import), true);
});
client->DecryptText(ResolveOpenBaoJwt(accessToken), stored);
}

}  // namespace cdrc
