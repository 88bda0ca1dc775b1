/*
 * Forwards the calls of the bridge's interface unchanged to one owned cdrc::UserAssets and passes
 * that object's signals on as its own. The constructor creates the object and wires the signals by
 * walking the interface's meta-object, so later emissions travel outwards without further code
 * here. Operations return the façade's cdrc::Handle untouched. Only HasOpenDomainDb works out an
 * answer of its own, from the façade's database pointer.
 */
#include "bridge/CoreUserAssets.h"

#include "cdrc/DomainDb.h"
#include "cdrc/UserAssets.h"

#include <QMetaMethod>
#include <QtGlobal>

CoreUserAssets::CoreUserAssets(const QString& domainDbPath, const QString& credential)
    : assets_(std::make_unique<cdrc::UserAssets>(domainDbPath, credential)) {
    // Every signal of the interface has its namesake on the façade.
    const QMetaObject* from = assets_->metaObject();
    // The static meta-object of the interface limits the walk to what BridgeAssets declares.
    // Starting at methodOffset leaves out inherited methods, so QObject's destroyed is not relayed
    // as if this object were going away.
    const QMetaObject* to = &BridgeAssets::staticMetaObject;
    for (int i = to->methodOffset(); i < to->methodCount(); ++i) {
        const QMetaMethod signal = to->method(i);
        // Slots and invokable methods share the index range with signals and are skipped.
        if (signal.methodType() != QMetaMethod::Signal) continue;
        // The lookup uses the full signature, so parameter types must match as well as the name.
        // The index counts inherited methods too, which is the numbering from->method expects.
        const int source = from->indexOfSignal(signal.methodSignature().constData());
        if (source < 0) {
            // Ends the program at construction, where a signal that fits nothing would otherwise
            // just never arrive.
            qFatal("cdrc::UserAssets has no signal %s", signal.methodSignature().constData());
        }
        // Signal to signal: an emission from another thread is queued to this object's thread, and
        // its argument types must then be known to Qt's meta-type system.
        connect(assets_.get(), from->method(source), this, signal);
    }
}

// Defaulted here because the unique_ptr needs the complete cdrc::UserAssets to delete it, and the
// header only forward-declares that type.
CoreUserAssets::~CoreUserAssets() = default;

std::unique_ptr<BridgeAssets> CoreUserAssets::create(const QString& domainDbPath, const QString& credential) {
    return std::make_unique<CoreUserAssets>(domainDbPath, credential);
}

void CoreUserAssets::SetMetaDbPath(const QString& path) { assets_->SetMetaDbPath(path); }

void CoreUserAssets::SetCurrentUser(const QString& userId, const QString& userName, const QString& serverUrl,
                                    const QString& accessToken, const QString& refreshToken) {
    assets_->SetCurrentUser(userId, userName, serverUrl, accessToken, refreshToken);
}

void CoreUserAssets::Initialize() { assets_->Initialize(); }

void CoreUserAssets::Shutdown() { assets_->Shutdown(); }

// A missing database object and one that is not initialized both count as not open. The pointer is
// only borrowed for the check.
bool CoreUserAssets::HasOpenDomainDb() const {
    const cdrc::db::DomainDb* db = assets_->GetDomainDb();
    return db != nullptr && db->IsInitialized();
}

QList<cdrc::DomainInfo> CoreUserAssets::ListDomains() const { return assets_->ListDomains(); }

QList<cdrc::InstanceInfo> CoreUserAssets::ListInstances(const QString& domainCode) const {
    return assets_->ListInstances(domainCode);
}

// An empty optional from the façade passes through, so callers must test the result before reading
// it.
std::optional<cdrc::DomainInfo> CoreUserAssets::DetailDomainInfo(const QString& domainCode) const {
    return assets_->DetailDomainInfo(domainCode);
}

std::optional<cdrc::UserInfo> CoreUserAssets::DetailVisibleUserInfo(const QString& authUserId) const {
    return assets_->DetailVisibleUserInfo(authUserId);
}

QList<cdrc::MessageInfo> CoreUserAssets::ListMessages() const { return assets_->ListMessages(); }

cdrc::Handle CoreUserAssets::SyncData() { return assets_->SyncData(); }

cdrc::Handle CoreUserAssets::CreateDomain(const cdrc::DomainInfo& domain) { return assets_->CreateDomain(domain); }

cdrc::Handle CoreUserAssets::UpdateDomainDesc(const QString& domainCode, const QString& description) {
    return assets_->UpdateDomainDesc(domainCode, description);
}

cdrc::Handle CoreUserAssets::CloseDomain(const QString& domainCode) { return assets_->CloseDomain(domainCode); }

cdrc::Handle CoreUserAssets::ArchiveDomain(const QString& domainCode) { return assets_->ArchiveDomain(domainCode); }

cdrc::Handle CoreUserAssets::UnarchiveDomain(const QString& domainCode) { return assets_->UnarchiveDomain(domainCode); }

cdrc::Handle CoreUserAssets::DeleteDomain(const QString& domainCode) { return assets_->DeleteDomain(domainCode); }

cdrc::Handle CoreUserAssets::AddUserToDomain(const QString& domainCode, const QString& authUserId) {
    return assets_->AddUserToDomain(domainCode, authUserId);
}

cdrc::Handle CoreUserAssets::RemoveUserFromDomain(const QString& domainCode, const QString& authUserId) {
    return assets_->RemoveUserFromDomain(domainCode, authUserId);
}

cdrc::Handle CoreUserAssets::ReadMessage(const QString& messageCode) { return assets_->ReadMessage(messageCode); }

cdrc::Handle CoreUserAssets::ReadAllMessages() { return assets_->ReadAllMessages(); }

cdrc::Handle CoreUserAssets::DeleteMessage(const QString& messageCode) { return assets_->DeleteMessage(messageCode); }

// applyType goes on as a plain number, without a range check here.
QList<cdrc::AuditInfo> CoreUserAssets::ListAudits(const QString& domainCode, unsigned int applyType) const {
    return assets_->ListAudits(domainCode, applyType);
}

cdrc::Handle CoreUserAssets::AuditRequest(const QString& auditCode, const QString& fileCode, bool approve,
                                          const QString& reason) {
    return assets_->AuditRequest(auditCode, fileCode, approve, reason);
}

cdrc::Handle CoreUserAssets::AuditInstanceRequest(const QString& instanceCode, bool approve) {
    return assets_->AuditInstanceRequest(instanceCode, approve);
}

cdrc::Handle CoreUserAssets::EncryptFile(const QString& source, const QString& target, const QString& publicKeyHex) {
    return assets_->EncryptFile(source, target, publicKeyHex);
}
