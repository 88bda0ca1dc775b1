// A reply of the service's REST server: the envelope as the REST client
// reads it, and, when it is accepted, its data merged by every updater that
// pulls server objects into the domain database. The input is the body, or
// a status line ("200", optionally followed by a transport error number),
// "%%" and the body.
//
// Properties: the client ends every reply with exactly one Finished after
// exactly one outcome, and an accepted reply carries resultCode 200.

#include "FuzzSupport.h"

#include "api/HttpApi.h"
#include "api/sync/AuditUpdaters.h"
#include "api/sync/DomainUpdaters.h"
#include "api/sync/InstanceUpdaters.h"
#include "api/sync/MessageListUpdater.h"
#include "db/Database.h"
#include "db/Schema.h"
#include "db/UserConfigInterface.h"

#include <QDir>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// A finished reply with the given status, transport error and body, as the
// network library hands it to its receiver.
class CannedReply final : public QNetworkReply {
public:
    // Everything is set before the reply is handed over, so the receiver finds it already open and
    // finished and has no network signal to wait for. A status of 0 or less leaves the status
    // attribute unset, as when no HTTP answer arrived. The body stays readable even when an error
    // is set.
    CannedReply(int status, NetworkError error, QByteArray body) : body_(std::move(body)) {
        setOperation(QNetworkAccessManager::PostOperation);
        setUrl(QUrl(QStringLiteral("http://127.0.0.1/api/domain/syncChanges")));
        if (status > 0) {
            setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
        }
        if (error != NoError) {
            setError(error, QStringLiteral("canned transport error"));
        }
        open(QIODevice::ReadOnly);
        setFinished(true);
    }

    void abort() override {}
    bool isSequential() const override { return true; }
    // Adds what QIODevice has already buffered to the unread rest of the body; leaving out either
    // part would make a reader stop early.
    qint64 bytesAvailable() const override { return body_.size() - offset_ + QIODevice::bytesAvailable(); }

protected:
    // Copies at most what is left and moves the offset on. A body of 10 bytes read in fours gives
    // 4, 4, 2 and then 0.
    qint64 readData(char* data, qint64 maxSize) override {
        const qint64 n = std::min<qint64>(maxSize, body_.size() - offset_);
        std::memcpy(data, body_.constData() + offset_, static_cast<size_t>(n));
        offset_ += n;
        return n;
    }

private:
    QByteArray body_;
    qint64 offset_ = 0;
};

// Keeps configuration in memory. The single instance outlives each database, so a value stored
// during one input is still there for later ones, even after OpenDatabase() has run again.
class Settings final : public UserConfigInterface {
public:
    QString GetUserAccessToken() override { return QStringLiteral("token"); }
    void SetUserConfig(const QString& key, const QString& value) override { values_.insert(key, value); }
    QString GetUserConfig(const QString& key) override { return values_.value(key); }

private:
    QHash<QString, QString> values_;
};

// Declared ahead of the updaters, which hold its raw pointer: statics are destroyed in reverse
// order, so the updaters go first at exit.
std::unique_ptr<cdrc::db::Database> g_database;
Settings* g_settings = nullptr;
std::vector<std::unique_ptr<cdrc::ApiDataUpdater>> g_updaters;
int g_inputs = 0;

