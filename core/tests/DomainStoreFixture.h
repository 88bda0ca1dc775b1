#pragma once

// A fresh encrypted domain database in a private folder, with helpers to
// inspect it and to make chosen statements fail.

#include "db/Database.h"
#include "db/Schema.h"

#include <cdrc/testsupport/TestSupport.h>

#include <gtest/gtest.h>

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <string>

namespace cdrc::db::testing {

class DomainStoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        database_ = std::make_unique<Database>(dir_.filePath(QStringLiteral("domain.db")));
        database_->setCipherKey(QByteArrayLiteral("domain-store-test-key"));
        ASSERT_TRUE(CreateDomainDbSchema(*database_));
    }

    Database* db() { return database_.get(); }

    // Runs SQL of the test's own (fixtures, triggers); fails the test when it fails.
    void Sql(const std::string& sql) { ASSERT_TRUE(database_->execute(sql)) << sql; }

    // Makes every `event` ("INSERT", "UPDATE", "DELETE") on `table` for which
    // `when` holds abort, as a failing statement of the database would.
    void RefuseOn(const std::string& table, const std::string& event, const std::string& when = "1") {
        const std::string name = "refuse_" + table + "_" + event;
        Sql("CREATE TRIGGER " + name + " BEFORE " + event + " ON " + table + " WHEN " + when +
            " BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
    }

    int64_t CountRows(const std::string& table, const std::string& where = "1") {
        auto rows = database_->query("SELECT COUNT(*) FROM " + table + " WHERE " + where);
        EXPECT_TRUE(rows && rows->size() == 1);
        return rows && rows->size() == 1 ? (*rows)[0][0].toInt64() : -1;
    }

private:
    cdrc::testsupport::TempDir dir_;
    std::unique_ptr<Database> database_;
};

}  // namespace cdrc::db::testing
