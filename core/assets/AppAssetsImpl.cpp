#include "assets/AppAssetsImpl.h"

#include "assets/DomainDbCredential.h"
#include "assets/RelocationLeftovers.h"
#include "assets/UserDbCopy.h"
#include "cdrc/ByteHelpers.h"
#include "cdrc/CoreSettings.h"
#include "cdrc/PrivateFolders.h"
#include "db/Database.h"
#include "db/Records.h"
#include "db/Schema.h"
#include "runtime/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaType>
#include <QStringList>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace cdrc {

namespace {

std::string Utf8(const QString& text) { return text.toUtf8().toStdString(); }

// A stored text; never null, so that a stored empty text reads as one.
QString StoredText(const std::string& utf8) {
    QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    return text.isNull() ? QStringLiteral("") : text;
}

db::Expr UserRow(const QString& serverUrl, const QString& userId) {
    return db::Col("server_url") == serverUrl && db::Col("user_id") == userId;
}

std::optional<db::User> FirstUser(db::Database& meta, const QString& serverUrl, const QString& userId) {
    const auto rows = meta.getAllObjects<db::User>(db::kUserTable, db::Select(UserRow(serverUrl, userId)));
    if (!rows || rows->empty()) return std::nullopt;
    return rows->front();
}

template <typename T>
void RegisterNames(const char* fullName, const char* shortName) {
    qRegisterMetaType<T>(fullName);
    QMetaType::registerNormalizedTypedef(shortName, QMetaType::fromType<T>());
}

// Whether one of the two is a companion file of the other: moving a database
// onto its own companion (or the reverse) would have SQLite take one for the
// other's journal, and removing the old files would remove the new one.
bool CompanionOf(const QString& a, const QString& b) {
    const QString first = CanonicalDatabasePath(a);
    const QString second = CanonicalDatabasePath(b);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        if (first + QLatin1String(suffix) == second || second + QLatin1String(suffix) == first) return true;
    }
    return false;
}

Notification MoveFailed(const QString& newDbPath, const QString& reason) {
    return Notification(Notification::kChangeUserDbPathMoveFilesFailed, Notification::kError,
                        {{QStringLiteral("path"), newDbPath}, {QStringLiteral("reason"), reason}});
}

}  // namespace

// One relocation as the copying thread carries it out.
struct AppAssetsImpl::Relocation {
    QString serverUrl;
    QString userId;
    QString newDbPath;
    QString oldDbPath;
    QString key;
    // The current database, taken when the call is made, and the new one.
    std::shared_ptr<RelocationFiles> files;
};

AppAssetsImpl::AppAssetsImpl(QString metaDbPath, QObject* parent)
    : QObject(parent), metaDbPath_(std::move(metaDbPath)) {
    metaDb_ = db::OpenMetaDb(metaDbPath_);
    // What relocations killed on the way left behind goes now.
    if (const int removed = RemoveRelocationLeftovers(*metaDb_); removed > 0) {
        LogInfo(QStringLiteral("databases left by unfinished relocations removed"),
                {{QStringLiteral("removed"), removed}});
    }
    RegisterNames<LogLevel>("cdrc::LogLevel", "LogLevel");
    RegisterNames<TrustedServerInfo>("cdrc::TrustedServerInfo", "TrustedServerInfo");
    RegisterNames<Notification>("cdrc::ErrorInfo", "ErrorInfo");
}

AppAssetsImpl::~AppAssetsImpl() {
    CancelRelocation();
    if (relocation_.joinable()) relocation_.join();
    metaDb_.reset();
}

void AppAssetsImpl::SetAppConfig(const QString& key, const QString& value) {
    db::Meta row;
    row.cdrc_key = Utf8(key);
    row.cdrc_value = ToBlob(Utf8(value));
    metaDb_->insertOrReplaceObject(db::kMetaTable, row);
}

QString AppAssetsImpl::GetAppConfig(const QString& key) const {
    const auto rows =
        metaDb_->getAllObjects<db::Meta>(db::kMetaTable, db::Select(db::Col("cdrc_key") == db::Value::Text(Utf8(key))));
    if (!rows || rows->empty()) return QString();
    return StoredText(ToString(rows->front().cdrc_value));
}

void AppAssetsImpl::AddTrustedServer(const QString& serverUrl, const QString& info) {
    metaDb_->insertOrReplaceObject(db::kOrganizationTable, db::Organization{Utf8(serverUrl), Utf8(info)});
}

void AppAssetsImpl::RemoveTrustedServer(const QString& serverUrl) {
    metaDb_->deleteObjects(db::kOrganizationTable, db::Col("server_url") == serverUrl);
}

