/*
 * Runs an updater against a scripted server and a real database, so that a test can check both
 * what was sent and what was stored. SetUp prepares the keyed database and the settings; a test
 * then calls Pull, which queues a reply and drives the updater through its signals until Finished.
 * Afterwards Rows and Count read the tables, and LastBody shows the request. Replies must be
 * queued before the pull starts.
 */
#pragma once

// Shared pieces of the synchronisation tests: a fresh encrypted domain
// database, the user's settings over it, the fake REST server, and a way to
// run one pull of an updater to its end.

#include "api/sync/ApiDataUpdater.h"
#include "cdrc/Context.h"
#include "cdrc/Notification.h"
#include "db/Database.h"
#include "db/Records.h"
#include "db/Schema.h"
#include "db/UserConfig.h"

#include <cdrc/testsupport/FakeHttpServer.h>
#include <cdrc/testsupport/TestSupport.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QObject>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace cdrc::synctest {

// What one pull of an updater reported.
struct PullOutcome {
    // Stays false if the wait ended before the updater emitted Finished.
    bool finished = false;
    QList<Notification> errors;
};

class SyncFixture : public ::testing::Test {
protected:
    void SetUp() override {
        database_ = std::make_unique<db::Database>(dir_.filePath(QStringLiteral("domain.db")));
        // The key has to be set before the schema is created, because creating it is the first
        // access to the encrypted file.
        database_->setCipherKey(QByteArrayLiteral("sync-test-key"));
        ASSERT_TRUE(db::CreateDomainDbSchema(*database_));
        context_.server_url = server_.BaseUrl();
        context_.user_id = QStringLiteral("user-1");
        context_.access_token = QStringLiteral("token-1");
        settings_ = std::make_unique<UserConfig>(context_, database_.get());
    }

    db::Database* db() { return database_.get(); }
    UserConfig* settings() { return settings_.get(); }
    testsupport::FakeHttpServer& server() { return server_; }
    QString serverUrl() const { return server_.BaseUrl(); }
    const testsupport::TempDir& dir() const { return dir_; }

    // A failed ASSERT leaves only this function, so the calling test is marked as failed but runs
    // on.
    void Sql(const std::string& sql) { ASSERT_TRUE(database_->execute(sql)) << sql; }

    // Makes every `event` on `table` for which `when` holds fail.
    void RefuseOn(const std::string& table, const std::string& event, const std::string& when = "1") {
        // The trigger is named after table and event, so each pair can be refused once per
        // database. `when` is an SQL condition and may refer to NEW or OLD where the event has
        // them.
        Sql("CREATE TRIGGER refuse_" + table + "_" + event + " BEFORE " + event + " ON " + table + " WHEN " + when +
            " BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
    }

    int64_t Count(const std::string& table, const std::string& where = "1") {
        auto rows = database_->query("SELECT COUNT(*) FROM " + table + " WHERE " + where);
        // -1 marks a failed query, which keeps it apart from a count of zero.
        return rows && rows->size() == 1 ? (*rows)[0][0].toInt64() : -1;
    }

    template <class R>
    std::vector<R> Rows(const char* table) {
        auto rows = database_->getAllObjects<R>(table, db::Select().orderBy("id"));
        EXPECT_TRUE(rows.has_value());
        return rows ? *rows : std::vector<R>{};
    }

    // Scripts one reply of `path` and runs one pull of the updater to its Finished.
    PullOutcome Pull(ApiDataUpdater& updater, const QString& path, const QJsonValue& data, qint64 serverTime) {
        server_.Enqueue("POST", path, testsupport::EnvelopeReply(data, 200, serverTime));
        return RunPull(updater);
    }

    static PullOutcome RunPull(ApiDataUpdater& updater) {
        auto outcome = std::make_shared<PullOutcome>();
        // Both connections end when guard is destroyed on return, so another pull of the same
        // updater does not report into this outcome.
        QObject guard;
        QObject::connect(&updater, &ActiveNotify::ErrorOccurred, &guard,
                         [outcome](const Notification& n) { outcome->errors.append(n); });
        QObject::connect(&updater, &HttpApi::Finished, &guard, [outcome] { outcome->finished = true; });
        updater.RequestUpdate();
        EXPECT_TRUE(testsupport::WaitUntil([&] { return outcome->finished; }));
        return *outcome;
    }

    // The body of the last request to `path`.
    QJsonObject LastBody(const QString& path) {
        const auto requests = server_.RequestsTo(path);
        EXPECT_FALSE(requests.isEmpty());
        // Gives an empty object when there was no request or its body was not JSON, so later
        // checks fail on values instead of crashing.
        return requests.isEmpty() || !requests.last().json ? QJsonObject() : *requests.last().json;
    }

    static QJsonArray Parse(const std::string& json) {
        return QJsonDocument::fromJson(QByteArray::fromStdString(json)).array();
    }

private:
    // Members are destroyed in reverse order: the settings go before the database they point to,
    // and the directory goes last, after the database file in it is closed.
    testsupport::TempDir dir_;
    testsupport::FakeHttpServer server_;
    Context context_;
    std::unique_ptr<db::Database> database_;
    std::unique_ptr<UserConfig> settings_;
};

inline QJsonObject Obj(const char* json) { return QJsonDocument::fromJson(QByteArray(json)).object(); }

inline QJsonArray Arr(const char* json) { return QJsonDocument::fromJson(QByteArray(json)).array(); }

}  // namespace cdrc::synctest
