#pragma once

#include "cdrc/ActiveNotify.h"
#include "cdrc/ArgvWhitelistSpec.h"
#include "cdrc/AuditInfo.h"
#include "cdrc/Context.h"
#include "cdrc/CurrentUserInfo.h"
#include "cdrc/DomainInfo.h"
#include "cdrc/EncryptRecordInfo.h"
#include "cdrc/Handle.h"
#include "cdrc/InstanceInfo.h"
#include "cdrc/MessageInfo.h"
#include "cdrc/Notification.h"
#include "cdrc/TransferRecordInfo.h"
#include "cdrc/UserInfo.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

class QEventLoop;

namespace cdrc {

namespace db {
class Database;
class DomainDb;
}  // namespace db

class CryptoManager;
class ExecutionEngine;
class OpTask;

// The state and lifecycle behind one UserAssets: the user's context, engine
// thread, operation executor, crypto manager and domain database. Lives on
// the thread that creates it (the owner thread); every method is called
// there. Declares the public object's signals in the same order.
class UserAssetsImpl : public ActiveNotify {
    Q_OBJECT

public:
    // How long the key resolution waits for the key service.
    static constexpr int kKeyServiceTimeoutMs = 30000;

    UserAssetsImpl(const QString& domainDbPath, const QString& credential, QObject* parent = nullptr);
    // Shutdown, then the crypto manager if one is left.
    ~UserAssetsImpl() override;

    void SetMetaDbPath(const QString& path) { context_.meta_db_path = path; }
    void SetCredential(const QString& credential) { context_.credential = credential; }
    void SetCurrentUser(const QString& userId, const QString& userName, const QString& serverUrl,
                        const QString& accessToken, const QString& refreshToken);
    CurrentUserInfo GetCurrentUser() const;
    const Context& UserContext() const { return context_; }

    void Initialize();
    void Shutdown();
    db::DomainDb* DomainDb() const { return domainDb_; }
    ExecutionEngine* Engine() const { return engine_; }
    OpTask* Executor() const { return opTask_.load(); }
    CryptoManager* Crypto() const { return cryptoManager_; }

    // Settles the domain-database key before the database is opened: true
    // when the context's credential holds the key, or when the database is
    // to be opened without one; false (reported) otherwise.
    bool ResolveDomainDbCredential();

    // Called by the public object's destructor. Deletes this object, or, when
    // one of its methods waits in a nested event loop further up the stack,
    // shuts down and deletes it as soon as that wait has returned.
    void Dispose();
    // Whether a method waits in a nested event loop right now.
    bool IsWaiting() const { return waitDepth_ > 0; }

    // Queries of the local domain database: each reads afresh; a database
    // that is not open or cannot be read gives an empty result.
    QList<DomainInfo> ListDomains() const;
    // Waits for the creator's look-up on the sign-on server in a nested event
    // loop (at most kUserLookupTimeoutMs); a Shutdown or deletion asked for
    // meanwhile is carried out when it returns.
    std::optional<DomainInfo> DetailDomainInfo(const QString& domainCode);
    std::optional<UserInfo> DetailVisibleUserInfo(const QString& authUserId) const;

    // Security domains: texts trimmed; CreateDomain gives the record a
    // temporary code and fills an empty creator with the signed-in user.
    Handle CreateDomain(const DomainInfo& domain);
    Handle UpdateDomainDesc(const QString& domainCode, const QString& description);
    Handle CloseDomain(const QString& domainCode);
    Handle ArchiveDomain(const QString& domainCode);
    Handle UnarchiveDomain(const QString& domainCode);
    Handle DeleteDomain(const QString& domainCode);
    Handle AddUserToDomain(const QString& domainCode, const QString& userId);
    Handle RemoveUserFromDomain(const QString& domainCode, const QString& userId);

    // Security domain instances: texts trimmed; CreateInstance gives the
    // record a temporary code.
    QList<InstanceInfo> ListInstances(const QString& domainCode) const;
    std::optional<InstanceInfo> DetailInstance(const QString& instanceCode) const;
    Handle CreateInstance(const InstanceInfo& instance, const QString& programPath, long long expireDate,
                          const ArgvWhitelistSpec& argvSpec);
    Handle StartInstance(const QString& instanceCode);
    Handle RecoverInstance(const QString& instanceCode);
    Handle DeleteInstance(const QString& instanceCode);
    Handle AddWhitelistToInstance(const QString& instanceCode, const QString& filePath, long long expireDate,
                                  const ArgvWhitelistSpec& argvSpec, const QString& reason);
    Handle RemoveWhitelistFromInstance(const QString& instanceCode, const QString& fileCode);
    Handle ImportFileToInstance(const QString& instanceCode, const QString& filePath);
    Handle ExportFileFromInstance(const QString& instanceCode, const QString& filePath);

