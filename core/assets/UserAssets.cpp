#include "cdrc/UserAssets.h"

#include "assets/UserAssetsImpl.h"

#include <QMetaMethod>

namespace cdrc {

UserAssets::UserAssets(const QString& domainDbPath, const QString& credential, QObject* parent)
    : ActiveNotify(parent), impl_(new UserAssetsImpl(domainDbPath, credential)) {
    connect(impl_, &ActiveNotify::MessageReceived, this, &ActiveNotify::MessageReceived);
    connect(impl_, &ActiveNotify::WarningOccurred, this, &ActiveNotify::WarningOccurred);
    connect(impl_, &ActiveNotify::ErrorOccurred, this, &ActiveNotify::ErrorOccurred);
    // The implementation declares this object's signals, in the same order
    // and with the same signatures: each is relayed to its namesake.
    const QMetaObject* from = impl_->metaObject();
    const QMetaObject* to = metaObject();
    for (int i = from->methodOffset(); i < from->methodCount(); ++i) {
        const QMetaMethod signal = from->method(i);
        if (signal.methodType() != QMetaMethod::Signal) continue;
        const int target = to->indexOfSignal(signal.methodSignature().constData());
        Q_ASSERT(target >= 0);
        if (target >= 0) connect(impl_, signal, this, to->method(target));
    }
}

UserAssets::~UserAssets() {
    UserAssetsImpl* impl = std::exchange(impl_, nullptr);
    disconnect(impl, nullptr, this, nullptr);
    impl->Dispose();
}

void UserAssets::SetMetaDbPath(const QString& path) {
    impl_->SetMetaDbPath(path);
}

void UserAssets::SetCredential(const QString& credential) {
    impl_->SetCredential(credential);
}

void UserAssets::SetCurrentUser(const QString& userId, const QString& userName, const QString& serverUrl,
                                const QString& accessToken, const QString& refreshToken) {
    impl_->SetCurrentUser(userId, userName, serverUrl, accessToken, refreshToken);
}

CurrentUserInfo UserAssets::GetCurrentUser() const {
    return impl_->GetCurrentUser();
}

void UserAssets::Initialize() {
    // May delete this object (a deletion requested during the key-service
    // wait): nothing is touched after the call.
    impl_->Initialize();
}

void UserAssets::Shutdown() {
    impl_->Shutdown();
}

db::DomainDb* UserAssets::GetDomainDb() const {
    return impl_->DomainDb();
}

Handle UserAssets::ReadMessage(const QString& messageCode) {
    return impl_->ReadMessage(messageCode);
}

Handle UserAssets::ReadAllMessages() {
    return impl_->ReadAllMessages();
}

Handle UserAssets::DeleteMessage(const QString& messageCode) {
    return impl_->DeleteMessage(messageCode);
}

Handle UserAssets::SyncData() {
    return impl_->SyncData();
}

Handle UserAssets::EncryptFile(const QString& source, const QString& target, const QString& publicKeyHex) {
    return impl_->EncryptFile(source, target, publicKeyHex);
}

Handle UserAssets::DecryptFile(const QString& source, const QString& target, const QString& privateKeyHex) {
    return impl_->DecryptFile(source, target, privateKeyHex);
}

}  // namespace cdrc
