#pragma once

#include "cdrc/ActiveNotify.h"
#include "cdrc/Context.h"
#include "cdrc/Logger.h"
#include "cdrc/Notification.h"
#include "ops/Platform.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

class UserConfigInterface;

namespace cdrc {

namespace db {
class Database;
class DomainDb;
}  // namespace db

class CoreDaemon;
class ExecutionEngine;
class ImportJobs;
class UserConfig;
struct ArgvWhitelistSpec;
struct DomainInfo;
struct InstanceInfo;

// The per-user operation executor. Lives on the engine thread: every method,
// reply handler, timer function and signal runs there. Each operation takes
// an operation id last (AddInstanceApplyToInstance: before its apply type)
// and answers it with exactly one success or failure signal carrying the id
// first. The operations of one family live in a source file of their own,
// in the folder of their role (domain/OpTaskMessage.cpp,
// instance/OpTaskInstanceStart.cpp, audit/OpTaskAudit.cpp, ...), and are
// built from the steps below (BeginOperation, PostRequest).
class OpTask : public ActiveNotify {
    Q_OBJECT

public:
    static constexpr int kReclaimIntervalMs = 30000;

    // Keeps the engine (used for the reclaim timer only) and the domain
    // database (may be null: Initialize then opens one of its own); copies
    // the context and the platform the operations run on (production's
    // without one). Opens and starts nothing.
    OpTask(ExecutionEngine* engine, const Context& context, db::DomainDb* domainDb, QObject* parent = nullptr);
    OpTask(ExecutionEngine* engine, const Context& context, db::DomainDb* domainDb, Platform platform,
           QObject* parent = nullptr);
    // Does not run Shutdown; children (sync driver, own database, requests
    // in flight) go with the object.
    ~OpTask() override;

    // Opens the domain database when none was given, creates the settings
    // object and the sync driver, runs one reclaim pass and starts the reclaim
    // timer. A failure is reported once as 71 through ErrorOccurred.
    void Initialize();
    // Answered by DataSynced(operationId): at once without a sync driver,
    // otherwise at the end of the on-demand pass, in arrival order.
    void SyncData(uint32_t operationId);
    // Releases everything Initialize started; queued sync ids get no answer;
    // running file imports are cancelled and answered with their failure.
    // Safe to call in any state and more than once.
    void Shutdown();
    // One pass over the instance volumes waiting to be reclaimed.
    void RetryPendingVolumeReclaims();

    // Security domains.
    void CreateDomain(const DomainInfo& domain, uint32_t operationId);
    void UpdateDomainDesc(const QString& domainCode, const QString& description, uint32_t operationId);
    void CloseDomain(const QString& domainCode, uint32_t operationId);
    void ArchiveDomain(const QString& domainCode, uint32_t operationId);
    void UnarchiveDomain(const QString& domainCode, uint32_t operationId);
    void DeleteDomain(const QString& domainCode, uint32_t operationId);
    void AddUserToDomain(const QString& domainCode, const QString& userId, uint32_t operationId);
    void RemoveUserFromDomain(const QString& domainCode, const QString& userId, uint32_t operationId);

    // Security domain instances.
    void CreateInstance(const InstanceInfo& instance, const QString& programPath, long long expireDate,
                        uint32_t operationId);
    void CreateInstance(const InstanceInfo& instance, const QString& programPath, long long expireDate,
                        const ArgvWhitelistSpec& argvSpec, uint32_t operationId);
    void StartInstance(const QString& instanceCode, uint32_t operationId);
    void RecoverInstance(const QString& instanceCode, uint32_t operationId);
    void FinishRecoverInstance(const QString& instanceCode, const QString& seed, const QString& encryptedDomainPriKey,
                               bool storeKey, uint32_t operationId);
    void DeleteInstance(const QString& instanceCode, uint32_t operationId);
    void AddWhitelistToInstance(const QString& instanceCode, const QString& filePath, long long expireDate,
                                uint32_t operationId);
    void AddWhitelistToInstance(const QString& instanceCode, const QString& filePath, long long expireDate,
                                const ArgvWhitelistSpec& argvSpec, const QString& reason, uint32_t operationId);
    void ExportFileFromInstance(const QString& instanceCode, const QString& filePath, uint32_t operationId);
    void AddInstanceApplyToInstance(const QString& instanceCode, const QString& filePath, uint32_t operationId,
                                    int applyType);
    void RemoveWhitelistFromInstance(const QString& instanceCode, const QString& fileCode, uint32_t operationId);
    void ImportFileToInstance(const QString& instanceCode, const QString& filePath, uint32_t operationId);

