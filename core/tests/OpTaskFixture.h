#pragma once

// An operation executor over a real encrypted domain database and the fake
// REST server (which answers sync passes with empty lists), with a record of
// every signal it emits. The executor lives on the test's thread and has no
// engine unless a test gives it one; it runs on `platform_`, production's
// unless a test fills in fakes before making it.

#include "cdrc/Context.h"
#include "cdrc/DomainDb.h"
#include "cdrc/Logger.h"
#include "cdrc/Notification.h"
#include "db/Database.h"
#include "ops/OpTask.h"

#include <cdrc/testsupport/FakeHttpServer.h>
#include <cdrc/testsupport/TestSupport.h>

#include <QJsonDocument>
#include <QMetaMethod>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace cdrc::optest {

// One emitted signal: its name and arguments.
struct Emission {
    QByteArray signal;
    QVariantList args;

    uint32_t id() const { return args.value(0).value<uint32_t>(); }
    // The notification argument (always the last one), or a default value.
    Notification notification() const { return args.isEmpty() ? Notification() : args.last().value<Notification>(); }
};

// Spies on every signal the executor declares itself (not the inherited ones).
class OpSignals {
public:
    explicit OpSignals(QObject* object) {
        const QMetaObject* meta = object->metaObject();
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            if (method.methodType() == QMetaMethod::Signal) {
                spies_.push_back({method.name(), std::make_unique<QSignalSpy>(object, method)});
            }
        }
    }

    // Every emission whose first argument is the id, in signal order.
    std::vector<Emission> For(uint32_t id) const {
        std::vector<Emission> out;
        for (const auto& [name, spy] : spies_) {
            for (const QVariantList& args : *spy) {
                if (args.value(0).value<uint32_t>() == id) out.push_back({name, args});
            }
        }
        return out;
    }
    std::vector<Emission> Of(const char* signal) const {
        std::vector<Emission> out;
        for (const auto& [name, spy] : spies_) {
            if (name != signal) continue;
            for (const QVariantList& args : *spy) out.push_back({name, args});
        }
        return out;
    }
    size_t Total() const {
        size_t total = 0;
        for (const auto& entry : spies_) total += static_cast<size_t>(entry.second->size());
        return total;
    }

private:
    std::vector<std::pair<QByteArray, std::unique_ptr<QSignalSpy>>> spies_;
};

class OpTaskFixture : public ::testing::Test {
protected:
    void SetUp() override {
        cdrc::detail::SetLoggerFilePath(dir_.filePath(QStringLiteral("core.log")));
        server_.RouteEmptySync();
        context_.server_url = server_.BaseUrl();
        context_.user_id = QStringLiteral("user-1");
        context_.access_token = QStringLiteral("token-1");
        context_.domain_db_path = dir_.filePath(QStringLiteral("user/domain.db"));
        context_.credential = QStringLiteral("op-task-test-key");
        domainDb_ = std::make_unique<db::DomainDb>(context_.domain_db_path, context_.credential);
        ASSERT_TRUE(domainDb_->Initialize());
    }

    void TearDown() override { cdrc::detail::SetLoggerFilePath(QString()); }

    // A new executor over the test's domain database (or, with `ownDatabase`,
    // one that opens its own), with its signals recorded.
    OpTask* MakeTask(bool ownDatabase = false) {
        task_ = std::make_unique<OpTask>(nullptr, context_, ownDatabase ? nullptr : domainDb_.get(), platform_);
        signals_ = std::make_unique<OpSignals>(task_.get());
        errors_ = std::make_unique<QSignalSpy>(task_.get(), &ActiveNotify::ErrorOccurred);
        return task_.get();
    }
    // A started executor.
    OpTask* StartTask() {
        MakeTask();
        task_->Initialize();
        EXPECT_NE(task_->Settings(), nullptr);
        return task_.get();
    }

    // Runs the event loop until the id has a result, then returns every
    // emission that carries it.
    std::vector<Emission> Result(uint32_t id) {
        EXPECT_TRUE(testsupport::WaitUntil([&] { return !signals_->For(id).empty(); })) << "no result for " << id;
        return signals_->For(id);
    }
    // The one emission of the id; fails the test unless there is exactly one.
    Emission OnlyResult(uint32_t id) {
        const std::vector<Emission> all = Result(id);
        EXPECT_EQ(all.size(), 1u) << "results for " << id;
        return all.empty() ? Emission{} : all.front();
    }

    db::Database* db() { return domainDb_->Database(); }
    void Sql(const std::string& sql) { ASSERT_TRUE(db()->execute(sql)) << sql; }
    // Makes every `event` on `table` for which `when` holds abort.
    void RefuseOn(const std::string& table, const std::string& event, const std::string& when = "1") {
        Sql("CREATE TRIGGER refuse_" + table + "_" + event + " BEFORE " + event + " ON " + table + " WHEN " + when +
            " BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
    }

    testsupport::TempDir dir_;
    testsupport::FakeHttpServer server_;
    Context context_;
    std::unique_ptr<db::DomainDb> domainDb_;
    Platform platform_;
    std::unique_ptr<OpTask> task_;
    std::unique_ptr<OpSignals> signals_;
    std::unique_ptr<QSignalSpy> errors_;
};

inline QJsonObject Json(const char* text) { return QJsonDocument::fromJson(QByteArray(text)).object(); }

}  // namespace cdrc::optest
