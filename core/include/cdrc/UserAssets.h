#pragma once

#include "cdrc/ActiveNotify.h"
#include "cdrc/ArgvWhitelistSpec.h"
#include "cdrc/AuditInfo.h"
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
#include <QString>

#include <cstdint>
#include <optional>

namespace cdrc {

namespace db {
class DomainDb;
}  // namespace db

class UserAssetsImpl;

// The core library's object for one signed-in user. It belongs to the thread
// that constructs it, which must run an event loop: every method is called
// there and every signal is emitted there. Calling order: construct,
// SetMetaDbPath, SetCurrentUser, optionally SetCredential, Initialize, then
// queries and operations, Shutdown (or just destroy).
//
// Each asynchronous operation returns a Handle whose id (from 1, one counter
// per object) is taken by the call; starting the handle, or dropping it
// unstarted, posts the work to the user's engine thread, and exactly one of
// the operation's two signals answers with that id first. File-encryption
// jobs answer with the crypto manager's job ids instead (from 0).
class UserAssets : public ActiveNotify {
    Q_OBJECT

public:
    // Opens and starts nothing. A null credential is resolved through the key
    // service by Initialize; any other text (even an empty one) is used as is.
    UserAssets(const QString& domainDbPath, const QString& credential, QObject* parent = nullptr);
    // Shuts the user's assets down; outcomes still in flight are not delivered.
    ~UserAssets() override;

    void SetMetaDbPath(const QString& path);
    void SetCredential(const QString& credential);
    void SetCurrentUser(const QString& userId, const QString& userName, const QString& serverUrl,
                        const QString& accessToken, const QString& refreshToken);
    CurrentUserInfo GetCurrentUser() const;

    // Resolves the domain-database key (waiting for the key service in a
    // nested event loop, at most 30000 ms), opens the domain database, starts
    // the engine thread with the operation executor and the crypto manager.
    // Success shows as a non-null GetDomainDb(); key failures are also
    // reported through ErrorOccurred before it returns.
    void Initialize();
    // Tears down what Initialize built; waits for the engine thread to end.
    // Requested while Initialize waits for the key service, it takes effect
    // as soon as that wait returns.
    void Shutdown();
    // Null before a successful Initialize and after Shutdown.
    db::DomainDb* GetDomainDb() const;

    // Synchronous queries of the local domain database: a database that is
    // not open or cannot be read gives an empty result.
    QList<DomainInfo> ListDomains() const;
    // Looks the creator up on the sign-on server, waiting in a nested event
    // loop for at most 3000 ms; without an answer the creator is shown by id
    // (by the signed-in user's name when that user is the creator).
    std::optional<DomainInfo> DetailDomainInfo(const QString& domainCode) const;
    std::optional<UserInfo> DetailVisibleUserInfo(const QString& authUserId) const;
    QList<InstanceInfo> ListInstances(const QString& domainCode) const;
    std::optional<InstanceInfo> DetailInstance(const QString& instanceCode) const;
    QList<AuditInfo> ListAudits(const QString& domainCode, unsigned int applyType) const;
    QList<MessageInfo> ListMessages() const;

    // Security domains.
    Handle CreateDomain(const DomainInfo& domain);
    Handle UpdateDomainDesc(const QString& domainCode, const QString& description);
    Handle CloseDomain(const QString& domainCode);
    Handle ArchiveDomain(const QString& domainCode);
    Handle UnarchiveDomain(const QString& domainCode);
    Handle DeleteDomain(const QString& domainCode);
    Handle AddUserToDomain(const QString& domainCode, const QString& userId);
    Handle RemoveUserFromDomain(const QString& domainCode, const QString& userId);

    // Security domain instances.
    Handle CreateInstance(const InstanceInfo& instance, const QString& programPath, long long expireDate,
                          const ArgvWhitelistSpec& argvSpec);
    Handle CreateInstance(const InstanceInfo& instance, const QString& programPath, long long expireDate);
    Handle StartInstance(const QString& instanceCode);
    Handle RecoverInstance(const QString& instanceCode);
    Handle DeleteInstance(const QString& instanceCode);
    Handle AddWhitelistToInstance(const QString& instanceCode, const QString& filePath, long long expireDate,
                                  const ArgvWhitelistSpec& argvSpec, const QString& reason);
    Handle AddWhitelistToInstance(const QString& instanceCode, const QString& filePath, long long expireDate);
    Handle RemoveWhitelistFromInstance(const QString& instanceCode, const QString& fileCode);
    Handle ImportFileToInstance(const QString& instanceCode, const QString& filePath);
    Handle ExportFileFromInstance(const QString& instanceCode, const QString& filePath);

    // Audits.
    Handle AuditRequest(const QString& auditCode, const QString& fileCode, bool approve, const QString& reason);
    Handle AuditInstanceRequest(const QString& instanceCode, bool approve);

    // Messages and synchronisation.
    Handle ReadMessage(const QString& messageCode);
    Handle ReadAllMessages();
    Handle DeleteMessage(const QString& messageCode);
    Handle SyncData();

    // Sealed files: the handle's id is the crypto manager's job id.
    Handle EncryptFile(const QString& source, const QString& target, const QString& publicKeyHex);
    Handle DecryptFile(const QString& source, const QString& target, const QString& privateKeyHex);

    // Local history records.
    bool AddEncryptRecord(const EncryptRecordInfo& record);
    QList<EncryptRecordInfo> ListEncryptRecords(const QString& domainCode, int limit) const;
    bool UpsertTransferRecord(const TransferRecordInfo& record);
    QList<TransferRecordInfo> ListTransferRecords(int limit) const;
    bool DeleteTransferRecord(long long id);

    // The implementation behind this object (for the library's own tests).
    UserAssetsImpl* Implementation() const { return impl_; }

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
    // A file-encryption job failed; emitted before its CryptoOperationFinish.
    void CryptoOperationFailed(uint32_t operation_id, cdrc::Notification notification);

private:
    UserAssetsImpl* impl_;
};

}  // namespace cdrc