QList<TrustedServerInfo> AppAssetsImpl::ListTrustedServers() const {
    QList<TrustedServerInfo> servers;
    const auto rows = metaDb_->getAllObjects<db::Organization>(db::kOrganizationTable);
    if (!rows) return servers;
    for (const db::Organization& row : *rows) servers.append({StoredText(row.server_url), StoredText(row.info)});
    return servers;
}

void AppAssetsImpl::AddUser(const QString& serverUrl, const QString& userId, const QString&, const QString& localDbFile,
                            const QString& ciphertext) {
    static const db::Fields<db::User> columns = db::User::getObjectRelationBinding().fieldsWithout("id");
    // One transaction: a failed insert cannot leave the user without a row.
    metaDb_->runTransaction([&](db::Database& meta) {
        db::User row;
        row.user_id = Utf8(userId);
        row.server_url = Utf8(serverUrl);
        row.last_access_time = CurrentTimestamp();
        row.local_db_file = Utf8(localDbFile);
        if (ciphertext.isNull()) {
            if (const auto stored = FirstUser(meta, serverUrl, userId)) row.ciphertext = stored->ciphertext;
        } else {
            row.ciphertext = Utf8(ciphertext);
        }
        return meta.deleteObjects(db::kUserTable, UserRow(serverUrl, userId)) &&
               meta.insertOrReplaceObject(db::kUserTable, row, columns);
    });
}

void AppAssetsImpl::RemoveUser(const QString& serverUrl, const QString& userId) {
    metaDb_->deleteObjects(db::kUserTable, UserRow(serverUrl, userId));
}

QList<CurrentUserInfo> AppAssetsImpl::ListUsers(const QString& serverUrl) const {
    QList<CurrentUserInfo> users;
    const auto rows = metaDb_->getAllObjects<db::User>(db::kUserTable, db::Select(db::Col("server_url") == serverUrl));
    if (!rows) return users;
    for (const db::User& row : *rows) {
        users.append({StoredText(row.user_id), QString(), StoredText(row.last_access_token), QString()});
    }
    return users;
}

QString AppAssetsImpl::GetUserCiphertext(const QString& serverUrl, const QString& userId) const {
    const std::optional<db::User> row = FirstUser(*metaDb_, serverUrl, userId);
    return row ? StoredText(row->ciphertext) : QString();
}

void AppAssetsImpl::UpdateUserCiphertext(const QString& serverUrl, const QString& userId, const QString& ciphertext) {
    metaDb_->updateRows(db::kUserTable, {{"ciphertext", db::Value(ciphertext)}}, UserRow(serverUrl, userId));
}

void AppAssetsImpl::ChangeUserDBPath(const QString& serverUrl, const QString& userId, const QString& newDbPath,
                                     const QString& key) {
    const auto refuse = [&](const Notification& n) {
        LogNotification(QStringLiteral("ChangeUserDBPath refused."), n);
        emit UserDBPathChangeFailed(serverUrl, userId, newDbPath, n);
    };
    if (relocating_.load()) {
        refuse(Notification(Notification::kChangeUserDbPathMigrationInProgress, Notification::kError,
                            {{QStringLiteral("user_id"), userId}}));
        return;
    }
    if (relocation_.joinable()) relocation_.join();  // the last one has ended

    const std::optional<db::User> user = FirstUser(*metaDb_, serverUrl, userId);
    if (!user || user->local_db_file.empty()) {
        refuse(Notification(Notification::kChangeUserDbPathUserNotFound, Notification::kError,
                            {{QStringLiteral("server_url"), serverUrl}, {QStringLiteral("user_id"), userId}}));
        return;
    }
    Relocation job{
        serverUrl, userId, newDbPath, StoredText(user->local_db_file), key, std::make_shared<RelocationFiles>()};
    const QFileInfo target(newDbPath);
    if (newDbPath.isEmpty() || target.isRelative()) {
        refuse(MoveFailed(newDbPath, QStringLiteral("new_db_path not absolute")));
        return;
    }
    if (!QFileInfo::exists(job.oldDbPath)) {
        refuse(MoveFailed(newDbPath, QStringLiteral("current database file missing")));
        return;
    }
    // Only a regular file of the user's own, never through a link: what the
    // relocation copies, and removes once the row has moved.
    if (const std::optional<QString> why = job.files->TakeCurrent(job.oldDbPath)) {
        refuse(MoveFailed(newDbPath, *why));
        return;
    }
    if (SameDatabaseFile(job.oldDbPath, newDbPath)) {
        refuse(MoveFailed(newDbPath, QStringLiteral("new_db_path is the current database file")));
        return;
    }
    if (CompanionOf(job.oldDbPath, newDbPath)) {
        refuse(MoveFailed(newDbPath, QStringLiteral("new_db_path is a companion file of the current database")));
        return;
    }
    // New folders are the user's alone, as the database files are.
    if (!detail::MakePrivatePath(target.absolutePath())) {
        refuse(MoveFailed(newDbPath, QStringLiteral("mkdir failed")));
        return;
    }

    LogInfo(QStringLiteral("ChangeUserDBPath started"), {{QStringLiteral("server_url"), serverUrl},
                                                         {QStringLiteral("user_id"), userId},
                                                         {QStringLiteral("old_db_path"), job.oldDbPath},
                                                         {QStringLiteral("new_db_path"), newDbPath}});
    cancelRelocation_.store(false);
    relocating_.store(true);
    relocation_ = std::thread([this, job] { Relocate(job); });
}

