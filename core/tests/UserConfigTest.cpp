/*
 * Checks how UserConfig stores keys and values in the meta table of a domain database. The fixture
 * creates the schema in a temporary database, the tests write through a UserConfig, then read back
 * through it and, where the stored form matters, with plain SQL on the same Database. The access
 * token takes another path: it comes from the Context as it stood when the UserConfig was built.
 */
#include "db/UserConfig.h"

#include "db/Database.h"
#include "db/Schema.h"

#include "cdrc/testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <thread>

using cdrc::Context;
using cdrc::UserConfig;
using cdrc::db::Database;
using cdrc::db::Value;
using cdrc::testsupport::TempDir;

namespace {

class UserConfigTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(cdrc::db::CreateDomainDbSchema(db)); }

    // Gives -1 when the query fails, so a failed query can't pass for an expected count of 0 or 1.
    int64_t MetaRows(const std::string& key) {
        auto rows = db.query("SELECT COUNT(*) FROM meta WHERE cdrc_key = ?", {Value::Text(key)});
        return rows ? rows->front().front().toInt64() : -1;
    }

    // Must stay above db, whose path is built from it; members are destroyed in reverse, so db
    // goes first.
    TempDir dir;
    Database db{dir.filePath("domain.db")};
    Context context;
};

TEST_F(UserConfigTest, MissingKeyReadsNullAndEmptyValueReadsEmpty) {
    UserConfig config(context, &db);
    const QString missing = config.GetUserConfig("never_written");
    EXPECT_TRUE(missing.isNull());

    // A null string goes in, yet an empty non-null one comes back: null is kept for keys without a
    // row.
    config.SetUserConfig("empty", QString());
    const QString empty = config.GetUserConfig("empty");
    EXPECT_FALSE(empty.isNull());
    EXPECT_TRUE(empty.isEmpty());
}

TEST_F(UserConfigTest, OverwriteKeepsOneRowAndKeysAreCaseSensitive) {
    UserConfig config(context, &db);
    config.SetUserConfig("k", "a");
    config.SetUserConfig("k", "b");
    config.SetUserConfig("K", "upper");
    EXPECT_EQ(config.GetUserConfig("k"), "b");
    EXPECT_EQ(config.GetUserConfig("K"), "upper");
    EXPECT_EQ(MetaRows("k"), 1);
    EXPECT_EQ(MetaRows("K"), 1);
}

TEST_F(UserConfigTest, ValuesAreStoredAsTheirUtf8Bytes) {
    UserConfig config(context, &db);
    const QString key = QString::fromUtf8("\xe5\x90\x8c\xe6\xad\xa5_last_sync_timestamp");
    const QString value = QString::fromUtf8("\xe5\xae\x89\xe5\x85\xa8\xe5\x9f\x9f 2025-03-01");
    config.SetUserConfig(key, value);
    EXPECT_EQ(config.GetUserConfig(key), value);

    // The round trip above would also pass for a text column value, so the storage class is asked
    // for itself.
    auto rows = db.query("SELECT typeof(cdrc_value), cdrc_value FROM meta WHERE cdrc_key = ?", {Value(key)});
    ASSERT_TRUE(rows && rows->size() == 1u);
    EXPECT_EQ((*rows)[0][0], Value("blob"));
    EXPECT_EQ((*rows)[0][1].bytes(), value.toUtf8().toStdString());
}

TEST_F(UserConfigTest, ObjectsShareRowsAcrossThreads) {
    UserConfig reader(context, &db);
    std::thread engine([&] {
        UserConfig writer(context, &db);
        writer.SetUserConfig("mark", "1700000000");
    });
    // The join orders the write before the read; the reader, built earlier, must still see the new
    // row.
    engine.join();
    EXPECT_EQ(reader.GetUserConfig("mark"), "1700000000");
}

TEST_F(UserConfigTest, TokenIsTheContextsAtConstruction) {
    context.access_token = "token-1";
    UserConfig config(context, &db);
    context.access_token = "token-2";
    EXPECT_EQ(config.GetUserAccessToken(), "token-1");
    EXPECT_EQ(UserConfig(context, &db).GetUserAccessToken(), "token-2");
    EXPECT_EQ(MetaRows("token-1"), 0);
}

TEST_F(UserConfigTest, NullDatabaseReadsNullAndDropsWrites) {
    context.access_token = "t";
    UserConfig config(context, nullptr);
    config.SetUserConfig("k", "v");
    EXPECT_TRUE(config.GetUserConfig("k").isNull());
    EXPECT_EQ(config.GetUserAccessToken(), "t");
}

}  // namespace