    // Audits: one record per file of each stored apply.
    QList<AuditInfo> ListAudits(const QString& domainCode, unsigned int applyType) const;
    Handle AuditRequest(const QString& auditCode, const QString& fileCode, bool approve, const QString& reason);
    Handle AuditInstanceRequest(const QString& instanceCode, bool approve);

    // Messages, in row order.
    QList<MessageInfo> ListMessages() const;
    Handle ReadMessage(const QString& messageCode);
    Handle ReadAllMessages();
    Handle DeleteMessage(const QString& messageCode);
    Handle SyncData();

    Handle EncryptFile(const QString& source, const QString& target, const QString& publicKeyHex);
    Handle DecryptFile(const QString& source, const QString& target, const QString& privateKeyHex);

    // The local histories. Failures are logged, and give false or an empty
    // list.
    bool AddEncryptRecord(const EncryptRecordInfo& record);
    QList<EncryptRecordInfo> ListEncryptRecords(const QString& domainCode, int limit) const;
    bool UpsertTransferRecord(const TransferRecordInfo& record);
    QList<TransferRecordInfo> ListTransferRecords(int limit) const;
    bool DeleteTransferRecord(long long id);

    // Test hook: the bound of the key-service wait.
    void SetKeyServiceTimeoutMs(int timeoutMs) { keyServiceTimeoutMs_ = timeoutMs; }

    // Marks a nested wait on the owner thread, run by `loop`. Shutdown and
    // Dispose requested while a wait runs end it at once and are carried out
    // when the outermost wait has returned.
    class NestedWait {
    public:
        NestedWait(UserAssetsImpl* owner, QEventLoop* loop);
        ~NestedWait();
        // Whether Shutdown or Dispose was asked for during the wait.
        bool Interrupted() const;
        NestedWait(const NestedWait&) = delete;
        NestedWait& operator=(const NestedWait&) = delete;

