/*
 * Lets the bridge work against the abstract BridgeAssets while a privately held core object does
 * the work. The owner supplies the paths and the user, reads through the const methods, and starts
 * changes with the methods that return a cdrc::Handle. The core class is only named here, so this
 * header does not itself include its definition.
 */
#pragma once

// The real core façade behind the bridge's interface: one `cdrc::UserAssets`
// per session, whose signals are relayed under the same names.

#include "bridge/BridgeAssets.h"

#include <memory>

namespace cdrc {
class UserAssets;
}  // namespace cdrc

// No signals of its own, hence no Q_OBJECT: that keeps its virtual table, and
// with it the core façade, out of programs that use only the interface.
class CoreUserAssets : public BridgeAssets {
public:
    // Builds the core object at once and connects its signals; a signal of the interface without
    // an exact counterpart there ends the program.
    CoreUserAssets(const QString& domainDbPath, const QString& credential);
    ~CoreUserAssets() override;

    // The caller owns the result and sees only the interface, so code that uses it need not know
    // this class.
    static std::unique_ptr<BridgeAssets> create(const QString& domainDbPath, const QString& credential);

    void SetMetaDbPath(const QString& path) override;
    void SetCurrentUser(const QString& userId, const QString& userName, const QString& serverUrl,
                        const QString& accessToken, const QString& refreshToken) override;
    void Initialize() override;
    void Shutdown() override;
    bool HasOpenDomainDb() const override;

    // The queries return lists and optionals by value, so a caller's result does not change under
    // it.
    QList<cdrc::DomainInfo> ListDomains() const override;
    QList<cdrc::InstanceInfo> ListInstances(const QString& domainCode) const override;
    std::optional<cdrc::DomainInfo> DetailDomainInfo(const QString& domainCode) const override;
    std::optional<cdrc::UserInfo> DetailVisibleUserInfo(const QString& authUserId) const override;
    QList<cdrc::MessageInfo> ListMessages() const override;

    cdrc::Handle SyncData() override;
    cdrc::Handle CreateDomain(const cdrc::DomainInfo& domain) override;

    cdrc::Handle UpdateDomainDesc(const QString& domainCode, const QString& description) override;
    cdrc::Handle CloseDomain(const QString& domainCode) override;
    cdrc::Handle ArchiveDomain(const QString& domainCode) override;
    cdrc::Handle UnarchiveDomain(const QString& domainCode) override;
    cdrc::Handle DeleteDomain(const QString& domainCode) override;
    cdrc::Handle AddUserToDomain(const QString& domainCode, const QString& authUserId) override;
    cdrc::Handle RemoveUserFromDomain(const QString& domainCode, const QString& authUserId) override;
    cdrc::Handle ReadMessage(const QString& messageCode) override;
    cdrc::Handle ReadAllMessages() override;
    cdrc::Handle DeleteMessage(const QString& messageCode) override;
    // A query among the operations: it is const and returns its list directly, with no handle to
    // wait for.
    QList<cdrc::AuditInfo> ListAudits(const QString& domainCode, unsigned int applyType) const override;
    cdrc::Handle AuditRequest(const QString& auditCode, const QString& fileCode, bool approve,
                              const QString& reason) override;
    cdrc::Handle AuditInstanceRequest(const QString& instanceCode, bool approve) override;
    cdrc::Handle EncryptFile(const QString& source, const QString& target, const QString& publicKeyHex) override;

private:
    // Destroyed before the BridgeAssets base, so the sender of the relayed signals goes while
    // their receiver is still a QObject.
    std::unique_ptr<cdrc::UserAssets> assets_;
};
