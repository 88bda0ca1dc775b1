// Database work in a process of its own, for the tests that run it beside a
// relocation or kill it half-way. The database key comes in CDRC_HELPER_DB_KEY.
//
//   core_database_work_helper commit <database> <label>
//     Prints "ready" once the database is open, then commits one generation
//     after another (a row "generation:<label>:<n>" of the table meta, each in
//     a transaction of its own) and prints "committed <n>" or "refused <n>"
//     for each, until its standard input closes.
//
//   core_database_work_helper follow <meta database> <server url> <user id> <label>
//     The same, into the database the user's row names: after a refusal it
//     reads the row again and opens the database named there when that is
//     another file.
//
//   core_database_work_helper prepare <meta database> <server url> <user id> <database>
//     Makes the user's domain database (its schema and a domain) and the
//     user's row naming it.
//
//   core_database_work_helper start <meta database> <server url> <user id>
//     Does what the program's start does with them: opens the application's
//     assets, then the user's database the row names; prints "started <path>".
//
//   core_database_work_helper row <meta database> <server url> <user id>
//     Prints the path the user's row names.
//
//   core_database_work_helper generations <database> <label>
//     Prints the generations of <label> the database holds, one a line.
//
//   core_database_work_helper relocate <meta database> <server url> <user id> <new path> [hold]
//     Prints "ready", waits for one byte on its standard input, starts the
//     relocation of the user's database and prints "started", then
//     "progress <n>" for each table copied and "changed" or "failed <reason>"
//     at the end. With "hold", the copy stops after its first table until one
//     more byte arrives.

#include "cdrc/AppAssets.h"
#include "cdrc/UserAssets.h"
#include "db/Database.h"
#include "db/Records.h"
#include "db/Schema.h"

#include "assets/AppAssetsImpl.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QString>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace {

void say(const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    // Unbuffered: the test acts on each line as soon as it is written.
    if (::write(STDOUT_FILENO, bytes.constData(), static_cast<size_t>(bytes.size())) != bytes.size()) {
        ::_exit(3);
    }
}

QByteArray databaseKey() { return qgetenv("CDRC_HELPER_DB_KEY"); }

// Whether the standard input has closed (or brought anything), waiting at
// most `waitMs` for it: the pace of the writer's loop.
bool inputClosed(int waitMs) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    return ::poll(&input, 1, waitMs) > 0;
}

// The path the user's row names; empty when there is none.
QString rowPath(const QString& metaPath, const QString& serverUrl, const QString& userId) {
    cdrc::db::Database meta(metaPath);
    const auto rows =
        meta.query("SELECT local_db_file FROM user WHERE server_url = ? AND user_id = ?", {serverUrl, userId});
    return rows && !rows->empty() ? QString::fromStdString(rows->front().front().bytes()) : QString();
}

// Commits generations into the database at `path`; with `metaPath`, into the
// one the user's row names, followed after each refusal.
int commit(QString path, const std::string& label, const QString& metaPath = QString(),
           const QString& serverUrl = QString(), const QString& userId = QString()) {
    auto open = [](const QString& at) {
        auto database = std::make_unique<cdrc::db::Database>(at);
        database->setCipherKey(databaseKey());
        return database;
    };
    if (!metaPath.isEmpty()) path = rowPath(metaPath, serverUrl, userId);
    auto database = open(path);
    if (!database->canOpen()) {
        std::fprintf(stderr, "cannot open %s\n", qPrintable(path));
        return 1;
    }
    say(QStringLiteral("ready"));
    for (int generation = 1; !inputClosed(2); ++generation) {
        const std::string key = "generation:" + label + ":" + std::to_string(generation);
        const bool committed = database->runTransaction([&](cdrc::db::Database& d) {
            return d.execute("INSERT INTO meta (cdrc_key, cdrc_value) VALUES (?, ?)",
                             {key, cdrc::db::Value::MakeBlob(key)});
        });
        say(QStringLiteral("%1 %2").arg(committed ? "committed" : "refused").arg(generation));
        if (committed || metaPath.isEmpty()) continue;
        const QString named = rowPath(metaPath, serverUrl, userId);
        if (!named.isEmpty() && named != path) {
            database = open(named);
            path = named;
        }
    }
    return 0;
}