    private:
        UserAssetsImpl* owner_;
        QEventLoop* outerLoop_;
    };

signals:
    void DomainCreated(uint32_t operation_id, QString domain_code);
    void DomainCreateFailed(uint32_t operation_id, cdrc::Notification notification);
    void DomainUpdated(uint32_t operation_id, QString domain_code);
    void DomainUpdateFailed(uint32_t operation_id, QString domain_code, cdrc::Notification notification);
    void CloseDomainSuccess(uint32_t operation_id, QString domain_code);
    void CloseDomainFailed(uint32_t operation_id, QString domain_code, cdrc::Notification notification);
    void ArchiveDomainSuccess(uint32_t operation_id, QString domain_code);
    void ArchiveDomainFailed(uint32_t operation_id, QString domain_code, cdrc::Notification notification);
    void UnarchiveDomainSuccess(uint32_t operation_id, QString domain_code);
    void UnarchiveDomainFailed(uint32_t operation_id, QString domain_code, cdrc::Notification notification);
    void DeleteDomainSuccess(uint32_t operation_id, QString domain_code);
    void DeleteDomainFailed(uint32_t operation_id, QString domain_code, cdrc::Notification notification);
    void AddUserToDomainSuccess(uint32_t operation_id, QString domain_code, QString user_id);
    void AddUserToDomainFailed(uint32_t operation_id, QString domain_code, QString user_id,
                               cdrc::Notification notification);
    void RemoveUserFromDomainSuccess(uint32_t operation_id, QString domain_code, QString user_id);
    void RemoveUserFromDomainFailed(uint32_t operation_id, QString domain_code, QString user_id,
                                    cdrc::Notification notification);
    void InstanceCreated(uint32_t operation_id, QString instance_code);
    void InstanceCreateFailed(uint32_t operation_id, QString instance_code, cdrc::Notification notification);
    void InstanceStarted(uint32_t operation_id, QString instance_code);
    void InstanceStartFailed(uint32_t operation_id, QString instance_code, cdrc::Notification notification);
    void InstanceRecovered(uint32_t operation_id, QString instance_code, int sarnix_domain_id);
    void InstanceRecoverFailed(uint32_t operation_id, QString instance_code, cdrc::Notification notification);
    void InstanceDeleted(uint32_t operation_id, QString instance_code);
    void InstanceDeleteFailed(uint32_t operation_id, QString instance_code, cdrc::Notification notification);
    void AddWhitelistToInstanceSuccess(uint32_t operation_id, QString instance_code, QString file_path);
    void AddWhitelistToInstanceFailed(uint32_t operation_id, QString instance_code, QString file_path,
                                      cdrc::Notification notification);
    void RemoveWhitelistFromInstanceSuccess(uint32_t operation_id, QString instance_code, QString file_code);
    void RemoveWhitelistFromInstanceFailed(uint32_t operation_id, QString instance_code, QString file_code,
                                           cdrc::Notification notification);
    void ImportFileToInstanceSuccess(uint32_t operation_id, QString instance_code, QString file_path);
    void ImportFileToInstanceFailed(uint32_t operation_id, QString instance_code, QString file_path,
                                    cdrc::Notification notification);
    void ImportFileToInstanceProgress(uint32_t operation_id, QString instance_code, QString file_path,
                                      uint64_t processed_bytes, uint64_t total_bytes);
    void ExportFileFromInstanceSuccess(uint32_t operation_id, QString instance_code, QString file_path);
    void ExportFileFromInstanceFailed(uint32_t operation_id, QString instance_code, QString file_path,
                                      cdrc::Notification notification);
    void AuditRequestSuccess(uint32_t operation_id, QString audit_code, QString file_code);
    void AuditRequestFailed(uint32_t operation_id, QString audit_code, QString file_code,
                            cdrc::Notification notification);
    void AuditInstanceRequestSuccess(uint32_t operation_id, QString instance_code);
    void AuditInstanceRequestFailed(uint32_t operation_id, QString instance_code, cdrc::Notification notification);
    void MessageRead(uint32_t operation_id, QString message_code);
    void MessageReadFailed(uint32_t operation_id, QString message_code, cdrc::Notification notification);
    void AllMessagesRead(uint32_t operation_id);
    void AllMessagesReadFailed(uint32_t operation_id, cdrc::Notification notification);
    void MessageDeleted(uint32_t operation_id, QString message_code);
    void MessageDeleteFailed(uint32_t operation_id, QString message_code, cdrc::Notification notification);
    void DataSyncFinished(uint32_t operation_id);
    void CryptoOperationStart(uint32_t operation_id);
    void CryptoOperationProgress(uint32_t operation_id, uint64_t processed_bytes, uint64_t total_bytes);
    void CryptoOperationFinish(uint32_t operation_id);
    void CryptoOperationCanceled(uint32_t operation_id);
    void CryptoOperationFailed(uint32_t operation_id, cdrc::Notification notification);

private:
    // One call of the executor with the arguments it captured, then the id.
    using ExecutorCall = std::function<void(OpTask& task, uint32_t operationId)>;
    // The operation pattern: takes the next id now; the handle's start posts
    // the call to the engine thread. Started when this object holds no engine
    // (not initialised, or gone), the operation is dropped unanswered.
    Handle MakeOperation(ExecutorCall call);
    // The open domain database, or null.
    db::Database* QueryDatabase() const;

    // DetailDomainInfo without the deferred requests.
    std::optional<DomainInfo> ReadDomainDetail(const QString& domainCode);

    void ConnectExecutor(OpTask* task);
    void ConnectCryptoManager();
    void RunDeferredRequests();

    Context context_;
    ExecutionEngine* engine_ = nullptr;
    std::atomic<OpTask*> opTask_{nullptr};
    CryptoManager* cryptoManager_ = nullptr;
    uint32_t nextOperationId_ = 1;
    bool initialized_ = false;
    bool initializing_ = false;
    bool resolvingCredential_ = false;
    db::DomainDb* domainDb_ = nullptr;  // also its QObject parent

    int keyServiceTimeoutMs_ = kKeyServiceTimeoutMs;
    int waitDepth_ = 0;
    bool shutdownRequested_ = false;
    bool disposeRequested_ = false;
    QEventLoop* waitLoop_ = nullptr;  // the innermost nested wait's loop
};

}  // namespace cdrc
