#pragma once

// What the bridge uses of one signed-in user's core façade (`cdrc::UserAssets`):
// its lifecycle, its queries, its operations and the signals they answer
// with. The bridge talks only to this interface; `CoreUserAssets` puts the
// real façade behind it, and the bridge's tests put a scripted one.
//
// Signals carry the façade's own signatures, so the real façade's signals are
// relayed by name; every signal is emitted on the thread that owns the object.

#include "cdrc/AuditInfo.h"
#include "cdrc/DomainInfo.h"
#include "cdrc/Handle.h"
#include "cdrc/InstanceInfo.h"
#include "cdrc/MessageInfo.h"
#include "cdrc/Notification.h"
#include "cdrc/UserInfo.h"

#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class BridgeAssets : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~BridgeAssets() override = default;

    // Lifecycle, in calling order. Initialize may wait in a nested event loop.
    virtual void SetMetaDbPath(const QString& path) = 0;
    virtual void SetCurrentUser(const QString& userId, const QString& userName, const QString& serverUrl,
                                const QString& accessToken, const QString& refreshToken) = 0;
    virtual void Initialize() = 0;
    virtual void Shutdown() = 0;
    // The domain database exists and is open with its schema in place.
    virtual bool HasOpenDomainDb() const = 0;

    // Synchronous reads of the user's local store. DetailDomainInfo may wait
    // in a nested event loop for the creator's look-up.
    virtual QList<cdrc::DomainInfo> ListDomains() const = 0;
    virtual QList<cdrc::InstanceInfo> ListInstances(const QString& domainCode) const = 0;
    virtual std::optional<cdrc::DomainInfo> DetailDomainInfo(const QString& domainCode) const = 0;
    virtual std::optional<cdrc::UserInfo> DetailVisibleUserInfo(const QString& authUserId) const = 0;
    virtual QList<cdrc::MessageInfo> ListMessages() const = 0;

    // Asynchronous operations; the handle carries the id of the answer.
    virtual cdrc::Handle SyncData() = 0;
    virtual cdrc::Handle CreateDomain(const cdrc::DomainInfo& domain) = 0;

    // Domain operations and messages; each answers with its own signal pair.
    virtual cdrc::Handle UpdateDomainDesc(const QString& domainCode, const QString& description) = 0;
    virtual cdrc::Handle CloseDomain(const QString& domainCode) = 0;
    virtual cdrc::Handle ArchiveDomain(const QString& domainCode) = 0;
    virtual cdrc::Handle UnarchiveDomain(const QString& domainCode) = 0;
    virtual cdrc::Handle DeleteDomain(const QString& domainCode) = 0;
    virtual cdrc::Handle AddUserToDomain(const QString& domainCode, const QString& authUserId) = 0;
    virtual cdrc::Handle RemoveUserFromDomain(const QString& domainCode, const QString& authUserId) = 0;
    virtual cdrc::Handle ReadMessage(const QString& messageCode) = 0;
    virtual cdrc::Handle ReadAllMessages() = 0;
    virtual cdrc::Handle DeleteMessage(const QString& messageCode) = 0;
    // Audit views and decisions, and file encryption. ListAudits reads the
    // stored file entries of one domain's requests of one apply type;
    // EncryptFile's handle carries the crypto job's id, and starting it emits
    // CryptoOperationStart at once.
    virtual QList<cdrc::AuditInfo> ListAudits(const QString& domainCode, unsigned int applyType) const = 0;
    virtual cdrc::Handle AuditRequest(const QString& auditCode, const QString& fileCode, bool approve,
                                      const QString& reason) = 0;
    virtual cdrc::Handle AuditInstanceRequest(const QString& instanceCode, bool approve) = 0;
    virtual cdrc::Handle EncryptFile(const QString& source, const QString& target, const QString& publicKeyHex) = 0;

signals:
    void DomainCreated(uint32_t operation_id, QString domain_code);
    void DomainCreateFailed(uint32_t operation_id, cdrc::Notification notification);
    void DomainUpdated(uint32_t operation_id, QString domain_code);
    void DomainUpdateFailed(uint32_t operation_id, QString domain_code, cdrc::Notification notification);
    void CloseDomainSuccess(uint32_t operation_id, QString domain_code);
    void CloseDomainFailed(uint32_t operation_id, QString domain_code, cdrc::Notification notification);
    void DeleteDomainSuccess(uint32_t operation_id, QString domain_code);
    void DeleteDomainFailed(uint32_t operation_id, QString domain_code, cdrc::Notification notification);
    void ArchiveDomainSuccess(uint32_t operation_id, QString domain_code);
    void ArchiveDomainFailed(uint32_t operation_id, QString domain_code, cdrc::Notification notification);
    void UnarchiveDomainSuccess(uint32_t operation_id, QString domain_code);
    void UnarchiveDomainFailed(uint32_t operation_id, QString domain_code, cdrc::Notification notification);
    void AddUserToDomainSuccess(uint32_t operation_id, QString domain_code, QString user_id);
    void AddUserToDomainFailed(uint32_t operation_id, QString domain_code, QString user_id,
                               cdrc::Notification notification);
    void RemoveUserFromDomainSuccess(uint32_t operation_id, QString domain_code, QString user_id);
    void RemoveUserFromDomainFailed(uint32_t operation_id, QString domain_code, QString user_id,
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
    void CryptoOperationStart(uint32_t operation_id);
    void CryptoOperationProgress(uint32_t operation_id, uint64_t processed_bytes, uint64_t total_bytes);
    void CryptoOperationFinish(uint32_t operation_id);
    void CryptoOperationCanceled(uint32_t operation_id);
    // A file-encryption job failed; comes before that job's CryptoOperationFinish.
    void CryptoOperationFailed(uint32_t operation_id, cdrc::Notification notification);
    void MessageReceived(cdrc::Notification notification);
    void WarningOccurred(cdrc::Notification notification);
    void ErrorOccurred(cdrc::Notification notification);
    void DataSyncFinished(uint32_t operation_id);
};

// Makes the façade of one user session for a domain database path and credential.
using BridgeAssetsFactory =
    std::function<std::unique_ptr<BridgeAssets>(const QString& domainDbPath, const QString& credential)>;