// Replaces the database and rebuilds the updaters around it. The old updaters are cleared before
// the database is reset because they were given its raw pointer; the other order would leave them
// dangling in between.
void OpenDatabase() {
    g_updaters.clear();
    g_database.reset();
    const QString path = QDir(cdrc::fuzz::FreshFolder(QStringLiteral("db"))).filePath(QStringLiteral("domain.db"));
    g_database = std::make_unique<cdrc::db::Database>(path);
    if (!cdrc::db::CreateDomainDbSchema(*g_database)) {
        cdrc::fuzz::Violation("schema created", "cannot create the domain database");
    }
    cdrc::db::Database* db = g_database.get();
    const QString server = QStringLiteral("http://127.0.0.1:9");
    g_updaters.push_back(std::make_unique<cdrc::DomainChangesUpdater>(db, g_settings, server));
    g_updaters.push_back(std::make_unique<cdrc::DomainListUpdater>(db, g_settings, server));
    g_updaters.push_back(std::make_unique<cdrc::InstanceChangesUpdater>(db, g_settings, server));
    g_updaters.push_back(std::make_unique<cdrc::InstanceListUpdater>(db, g_settings, server, QStringLiteral("d1")));
    g_updaters.push_back(
        std::make_unique<cdrc::AuditListInstanceUpdater>(db, g_settings, server, QStringLiteral("d1")));
    g_updaters.push_back(std::make_unique<cdrc::AuditChangesUpdater>(db, g_settings, server));
    g_updaters.push_back(
        std::make_unique<cdrc::AuditListWhitelistUpdater>(db, g_settings, server, 1, QStringLiteral("d1")));
    g_updaters.push_back(
        std::make_unique<cdrc::MessageListUpdater>(db, g_settings, server, QStringLiteral("u1"), 0, -1));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cdrc::fuzz::EnsureApplication();
    // Must come before OpenDatabase(), which passes this pointer to each updater it creates.
    g_settings = new Settings;
    OpenDatabase();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The merged rows pile up over a long run: start afresh now and then.
    if (++g_inputs % 2000 == 0) {
        OpenDatabase();
    }
    const QList<QByteArray> parts = cdrc::fuzz::SplitParts(cdrc::fuzz::View(data, size));
    int status = 200;
    auto error = QNetworkReply::NoError;
    QByteArray body = parts.value(0);
    // With a single part the whole input is the body, under status 200 and no transport error.
    if (parts.size() > 1) {
        const QList<QByteArray> fields = parts[0].trimmed().split(' ');
        // Text that is no number becomes 0, and the reply then carries no status attribute.
        status = fields.value(0).toInt();
        // The mask keeps the number within 0 to 511, whatever the input says: 5 stays 5, 1000
        // becomes 488 and -1 becomes 511. A missing field reads as 0, which is NoError.
        error = static_cast<QNetworkReply::NetworkError>(fields.value(1).toInt() & 0x1ff);
        body = parts[1];
    }

    cdrc::HttpApi api(QStringLiteral("http://127.0.0.1:9"), QStringLiteral("/api/domain/syncChanges"), g_settings);
    int accepted = 0;
    int failures = 0;
    int finished = 0;
    QJsonObject root;
    QObject::connect(&api, &cdrc::HttpApi::ReceiveValidData, [&](const QJsonObject& received) {
        ++accepted;
        root = received;
    });
    QObject::connect(&api, &cdrc::ActiveNotify::ErrorOccurred, [&] { ++failures; });
    QObject::connect(&api, &cdrc::HttpApi::Finished, [&] { ++finished; });
    // The reply goes straight to the handler, so no request is sent to the address given above.
    api.HandleReply(new CannedReply(status, error, body));
    cdrc::fuzz::SpinOnce();
    // Either outcome must come once and exclude the other: accepted 1 with failed 0, or the
    // reverse. Both at once, or neither, breaks the check even if Finished came once.
    FUZZ_CHECK(finished == 1 && accepted + failures == 1, "finished " + std::to_string(finished) + ", accepted " +
                                                              std::to_string(accepted) + ", failed " +
                                                              std::to_string(failures));
    cdrc::fuzz::Trace(accepted == 1 ? "accepted" : "refused");
    if (accepted == 1) {
        // toInt() yields 0 for anything but a JSON number, so an accepted reply holding the string
        // "200" would also fail here.
        FUZZ_CHECK(root.value(QLatin1String("resultCode")).toInt() == 200, "accepted a reply not marked 200");
        // Every updater gets the same object, whichever kind of data it was built for, so each one
        // also meets shapes meant for the others. Nothing is checked afterwards; the merge only
        // has to run through.
        for (const auto& updater : g_updaters) {
            updater->DoUpdate(root);
        }
    }
    return 0;
}
