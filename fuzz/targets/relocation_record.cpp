// The records that relocations of a user's database keep in the meta
// database, read back by the start's sweep (core/assets/RelocationLeftovers).
// Each line of the input is one record, "<path> <record text>", the path
// one of "@LEFTOVER@", "@NAMED@" and "@USERS@" (a line naming anything else
// is dropped: the target never touches the machine's files). Three
// databases lie in a scratch folder, each with a write-ahead log beside it:
// "leftover.db", as a killed relocation leaves its new database; "named.db",
// which a user's row names; and "users.db", a file of the user's. In a
// record, "@LEFTOVER_ID@" and "@LEFTOVER_WAL_ID@" stand for the identities of
// the leftover and of its log as a relocation records them, "@NAMED_ID@" for
// the named database's, and "@USERS_PLACE@" for the device and inode of the
// user's file alone. Whatever the records say: the named database, the
// user's files and their logs stay; the leftover goes only when a record of
// its path names its very identity, and its log only with it and only when
// that record names the log's very identity too.

#include "FuzzSupport.h"

#include "assets/RelocationLeftovers.h"
#include "db/Database.h"
#include "db/Schema.h"
#include "tcrypto/file_identity.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>

#include <sys/stat.h>

#include <memory>
#include <string>

namespace {

QString g_folder;
std::unique_ptr<cdrc::db::Database> g_meta;

QString In(const char* name) { return g_folder + QLatin1Char('/') + QLatin1String(name); }

void Put(const QString& path, const QByteArray& content) {
    QFile::remove(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
        cdrc::fuzz::Violation("fixture written", "cannot write " + path.toStdString());
    }
}

tcrypto::file_identity IdentityOf(const QString& path) {
    tcrypto::file_identity id;
    if (!tcrypto::identify_own_file(QFile::encodeName(path).toStdString(), id)) {
        cdrc::fuzz::Violation("fixture found", "cannot identify " + path.toStdString());
    }
    return id;
}

QByteArray Text(const tcrypto::file_identity& id) { return QByteArray::fromStdString(tcrypto::identity_text(id)); }

bool Exists(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cdrc::fuzz::EnsureApplication();
    g_folder = cdrc::fuzz::FreshFolder(QStringLiteral("relocation"));
    g_meta = cdrc::db::OpenMetaDb(cdrc::fuzz::FreshFolder(QStringLiteral("meta")) + QStringLiteral("/meta.db"));
    if (!g_meta->execute("INSERT INTO user (user_id, server_url, local_db_file) VALUES ('user', 'https://server', ?)",
                         {In("named.db")})) {
        cdrc::fuzz::Violation("fixture written", "cannot write the user's row");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const char* name : {"leftover.db", "named.db", "users.db"}) {
        Put(In(name), QByteArray("the database ") + name);
        Put(In(name) + QStringLiteral("-wal"), QByteArray("the log of ") + name);
    }
    const QByteArray leftoverId = Text(IdentityOf(In("leftover.db")));
    const QByteArray logId = Text(IdentityOf(In("leftover.db-wal")));
    const tcrypto::file_identity users = IdentityOf(In("users.db"));

    QByteArray input = cdrc::fuzz::View(data, size);
    input.replace("@LEFTOVER_ID@", leftoverId);
    input.replace("@LEFTOVER_WAL_ID@", logId);
    input.replace("@NAMED_ID@", Text(IdentityOf(In("named.db"))));
    input.replace("@USERS_PLACE@",
                  QByteArray::fromStdString(std::to_string(users.device) + " " + std::to_string(users.inode)));

    if (!g_meta->execute("DELETE FROM meta WHERE substr(cdrc_key, 1, 17) = 'relocation_files:'")) {
        cdrc::fuzz::Violation("records written", "cannot clear the records");
    }
    bool leftoverProven = false;
    bool logProven = false;
    int records = 0;
    for (const QByteArray& line : input.split('\n')) {
        const qsizetype space = line.indexOf(' ');
        const QByteArray token = line.left(space);
        const char* name = token == "@LEFTOVER@" ? "leftover.db"
                           : token == "@NAMED@"  ? "named.db"
                           : token == "@USERS@"  ? "users.db"
                                                 : nullptr;
        if (name == nullptr || space < 0) continue;
        const QByteArray record = line.mid(space + 1);
        const std::string key = "relocation_files:" + cdrc::CanonicalDatabasePath(In(name)).toUtf8().toStdString();
        if (!g_meta->execute("INSERT OR REPLACE INTO meta (cdrc_key, cdrc_value) VALUES (?, ?)",
                             {key, cdrc::db::Value::MakeBlob(record.toStdString())})) {
            cdrc::fuzz::Violation("records written", "cannot write a record");
        }
        ++records;
        if (token == "@LEFTOVER@" && record.contains(leftoverId)) {
            leftoverProven = true;
            logProven = logProven || record.contains(logId);
        }
    }

    const int removed = cdrc::RemoveRelocationLeftovers(*g_meta);
    cdrc::fuzz::Trace(std::to_string(records) + " record(s), " + std::to_string(removed) + " removed");
    for (const char* name : {"named.db", "named.db-wal", "users.db", "users.db-wal"}) {
        FUZZ_CHECK(Exists(In(name)), std::string(name) + " was removed");
    }
    FUZZ_CHECK(Exists(In("leftover.db")) || leftoverProven, "the leftover went without a record of its identity");
    FUZZ_CHECK(Exists(In("leftover.db-wal")) || (!Exists(In("leftover.db")) && logProven),
               "a log went without its database, or without a record of its identity");
    FUZZ_CHECK(removed == (Exists(In("leftover.db")) ? 0 : 1), "a wrong count");
    return 0;
}
