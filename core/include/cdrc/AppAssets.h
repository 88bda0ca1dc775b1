#pragma once

#include "cdrc/CurrentUserInfo.h"
#include "cdrc/Notification.h"
#include "cdrc/TrustedServerInfo.h"

#include <QList>
#include <QObject>
#include <QString>

namespace cdrc {

class AppAssetsImpl;

// The application-wide store of the core library: one plain meta database
// with the application settings, the trusted servers and the users known on
// this machine. Every call runs on the caller's thread and reports no
// database failure (readers then give empty results); only the relocation of
// a user's domain database reports, through its signals, which are emitted
// on this object's thread.
class AppAssets : public QObject {
    Q_OBJECT

public:
    // Opens the meta database (creating it and its tables when missing).
    explicit AppAssets(const QString& metaDbPath, QObject* parent = nullptr);
    // Stops a relocation still running (its new files are removed, the old
    // database stays in use) and closes the meta database.
    ~AppAssets() override;

    // Settings: keys and values exactly as given. GetAppConfig gives a null
    // text for a key never set.
    void SetAppConfig(const QString& key, const QString& value);
    QString GetAppConfig(const QString& key) const;

    // One row per server URL; the last info wins.
    void AddTrustedServer(const QString& serverUrl, const QString& info);
    void RemoveTrustedServer(const QString& serverUrl);
    QList<TrustedServerInfo> ListTrustedServers() const;

    // Replaces the user's row of that server (the access token is not kept).
    // A null ciphertext keeps the stored one; an empty one clears it.
    void AddUser(const QString& serverUrl, const QString& userId, const QString& accessToken,
                 const QString& localDbFile, const QString& ciphertext);
    void RemoveUser(const QString& serverUrl, const QString& userId);
    // The users of that server, by id only: names, tokens and refresh tokens
    // are not stored.
    QList<CurrentUserInfo> ListUsers(const QString& serverUrl) const;
    QString GetUserCiphertext(const QString& serverUrl, const QString& userId) const;
    void UpdateUserCiphertext(const QString& serverUrl, const QString& userId, const QString& ciphertext);

    // Moves the user's domain database, keyed with `key` (empty: unencrypted),
    // to `newDbPath`. Refusals are signalled before the call returns; the copy
    // runs on a thread of its own and ends in exactly one of
    // UserDBPathChanged or UserDBPathChangeFailed. The old files are removed
    // only after every table has been copied and counted and the user's row
    // (with the stored wrapped key) points at the new file.
    void ChangeUserDBPath(const QString& serverUrl, const QString& userId, const QString& newDbPath,
                          const QString& key);

    // The implementation behind this object (for the library's own tests).
    AppAssetsImpl* Implementation() const { return impl_; }

signals:
    void UserDBPathChanged(QString server_url, QString user_id, QString new_db_path);
    void UserDBPathChangeFailed(QString server_url, QString user_id, QString new_db_path, cdrc::ErrorInfo error);
    // One more table copied: `progress` of `total` (the number of tables).
    void UserDBPathChangeProgress(QString server_url, QString user_id, QString new_db_path, int progress, int total);

private:
    AppAssetsImpl* impl_;
};

}  // namespace cdrc
