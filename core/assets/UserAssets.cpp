/*
 * Gives callers a thin front to the user's domains, instances, audits, messages and records, and
 * keeps the working code and its state behind the one pointer impl_. A call goes straight through
 * to the implementation with its arguments unchanged, and the result comes back as it is; no
 * forwarder checks impl_ or its arguments. What happens later travels the other way: the
 * constructor ties the implementation's signals to this object's own, so listeners connect here
 * only. The destructor cuts those ties before it lets the implementation go.
 */
#include "cdrc/UserAssets.h"

#include "assets/UserAssetsImpl.h"

#include <QMetaMethod>

namespace cdrc {

// The implementation gets no QObject parent here, so this object's child clean-up does not delete
// it; the destructor hands it to Dispose() instead. The connections are made after its constructor
// has run, so a signal emitted inside that constructor reaches no listener.
UserAssets::UserAssets(const QString& domainDbPath, const QString& credential, QObject* parent)
    : ActiveNotify(parent), impl_(new UserAssetsImpl(domainDbPath, credential)) {
    // These three are inherited from ActiveNotify, and the loop below starts past inherited
    // methods, so they need connections of their own.
    connect(impl_, &ActiveNotify::MessageReceived, this, &ActiveNotify::MessageReceived);
    connect(impl_, &ActiveNotify::WarningOccurred, this, &ActiveNotify::WarningOccurred);
    connect(impl_, &ActiveNotify::ErrorOccurred, this, &ActiveNotify::ErrorOccurred);
    // The implementation declares this object's signals, in the same order
    // and with the same signatures: each is relayed to its namesake.
    const QMetaObject* from = impl_->metaObject();
    // During construction the virtual metaObject() resolves to UserAssets, even when a derived
    // class is being built, so only signals known at this level can be targets.
    const QMetaObject* to = metaObject();
    // methodCount() includes the inherited methods and methodOffset() is their number. With 12
    // inherited and 5 own methods, i runs from 12 to 16.
    for (int i = from->methodOffset(); i < from->methodCount(); ++i) {
        const QMetaMethod signal = from->method(i);
        // Slots and invokable methods are in the same table and must not be relayed.
        if (signal.methodType() != QMetaMethod::Signal) continue;
        // The look-up goes by the full normalized signature, not by position. A signal declared
        // X(int) there and X(QString) here gives -1: a build with assertions stops at the next
        // line, one without them skips the signal and listeners never hear it. Change both
        // declarations together.
        const int target = to->indexOfSignal(signal.methodSignature().constData());
        Q_ASSERT(target >= 0);
        if (target >= 0) connect(impl_, signal, this, to->method(target));
    }
}

// The order matters. Disconnecting first keeps anything emitted during Dispose() from being
// relayed through an object already being destroyed; QObject's own destructor would cut the
// connections only later. As impl_ is null from the first step on, no forwarding method may be
// called while Dispose() runs.
UserAssets::~UserAssets() {
    UserAssetsImpl* impl = std::exchange(impl_, nullptr);
    disconnect(impl, nullptr, this, nullptr);
    impl->Dispose();
}

void UserAssets::SetMetaDbPath(const QString& path) { impl_->SetMetaDbPath(path); }

void UserAssets::SetCredential(const QString& credential) { impl_->SetCredential(credential); }

// All five arguments are strings, so the compiler does not notice two that are swapped; keep the
// order the same in both declarations.
void UserAssets::SetCurrentUser(const QString& userId, const QString& userName, const QString& serverUrl,
                                const QString& accessToken, const QString& refreshToken) {
    impl_->SetCurrentUser(userId, userName, serverUrl, accessToken, refreshToken);
}

// In this and the other const methods, const covers the pointer impl_ but not the object behind
// it, so a const call is no promise that the implementation's state stays as it was.
CurrentUserInfo UserAssets::GetCurrentUser() const { return impl_->GetCurrentUser(); }

void UserAssets::Initialize() {
    // May delete this object (a deletion requested during the key-service
    // wait): nothing is touched after the call.
    impl_->Initialize();
}

// Leaves impl_ set; this class gives the pointer up only in its destructor.
void UserAssets::Shutdown() { impl_->Shutdown(); }

db::DomainDb* UserAssets::GetDomainDb() const { return impl_->DomainDb(); }

QList<DomainInfo> UserAssets::ListDomains() const { return impl_->ListDomains(); }

std::optional<DomainInfo> UserAssets::DetailDomainInfo(const QString& domainCode) const {
    // May delete the implementation (a deletion requested during the
    // creator look-up): nothing is touched after the call.
    return impl_->DetailDomainInfo(domainCode);
}

std::optional<UserInfo> UserAssets::DetailVisibleUserInfo(const QString& authUserId) const {
    return impl_->DetailVisibleUserInfo(authUserId);
}

Handle UserAssets::CreateDomain(const DomainInfo& domain) { return impl_->CreateDomain(domain); }

Handle UserAssets::UpdateDomainDesc(const QString& domainCode, const QString& description) {
    return impl_->UpdateDomainDesc(domainCode, description);
}

Handle UserAssets::CloseDomain(const QString& domainCode) { return impl_->CloseDomain(domainCode); }

Handle UserAssets::ArchiveDomain(const QString& domainCode) { return impl_->ArchiveDomain(domainCode); }

Handle UserAssets::UnarchiveDomain(const QString& domainCode) { return impl_->UnarchiveDomain(domainCode); }

Handle UserAssets::DeleteDomain(const QString& domainCode) { return impl_->DeleteDomain(domainCode); }

Handle UserAssets::AddUserToDomain(const QString& domainCode, const QString& userId) {
    return impl_->AddUserToDomain(domainCode, userId);
}

Handle UserAssets::RemoveUserFromDomain(const QString& domainCode, const QString& userId) {
    return impl_->RemoveUserFromDomain(domainCode, userId);
}

QList<InstanceInfo> UserAssets::ListInstances(const QString& domainCode) const {
    return impl_->ListInstances(domainCode);
}

std::optional<InstanceInfo> UserAssets::DetailInstance(const QString& instanceCode) const {
    return impl_->DetailInstance(instanceCode);
}

Handle UserAssets::CreateInstance(const InstanceInfo& instance, const QString& programPath, long long expireDate,
                                  const ArgvWhitelistSpec& argvSpec) {
    return impl_->CreateInstance(instance, programPath, expireDate, argvSpec);
}

// Passes a default-constructed argument specification directly to the implementation, not through
// the overload above, so a step added there has to be added here too.
Handle UserAssets::CreateInstance(const InstanceInfo& instance, const QString& programPath, long long expireDate) {
    return impl_->CreateInstance(instance, programPath, expireDate, ArgvWhitelistSpec());
}

Handle UserAssets::StartInstance(const QString& instanceCode) { return impl_->StartInstance(instanceCode); }

Handle UserAssets::RecoverInstance(const QString& instanceCode) { return impl_->RecoverInstance(instanceCode); }

Handle UserAssets::DeleteInstance(const QString& instanceCode) { return impl_->DeleteInstance(instanceCode); }

Handle UserAssets::AddWhitelistToInstance(const QString& instanceCode, const QString& filePath, long long expireDate,
                                          const ArgvWhitelistSpec& argvSpec, const QString& reason) {
    return impl_->AddWhitelistToInstance(instanceCode, filePath, expireDate, argvSpec, reason);
}

// Stands for the longer overload with a default argument specification and a null reason string,
// and likewise bypasses it.
Handle UserAssets::AddWhitelistToInstance(const QString& instanceCode, const QString& filePath, long long expireDate) {
    return impl_->AddWhitelistToInstance(instanceCode, filePath, expireDate, ArgvWhitelistSpec(), QString());
}

Handle UserAssets::RemoveWhitelistFromInstance(const QString& instanceCode, const QString& fileCode) {
    return impl_->RemoveWhitelistFromInstance(instanceCode, fileCode);
}

Handle UserAssets::ImportFileToInstance(const QString& instanceCode, const QString& filePath) {
    return impl_->ImportFileToInstance(instanceCode, filePath);
}

Handle UserAssets::ExportFileFromInstance(const QString& instanceCode, const QString& filePath) {
    return impl_->ExportFileFromInstance(instanceCode, filePath);
}

QList<AuditInfo> UserAssets::ListAudits(const QString& domainCode, unsigned int applyType) const {
    return impl_->ListAudits(domainCode, applyType);
}

Handle UserAssets::AuditRequest(const QString& auditCode, const QString& fileCode, bool approve,
                                const QString& reason) {
    return impl_->AuditRequest(auditCode, fileCode, approve, reason);
}

Handle UserAssets::AuditInstanceRequest(const QString& instanceCode, bool approve) {
    return impl_->AuditInstanceRequest(instanceCode, approve);
}

QList<MessageInfo> UserAssets::ListMessages() const { return impl_->ListMessages(); }

Handle UserAssets::ReadMessage(const QString& messageCode) { return impl_->ReadMessage(messageCode); }

Handle UserAssets::ReadAllMessages() { return impl_->ReadAllMessages(); }

Handle UserAssets::DeleteMessage(const QString& messageCode) { return impl_->DeleteMessage(messageCode); }

Handle UserAssets::SyncData() { return impl_->SyncData(); }

Handle UserAssets::EncryptFile(const QString& source, const QString& target, const QString& publicKeyHex) {
    return impl_->EncryptFile(source, target, publicKeyHex);
}

Handle UserAssets::DecryptFile(const QString& source, const QString& target, const QString& privateKeyHex) {
    return impl_->DecryptFile(source, target, privateKeyHex);
}

bool UserAssets::AddEncryptRecord(const EncryptRecordInfo& record) { return impl_->AddEncryptRecord(record); }

// The limit goes on as given; zero and negative values are not filtered here.
QList<EncryptRecordInfo> UserAssets::ListEncryptRecords(const QString& domainCode, int limit) const {
    return impl_->ListEncryptRecords(domainCode, limit);
}

bool UserAssets::UpsertTransferRecord(const TransferRecordInfo& record) { return impl_->UpsertTransferRecord(record); }

QList<TransferRecordInfo> UserAssets::ListTransferRecords(int limit) const { return impl_->ListTransferRecords(limit); }

bool UserAssets::DeleteTransferRecord(long long id) { return impl_->DeleteTransferRecord(id); }

}  // namespace cdrc