    // Audits.
    void AuditRequest(const QString& auditCode, const QString& fileCode, bool approve, const QString& reason,
                      uint32_t operationId);
    void AuditInstanceRequest(const QString& instanceCode, bool approve, uint32_t operationId);

    // Messages.
    void ReadMessage(const QString& messageCode, uint32_t operationId);
    void ReadAllMessages(uint32_t operationId);
    void DeleteMessage(const QString& messageCode, uint32_t operationId);

    // What the operations run on.
    const Context& UserContext() const { return context_; }
    // The token source of every request; null before a successful Initialize
    // and after Shutdown.
    UserConfigInterface* Settings() const;
    db::DomainDb* DomainDatabase() const { return domainDb_; }
    // The open domain database, or null.
    db::Database* Database() const;
    // Disk provisioner, kernel guard, clock and the other outside pieces.
    const Platform& HostPlatform() const { return platform_; }

    // Interval of the reclaim timer for the next Initialize (tests shorten it).
    void SetReclaimIntervalMs(int intervalMs) { reclaimIntervalMs_ = intervalMs; }
    // Reclaim passes run so far, by Initialize and by the timer.
    uint64_t ReclaimPassCount() const { return reclaimPassCount_; }

signals:
    void DataSynced(uint32_t operation_id);
    void DomainCreated(uint32_t operation_id, QString domain_code);
    void DomainCreateFailed(uint32_t operation_id, Notification notification);
    void DomainUpdated(uint32_t operation_id, QString domain_code);
    void DomainUpdateFailed(uint32_t operation_id, QString domain_code, Notification notification);
    void CloseDomainSuccess(uint32_t operation_id, QString domain_code);
    void CloseDomainFailed(uint32_t operation_id, QString domain_code, Notification notification);
    void ArchiveDomainSuccess(uint32_t operation_id, QString domain_code);
    void ArchiveDomainFailed(uint32_t operation_id, QString domain_code, Notification notification);
    void UnarchiveDomainSuccess(uint32_t operation_id, QString domain_code);
    void UnarchiveDomainFailed(uint32_t operation_id, QString domain_code, Notification notification);
    void DeleteDomainSuccess(uint32_t operation_id, QString domain_code);
    void DeleteDomainFailed(uint32_t operation_id, QString domain_code, Notification notification);
    void AddUserToDomainSuccess(uint32_t operation_id, QString domain_code, QString user_id);
    void AddUserToDomainFailed(uint32_t operation_id, QString domain_code, QString user_id, Notification notification);
    void RemoveUserFromDomainSuccess(uint32_t operation_id, QString domain_code, QString user_id);
    void RemoveUserFromDomainFailed(uint32_t operation_id, QString domain_code, QString user_id,
                                    Notification notification);
    void InstanceCreated(uint32_t operation_id, QString instance_code);
    void InstanceCreateFailed(uint32_t operation_id, QString instance_code, Notification notification);
    void InstanceStarted(uint32_t operation_id, QString instance_code);
    void InstanceStartFailed(uint32_t operation_id, QString instance_code, Notification notification);
    void InstanceRecovered(uint32_t operation_id, QString instance_code, int sarnix_domain_id);
    void InstanceRecoverFailed(uint32_t operation_id, QString instance_code, Notification notification);
    void InstanceDeleted(uint32_t operation_id, QString instance_code);
    void InstanceDeleteFailed(uint32_t operation_id, QString instance_code, Notification notification);
    void AddWhitelistToInstanceSuccess(uint32_t operation_id, QString instance_code, QString file_path);
    void AddWhitelistToInstanceFailed(uint32_t operation_id, QString instance_code, QString file_path,
                                      Notification notification);
    void RemoveWhitelistFromInstanceSuccess(uint32_t operation_id, QString instance_code, QString file_code);
    void RemoveWhitelistFromInstanceFailed(uint32_t operation_id, QString instance_code, QString file_code,
                                           Notification notification);
    void ImportFileToInstanceSuccess(uint32_t operation_id, QString instance_code, QString file_path);
    void ImportFileToInstanceFailed(uint32_t operation_id, QString instance_code, QString file_path,
                                    Notification notification);
    void ImportFileToInstanceProgress(uint32_t operation_id, QString instance_code, QString file_path,
                                      uint64_t processed_bytes, uint64_t total_bytes);
    void ExportFileFromInstanceSuccess(uint32_t operation_id, QString instance_code, QString file_path);
    void ExportFileFromInstanceFailed(uint32_t operation_id, QString instance_code, QString file_path,
                                      Notification notification);
    void AuditRequestSuccess(uint32_t operation_id, QString audit_code, QString file_code);
    void AuditRequestFailed(uint32_t operation_id, QString audit_code, QString file_code, Notification notification);
    void AuditInstanceRequestSuccess(uint32_t operation_id, QString instance_code);
    void AuditInstanceRequestFailed(uint32_t operation_id, QString instance_code, Notification notification);
    void MessageRead(uint32_t operation_id, QString message_code);
    void MessageReadFailed(uint32_t operation_id, QString message_code, Notification notification);
    void AllMessagesRead(uint32_t operation_id);
    void AllMessagesReadFailed(uint32_t operation_id, Notification notification);
    void MessageDeleted(uint32_t operation_id, QString message_code);
    void MessageDeleteFailed(uint32_t operation_id, QString message_code, Notification notification);

private:
    // One operation in progress: its name as logged, its id and its key
    // fields (snake_case names, trimmed values), which the submitted record
    // and every failure record carry.
    struct Operation {
        const char* name = "";
        uint32_t id = 0;
        detail::LogFields keyFields;
    };
    using ReplyHandler = std::function<void(const QJsonObject& root)>;
    using FailureHandler = std::function<void(const Notification& notification)>;