int prepare(const QString& metaPath, const QString& serverUrl, const QString& userId, const QString& path) {
    {
        cdrc::db::Database database(path);
        database.setCipherKey(databaseKey());
        if (!cdrc::db::CreateDomainDbSchema(database)) return 1;
        cdrc::db::Domain domain;
        domain.domain_code = "D-1";
        domain.name = "Domain";
        if (!database.insertObjects(cdrc::db::kDomainTable, std::vector<cdrc::db::Domain>{domain})) return 1;
    }
    cdrc::AppAssets(metaPath).AddUser(serverUrl, userId, QString(), path, QStringLiteral("c"));
    return rowPath(metaPath, serverUrl, userId) == path ? 0 : 1;
}

int start(const QString& metaPath, const QString& serverUrl, const QString& userId) {
    { cdrc::AppAssets assets(metaPath); }
    const QString path = rowPath(metaPath, serverUrl, userId);
    cdrc::UserAssets user(path, QString::fromUtf8(databaseKey()));
    user.SetMetaDbPath(metaPath);
    user.SetCurrentUser(userId, QString(), serverUrl, QString(), QString());
    user.Initialize();
    if (user.GetDomainDb() == nullptr) return 1;
    say(QStringLiteral("started ") + path);
    return 0;
}

int generations(const QString& path, const std::string& label) {
    cdrc::db::Database database(path);
    database.setCipherKey(databaseKey());
    const auto rows = database.query("SELECT cdrc_key FROM meta WHERE cdrc_key LIKE ?", {"generation:" + label + ":%"});
    if (!rows) return 1;
    for (const auto& row : *rows) say(QString::fromStdString(row.front().bytes()).section(QLatin1Char(':'), 2));
    return 0;
}

// One byte from the standard input; false when it has closed.
bool awaitByte() {
    char byte = 0;
    return ::read(STDIN_FILENO, &byte, 1) == 1;
}

int relocate(const QString& metaPath, const QString& serverUrl, const QString& userId, const QString& newPath,
             bool hold) {
    cdrc::AppAssets assets(metaPath);
    QSemaphore ended;
    cdrc::AppAssetsImpl* impl = assets.Implementation();
    QObject::connect(
        impl, &cdrc::AppAssetsImpl::UserDBPathChangeProgress, impl,
        [hold](const QString&, const QString&, const QString&, int progress, int) {
            say(QStringLiteral("progress %1").arg(progress));
            if (hold && progress == 1 && !awaitByte()) {
                ::_exit(2);
            }
        },
        Qt::DirectConnection);
    QObject::connect(
        impl, &cdrc::AppAssetsImpl::UserDBPathChanged, impl,
        [&] {
            say(QStringLiteral("changed"));
            ended.release();
        },
        Qt::DirectConnection);
    QObject::connect(
        impl, &cdrc::AppAssetsImpl::UserDBPathChangeFailed, impl,
        [&](const QString&, const QString&, const QString&, const cdrc::Notification& failure) {
            say(QStringLiteral("failed ") + failure.params.value(QStringLiteral("reason")).toString());
            ended.release();
        },
        Qt::DirectConnection);
    say(QStringLiteral("ready"));
    if (!awaitByte()) {
        return 2;
    }
    assets.ChangeUserDBPath(serverUrl, userId, newPath, QString::fromUtf8(databaseKey()));
    say(QStringLiteral("started"));
    ended.acquire();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const auto arg = [&](int i) { return QString::fromLocal8Bit(argv[i]); };
    if (argc == 4 && std::strcmp(argv[1], "commit") == 0) {
        return commit(arg(2), argv[3]);
    }
    if (argc == 6 && std::strcmp(argv[1], "follow") == 0) return commit(QString(), argv[5], arg(2), arg(3), arg(4));
    if (argc == 6 && std::strcmp(argv[1], "prepare") == 0) return prepare(arg(2), arg(3), arg(4), arg(5));
    if (argc == 5 && std::strcmp(argv[1], "start") == 0) return start(arg(2), arg(3), arg(4));
    if (argc == 5 && std::strcmp(argv[1], "row") == 0) {
        const QString path = rowPath(arg(2), arg(3), arg(4));
        if (path.isEmpty()) return 1;
        say(path);
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "generations") == 0) return generations(arg(2), argv[3]);
    const bool hold = argc == 7 && std::strcmp(argv[6], "hold") == 0;
    if ((argc == 6 || hold) && std::strcmp(argv[1], "relocate") == 0) {
        return relocate(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                        QString::fromLocal8Bit(argv[4]), QString::fromLocal8Bit(argv[5]), hold);
    }
    std::fprintf(stderr,
                 "usage: %s commit <database> <label> | follow|prepare|start|row <meta database> <server url> <user "
                 "id> [<label>|<database>] | generations <database> <label> | relocate <meta database> <server url> "
                 "<user id> <new path> [hold]\n",
                 argv[0]);
    return 2;
}