void AppAssetsImpl::Relocate(const Relocation& job) {
    // Whether the file at the new path is this relocation's own, made by it
    // and recorded before its name appeared. Only such files are removed.
    bool targetOurs = false;
    const auto fail = [&](const QString& reason) {
        if (targetOurs) job.files->RemoveTarget(*metaDb_);
        relocating_.store(false);
        if (cancelRelocation_.load()) return;  // the object is going away
        const Notification n = MoveFailed(job.newDbPath, reason);
        LogNotification(QStringLiteral("ChangeUserDBPath failed."), n);
        emit UserDBPathChangeFailed(job.serverUrl, job.userId, job.newDbPath, n);
    };

    const RelocationTargetClaim claim(job.newDbPath);
    if (!claim.Held()) {
        fail(QStringLiteral("another relocation is moving a database to new_db_path"));
        return;
    }
    if (!PrepareTarget(job, targetOurs, fail)) return;

    const QByteArray key = job.key.toUtf8();
    db::Database target(job.newDbPath);
    target.setCipherKey(key);
    // Every connection on the new path opens it by name: it must have the
    // file made open before anything is written there.
    if (!target.canOpen()) {
        target.close();
        fail(QStringLiteral("opening the new database failed"));
        return;
    }
    if (const std::optional<QString> replaced = job.files->ProveTargetOpenIn(target)) {
        target.close();
        fail(*replaced);
        return;
    }
    if (!db::CreateDomainDbSchema(target)) {
        target.close();
        fail(QStringLiteral("CreateDomainDbSchema failed"));
        return;
    }

    // First the old database is held for writing from before the copy until
    // it refuses writes, in one transaction of its own: every commit
    // acknowledged on it is in the copy, and none is acknowledged on it from
    // then on. Other connections (this process's own included) wait
    // meanwhile, as for any writer. Only then does the user's row follow: a
    // relocation killed between the two leaves the row on the old database,
    // which holds every commit, and whose next opening lets it take writes
    // again.
    db::Database source(job.oldDbPath);
    source.setCipherKey(key);
    if (!source.canOpen()) {
        target.close();
        fail(QStringLiteral("opening the old database failed"));
        return;
    }
    std::optional<QString> failure;
    bool held = false;
    const bool closed = source.runTransaction([&](db::Database& old) {
        held = true;
        failure = job.files->ProveCurrentOpenIn(old);
        if (failure) return false;
        const int total = DomainDbTableCount();
        failure = CopyDomainDb(
            target, job.oldDbPath, key,
            [&](int done) { emit UserDBPathChangeProgress(job.serverUrl, job.userId, job.newDbPath, done, total); },
            cancelRelocation_);
        if (failure) return false;
        if (cancelRelocation_.load()) {
            failure = QStringLiteral("cancelled");
            return false;
        }
        // The copy went into the file made, which its path names still.
        failure = job.files->ProveTargetOpenIn(target);
        if (failure) return false;
        if (!RefuseWritesFromNowOn(old)) {
            failure = QStringLiteral("closing the old database to writers failed");
            return false;
        }
        return true;
    });
    target.close();
    if (!closed) {
        source.close();
        if (!failure) {
            failure = held ? QStringLiteral("closing the old database to writers failed")
                           : QStringLiteral("the current database is in use");
        }
        fail(*failure);
        return;
    }

    // The row follows under the old database's write lock again: whoever
    // opened the old database meanwhile and found it refusing writes with the
    // row still on it has let it take writes again, and the row stays then.
    // Both paths must still name the two files: the row is to name the very
    // file the copy went into, and what the relocation removes afterwards is
    // the very file it copied.
    bool pointed = false;
    const bool settled = source.runTransaction([&](db::Database& old) {
        const std::optional<bool> refusing = RefusesWrites(old);
        if (!refusing || !*refusing) {
            failure = QStringLiteral("the current database took writes again meanwhile");
            return false;
        }
        failure = job.files->ProveBothNamed();
        if (!failure) failure = job.files->ProveCurrentOpenIn(old);
        if (failure) return AllowWritesAgain(old);
        pointed = PointUserAt(job);
        if (pointed) return true;  // nothing written here
        failure = QStringLiteral("updating the user's row failed");
        return AllowWritesAgain(old);
    });
    source.close();
    if (!pointed) {
        if (!settled && failure != QStringLiteral("the current database took writes again meanwhile")) {
            LogWarning(QStringLiteral("the current database refuses writes until it is opened again"),
                       {{QStringLiteral("path"), job.oldDbPath}});
        }
        fail(failure.value_or(QStringLiteral("the current database is in use")));
        return;
    }

    // The old database is the relocation's own now: the very files copied,
    // never the files just moved into.
    job.files->RemoveCurrent(*metaDb_);
    relocating_.store(false);
    LogInfo(QStringLiteral("ChangeUserDBPath completed"),
            {{QStringLiteral("user_id"), job.userId}, {QStringLiteral("new_db_path"), job.newDbPath}});
    if (!cancelRelocation_.load()) emit UserDBPathChanged(job.serverUrl, job.userId, job.newDbPath);
}

