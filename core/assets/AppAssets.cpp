/*
 * Passes each call on to the AppAssetsImpl it owns, which works on the meta database at
 * metaDbPath. Calls finish their database work before they return. Only ChangeUserDBPath may go on
 * afterwards, on a thread of its own, with its outcome arriving through the signals connected in
 * the constructor.
 */
#include "cdrc/AppAssets.h"

#include "assets/AppAssetsImpl.h"

namespace cdrc {

AppAssets::AppAssets(const QString& metaDbPath, QObject* parent)
    : QObject(parent), impl_(new AppAssetsImpl(metaDbPath, this)) {
    // A relocation reports from its own thread: those reports arrive here
    // queued and are emitted again on this object's thread.
    connect(impl_, &AppAssetsImpl::UserDBPathChanged, this, &AppAssets::UserDBPathChanged);
    connect(impl_, &AppAssetsImpl::UserDBPathChangeFailed, this, &AppAssets::UserDBPathChangeFailed);
    connect(impl_, &AppAssetsImpl::UserDBPathChangeProgress, this, &AppAssets::UserDBPathChangeProgress);
}

// Deleted here, not left to QObject's child cleanup, so that a running relocation is cancelled and
// joined while this object's signals still exist.
AppAssets::~AppAssets() { delete std::exchange(impl_, nullptr); }

void AppAssets::SetAppConfig(const QString& key, const QString& value) { impl_->SetAppConfig(key, value); }

// Null when the key has no row; a stored empty text comes back empty but not null.
QString AppAssets::GetAppConfig(const QString& key) const { return impl_->GetAppConfig(key); }

void AppAssets::AddTrustedServer(const QString& serverUrl, const QString& info) {
    impl_->AddTrustedServer(serverUrl, info);
}

void AppAssets::RemoveTrustedServer(const QString& serverUrl) { impl_->RemoveTrustedServer(serverUrl); }

QList<TrustedServerInfo> AppAssets::ListTrustedServers() const { return impl_->ListTrustedServers(); }

// A null ciphertext keeps the one already stored for this user; an empty, non-null one replaces
// it.
void AppAssets::AddUser(const QString& serverUrl, const QString& userId, const QString& accessToken,
                        const QString& localDbFile, const QString& ciphertext) {
    impl_->AddUser(serverUrl, userId, accessToken, localDbFile, ciphertext);
}

void AppAssets::RemoveUser(const QString& serverUrl, const QString& userId) { impl_->RemoveUser(serverUrl, userId); }

QList<CurrentUserInfo> AppAssets::ListUsers(const QString& serverUrl) const { return impl_->ListUsers(serverUrl); }

QString AppAssets::GetUserCiphertext(const QString& serverUrl, const QString& userId) const {
    return impl_->GetUserCiphertext(serverUrl, userId);
}

void AppAssets::UpdateUserCiphertext(const QString& serverUrl, const QString& userId, const QString& ciphertext) {
    impl_->UpdateUserCiphertext(serverUrl, userId, ciphertext);
}

// A refusal, such as a relocation still running, is reported before this returns.
void AppAssets::ChangeUserDBPath(const QString& serverUrl, const QString& userId, const QString& newDbPath,
                                 const QString& key) {
    impl_->ChangeUserDBPath(serverUrl, userId, newDbPath, key);
}

}  // namespace cdrc