    // Writes the INFO record "operation submitted" (operation, operation_id,
    // then the key fields) and returns the operation for the later steps.
    static Operation BeginOperation(const char* name, uint32_t operationId, detail::LogFields keyFields = {});

    // Posts one request of the operation to `endpoint` with the context's
    // server URL and the settings object as token source. The reply's root
    // object goes to `onReply`; a failed request is written once as
    // "operation failure" and its notification goes to `onFailure`.
    // Without a settings object (before Initialize, after Shutdown) nothing
    // is sent and `onFailure` receives 71 at once, likewise logged.
    void PostRequest(const Operation& operation, const QString& endpoint, const QJsonObject& payload,
                     ReplyHandler onReply, FailureHandler onFailure);

    // Audit decisions (OpTaskAudit.cpp): the checked input of one decision,
    // the two paths after the common checks, and the instance decision
    // request once its body is known.
    struct AuditInput;
    void DecideWhitelistApply(const AuditInput& input, const QJsonArray& files);
    void DecideSingleFile(const AuditInput& input, const QJsonArray& files);
    void SendInstanceDecision(const Operation& request, const QString& instanceCode, bool approve,
                              const QString& forwardedKey);

    // The one-file apply behind AddInstanceApplyToInstance and the export
    // (OpTaskInstanceApply.cpp); codes and path already trimmed. A non-empty
    // `realPath` is the file's checked real path: the file is read there,
    // without following links, and recorded under it.
    void SubmitSingleFileApply(const QString& instanceCode, const QString& filePath, const QString& realPath,
                               uint32_t operationId, int applyType);

    void HandleSyncFinished();
    void RunReclaimPass();
    void StartReclaimTimer();

    // Entry of the reclaim back-off table: failed or deferred attempts and
    // the time (ms since the Unix epoch) before which the volume is not tried.
    struct ReclaimBackoff {
        int32_t attempt = 0;
        int64_t next_retry_ms = 0;
    };

    ExecutionEngine* engine_;
    Platform platform_;
    CoreDaemon* daemon_ = nullptr;
    QList<uint32_t> queuedSyncIds_;
    std::unique_ptr<UserConfig> settings_;
    Context context_;
    db::DomainDb* domainDb_;
    bool ownsDomainDb_ = false;
    uint32_t reclaimTimerId_ = 0;
    std::map<std::string, ReclaimBackoff> reclaimBackoff_;
    int reclaimIntervalMs_ = kReclaimIntervalMs;
    uint64_t reclaimPassCount_ = 0;

    // File imports into instances (OpTaskInstanceImport.cpp): what each
    // running import holds (key-service client, job manager and thread),
    // made with the first import. Shutdown cancels and answers them.
    ImportJobs* Imports();
    ImportJobs* importJobs_ = nullptr;
};

}  // namespace cdrc