bool AppAssetsImpl::PrepareTarget(const Relocation& job, bool& targetOurs,
                                  const std::function<void(const QString&)>& fail) {
    const QString taken = QStringLiteral("new_db_path is taken by a file this program did not make");
    if (AnyDatabaseFileExists(job.newDbPath)) {
        // Only what a killed relocation left there is replaced; anything else
        // is left as it is, unopened.
        switch (CheckRelocationLeftover(*metaDb_, job.newDbPath)) {
        case Leftover::Ours: break;
        case Leftover::NotOurs: fail(taken); return false;
        case Leftover::CannotTellNow:
            fail(QStringLiteral("new_db_path holds files that cannot be checked now"));
            return false;
        }
        LogInfo(QStringLiteral("replacing what an unfinished relocation left"),
                {{QStringLiteral("path"), job.newDbPath}});
        if (RemoveRelocationLeftover(*metaDb_, job.newDbPath) != Leftover::Ours ||
            AnyDatabaseFileExists(job.newDbPath)) {
            fail(QStringLiteral("new_db_path holds what an unfinished relocation left, and it cannot be removed"));
            return false;
        }
    }
    switch (job.files->MakeTarget(*metaDb_, job.newDbPath, job.key.toUtf8())) {
    case TargetCreation::Created: targetOurs = true; return true;
    case TargetCreation::Taken: fail(taken); return false;
    case TargetCreation::Failed: break;
    }
    fail(QStringLiteral("creating the new file failed"));
    return false;
}

bool AppAssetsImpl::PointUserAt(const Relocation& job) {
    // The user's row and the wrapped key move together: the key row is
    // found by the database's path. In the same step the new file stops
    // being the relocation's own and the old one becomes so.
    const std::string oldKeyRow = Utf8(WrappedDomainKeyRowKey(job.serverUrl, job.userId, job.oldDbPath));
    const std::string newKeyRow = Utf8(WrappedDomainKeyRowKey(job.serverUrl, job.userId, job.newDbPath));
    return metaDb_->runTransaction([&](db::Database& meta) {
        if (!meta.updateRows(db::kUserTable, {{"local_db_file", db::Value(job.newDbPath)}},
                             UserRow(job.serverUrl, job.userId)) ||
            meta.changes() == 0) {
            return false;
        }
        if (!job.files->RecordCurrentAsOld(meta)) return false;
        const auto wrapped =
            meta.getAllObjects<db::Meta>(db::kMetaTable, db::Select(db::Col("cdrc_key") == db::Value::Text(oldKeyRow)));
        if (!wrapped) return false;
        if (wrapped->empty()) return true;
        db::Meta moved = wrapped->front();
        moved.cdrc_key = newKeyRow;
        return meta.insertOrReplaceObject(db::kMetaTable, moved) &&
               meta.deleteObjects(db::kMetaTable, db::Col("cdrc_key") == db::Value::Text(oldKeyRow));
    });
}

}  // namespace cdrc
