// Database work in a process of its own, for the tests that run it beside a
// relocation or kill it half-way. The database key comes in CDRC_HELPER_DB_KEY.
//
//   core_database_work_helper commit <database> <label>
//     Prints "ready" once the database is open, then commits one generation
//     after another (a row "generation:<label>:<n>" of the table meta, each in
//     a transaction of its own) and prints "committed <n>" or "refused <n>"
//     for each, until its standard input closes.
//
//   core_database_work_helper relocate <meta database> <server url> <user id> <new path> [hold]
//     Prints "ready", waits for one byte on its standard input, starts the
//     relocation of the user's database and prints "started", then
//     "progress <n>" for each table copied and "changed" or "failed <reason>"
//     at the end. With "hold", the copy stops after its first table until one
//     more byte arrives.

#include "cdrc/AppAssets.h"
#include "db/Database.h"

#include "assets/AppAssetsImpl.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QString>

#include <cstdio>
#include <cstring>
#include <string>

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

int commit(const QString& path, const std::string& label) {
    cdrc::db::Database database(path);
    database.setCipherKey(databaseKey());
    if (!database.canOpen()) {
        std::fprintf(stderr, "cannot open %s\n", qPrintable(path));
        return 1;
    }
    say(QStringLiteral("ready"));
    for (int generation = 1; !inputClosed(2); ++generation) {
        const std::string key = "generation:" + label + ":" + std::to_string(generation);
        const bool committed = database.runTransaction([&](cdrc::db::Database& d) {
            return d.execute("INSERT INTO meta (cdrc_key, cdrc_value) VALUES (?, ?)",
                             {key, cdrc::db::Value::MakeBlob(key)});
        });
        say(QStringLiteral("%1 %2").arg(committed ? "committed" : "refused").arg(generation));
    }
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
    if (argc == 4 && std::strcmp(argv[1], "commit") == 0) {
        return commit(QString::fromLocal8Bit(argv[2]), argv[3]);
    }
    const bool hold = argc == 7 && std::strcmp(argv[6], "hold") == 0;
    if ((argc == 6 || hold) && std::strcmp(argv[1], "relocate") == 0) {
        return relocate(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                        QString::fromLocal8Bit(argv[4]), QString::fromLocal8Bit(argv[5]), hold);
    }
    std::fprintf(stderr,
                 "usage: %s commit <database> <label> | relocate <meta database> <server url> <user id> <new path> "
                 "[hold]\n",
                 argv[0]);
    return 2;
}
