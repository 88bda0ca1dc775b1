#pragma once

#include "cdrc/CurrentUserInfo.h"
#include "cdrc/Notification.h"
#include "cdrc/TrustedServerInfo.h"

#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace cdrc {

namespace db {
class Database;
}  // namespace db

// The application assets behind AppAssets (see there). Belongs to the thread
// that creates it; a relocation copies on a thread of its own and emits its
// progress and outcome there.
class AppAssetsImpl : public QObject {
    Q_OBJECT

public:
    explicit AppAssetsImpl(QString metaDbPath, QObject* parent = nullptr);
    // Cancels and waits for a running relocation, then closes the meta database.
    ~AppAssetsImpl() override;

    void SetAppConfig(const QString& key, const QString& value);
    QString GetAppConfig(const QString& key) const;

    void AddTrustedServer(const QString& serverUrl, const QString& info);
    void RemoveTrustedServer(const QString& serverUrl);
    QList<TrustedServerInfo> ListTrustedServers() const;

    void AddUser(const QString& serverUrl, const QString& userId, const QString& accessToken,
                 const QString& localDbFile, const QString& ciphertext);
    void RemoveUser(const QString& serverUrl, const QString& userId);
    QList<CurrentUserInfo> ListUsers(const QString& serverUrl) const;
    QString GetUserCiphertext(const QString& serverUrl, const QString& userId) const;
    void UpdateUserCiphertext(const QString& serverUrl, const QString& userId, const QString& ciphertext);

    void ChangeUserDBPath(const QString& serverUrl, const QString& userId, const QString& newDbPath,
                          const QString& key);
    // Whether a relocation has started and not yet ended.
    bool IsRelocating() const { return relocating_.load(); }
    // Makes a running relocation stop at its next step without a report:
    // its new files are removed and the old database stays in use.
    void CancelRelocation() { cancelRelocation_.store(true); }

    db::Database* MetaDb() const { return metaDb_.get(); }

signals:
    void UserDBPathChanged(QString server_url, QString user_id, QString new_db_path);
    void UserDBPathChangeFailed(QString server_url, QString user_id, QString new_db_path, cdrc::ErrorInfo error);
    void UserDBPathChangeProgress(QString server_url, QString user_id, QString new_db_path, int progress, int total);

private:
    struct Relocation;
    void Relocate(const Relocation& job);
    // Makes the new file, or takes over a killed relocation's leftovers
    // there; `targetOurs` tells whether the files there may be removed.
    // False (after `fail`) when the relocation cannot go on.
    bool PrepareTarget(const Relocation& job, bool& targetOurs, const std::function<void(const QString&)>& fail);
    // Points the user's row (and the wrapped key) at the new file; the
    // current database becomes the relocation's to remove.
    bool PointUserAt(const Relocation& job);

    QString metaDbPath_;
    std::unique_ptr<db::Database> metaDb_;
    std::atomic<bool> relocating_{false};
    std::atomic<bool> cancelRelocation_{false};
    std::thread relocation_;
};

}  // namespace cdrc
