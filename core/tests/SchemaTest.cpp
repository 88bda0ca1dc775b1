#include "db/Database.h"
#include "db/Records.h"
#include "db/Schema.h"

#include "cdrc/testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

using cdrc::db::Col;
using cdrc::db::Database;
using cdrc::db::Value;
using cdrc::testsupport::TempDir;

namespace {

// The stored layout of both databases, written out from the published table
// descriptions: column (name, SQL type) in order, the primary key, the UNIQUE
// columns, whether the key autoincrements, and the indexes (name, column, DESC).
struct IndexSpec {
    std::string name;
    std::string column;
    bool desc;
};
// One expected table. The key and the unique constraints are given as single column names, so a
// constraint over several columns cannot be expressed here.
struct TableSpec {
    std::string table;
    std::vector<std::pair<std::string, std::string>> columns;
    std::string primaryKey;
    bool autoIncrement;
    std::set<std::string> unique;
    std::vector<IndexSpec> indexes;
};

// Both lists below copy this entry. It is defined ahead of them in the same file, so it is already
// initialised when they are built.
const TableSpec kMeta{"meta", {{"cdrc_key", "TEXT"}, {"cdrc_value", "BLOB"}}, "cdrc_key", false, {}, {}};

// Order counts: the names are compared as a sequence with the order in which the tables were
// created.
const std::vector<TableSpec> kMetaDbTables = {
    kMeta,
    {"organization", {{"server_url", "TEXT"}, {"info", "TEXT"}}, "server_url", false, {}, {}},
    {"user",
     {{"id", "INTEGER"},
      {"user_id", "TEXT"},
      {"server_url", "TEXT"},
      {"last_access_token", "TEXT"},
      {"last_access_time", "INTEGER"},
      {"local_db_file", "TEXT"},
      {"ciphertext", "TEXT"}},
     "id",
     true,
     {},
     {}},
};

// Order counts here as well, and "domain" has to stay at position 1, because later tests reach its
// columns through kDomainDbTables[1].
const std::vector<TableSpec> kDomainDbTables = {
    kMeta,
    {"domain",
     {{"id", "INTEGER"},
      {"domain_code", "TEXT"},
      {"name", "TEXT"},
      {"creator", "TEXT"},
      {"status", "INTEGER"},
      {"sync_status", "INTEGER"},
      {"read_status", "INTEGER"},
      {"payer", "INTEGER"},
      {"is_archived", "INTEGER"},
      {"domain_type", "INTEGER"},
      {"description", "TEXT"},
      {"public_key", "TEXT"},
      {"private_key", "TEXT"},
      {"created_at", "INTEGER"},
      {"updated_at", "INTEGER"}},
     "id",
     true,
     {"domain_code", "public_key"},
     {}},
    {"instance",
     {{"id", "INTEGER"},
      {"instance_code", "TEXT"},
      {"domain_code", "TEXT"},
      {"status", "INTEGER"},
      {"sync_status", "INTEGER"},
      {"read_status", "INTEGER"},
      {"name", "TEXT"},
      {"creator", "TEXT"},
      {"disk_partition", "TEXT"},
      {"created_at", "INTEGER"},
      {"volumn_id", "TEXT"},
      {"volumn_size", "INTEGER"},
      {"auth_file", "TEXT"},
      {"acl", "TEXT"},
      {"extra", "TEXT"},
      {"expire_at", "INTEGER"}},
     "id",
     true,
     {"instance_code"},
     {}},
    {"visible_user",
     {{"id", "INTEGER"},
      {"domain_code", "TEXT"},
      {"account", "TEXT"},
      {"auth_user_id", "TEXT"},
      {"auth_user_name", "TEXT"}},
     "id",
     true,
     {},
     {}},
    {"audit",
     {{"id", "INTEGER"},
      {"apply_code", "TEXT"},
      {"apply_type", "INTEGER"},
      {"instance_code", "TEXT"},
      {"domain_code", "TEXT"},
      {"applicant", "TEXT"},
      {"file_count", "INTEGER"},
      {"total_file_size", "INTEGER"},
      {"status", "INTEGER"},
      {"sync_status", "INTEGER"},
      {"read_status", "INTEGER"},
      {"apply_time", "INTEGER"},
      {"reason", "TEXT"},
      {"file_paths", "TEXT"}},
     "id",
     true,
     {"apply_code"},
     {}},
    {"message",
     {{"id", "INTEGER"},
      {"recipient", "TEXT"},
      {"message_code", "TEXT"},
      {"content", "TEXT"},
      {"type", "INTEGER"},
      {"time", "INTEGER"},
      {"read_status", "INTEGER"},
      {"created_at", "INTEGER"}},
     "id",
     false,
     {},
     {}},
    {"encrypt_record",
     {{"id", "INTEGER"},
      {"domain_code", "TEXT"},
      {"src_path", "TEXT"},
      {"dst_path", "TEXT"},
      {"size", "INTEGER"},
      {"created_at", "INTEGER"},
      {"ok", "INTEGER"},
      {"error", "TEXT"}},
     "id",
     true,
     {},
     {{"encrypt_record_created_at_index", "created_at", true}}},
    {"transfer_record",
     {{"id", "INTEGER"},
      {"transfer_id", "TEXT"},
      {"direction", "INTEGER"},
      {"file_path", "TEXT"},
      {"file_name", "TEXT"},
      {"size", "INTEGER"},
      {"bytes", "INTEGER"},
      {"room_code", "TEXT"},
      {"domain_code", "TEXT"},
      {"instance_code", "TEXT"},
      {"started_at", "INTEGER"},
      {"finished_at", "INTEGER"},
      {"status", "INTEGER"},
      {"error", "TEXT"}},
     "id",
     true,
     {},
     {{"transfer_record_transfer_id_index", "transfer_id", false},
      {"transfer_record_started_at_index", "started_at", true}}},
    {"instance_volume_binding",
     {{"instance_code", "TEXT"}, {"prebind_uuid", "TEXT"}, {"volume_id", "TEXT"}, {"phase", "TEXT"}},
     "instance_code",
     false,
     {},
     {{"instance_volume_binding_prebind_uuid_index", "prebind_uuid", false},
      {"instance_volume_binding_volume_id_index", "volume_id", false},
      {"instance_volume_binding_phase_index", "phase", false}}},
};

// Uses EXPECT rather than ASSERT because gtest's fatal checks work only in functions returning
// void. A failed query gives an empty list, so callers check the row count before they index into
// it.
std::vector<std::vector<Value>> Query(Database& db, const std::string& sql, const std::vector<Value>& v = {}) {
    auto rows = db.query(sql, v);
    EXPECT_TRUE(rows.has_value()) << sql;
    return rows.value_or(std::vector<std::vector<Value>>{});
}

// A failed ASSERT in here leaves just this function, so a caller looping over specs still goes on
// to the next table. The trace puts the table name in each failure message.
void ExpectTable(Database& db, const TableSpec& spec) {
    SCOPED_TRACE(spec.table);
    auto info = Query(db, "PRAGMA table_info(\"" + spec.table + "\")");
    // Has to be fatal: the loop uses the same index for both lists and would run past the shorter
    // spec.
    ASSERT_EQ(info.size(), spec.columns.size());
    for (size_t i = 0; i < info.size(); ++i) {
        EXPECT_EQ(info[i][1].bytes(), spec.columns[i].first);
        EXPECT_EQ(info[i][2].bytes(), spec.columns[i].second) << spec.columns[i].first;
        EXPECT_EQ(info[i][3].toInt64(), 0) << "no NOT NULL";
        EXPECT_TRUE(info[i][4].isNull()) << "no DEFAULT";
        // SQLite reports 0 for a column outside the key and a position counted from 1 for one
        // inside it, so this also fails when a second column has joined the key.
        EXPECT_EQ(info[i][5].toInt64() != 0, spec.columns[i].first == spec.primaryKey) << spec.columns[i].first;
    }
    // table_info does not tell whether a key autoincrements, so the stored CREATE TABLE text is
    // searched. SQLite keeps that text as it was written, which makes the search depend on the
    // keyword being in capitals.
    auto sql = Query(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {Value(spec.table)});
    ASSERT_EQ(sql.size(), 1u);
    EXPECT_EQ(sql[0][0].bytes().find("AUTOINCREMENT") != std::string::npos, spec.autoIncrement);

    std::set<std::string> unique;
    std::map<std::string, IndexSpec> created;
    // Columns of an index_list row: 1 name, 2 unique flag, 3 origin. Origin "u" comes from a
    // UNIQUE constraint and "c" from CREATE INDEX. Origin "pk", as for the text key of "meta", is
    // passed over because the key was checked above.
    for (const auto& index : Query(db, "PRAGMA index_list(\"" + spec.table + "\")")) {
        const std::string name = index[1].bytes();
        const std::string origin = index[3].bytes();
        // index_xinfo is used because plain index_info lacks the descending flag, here column 3.
        // Row 0 is the leading column of the index, and it is the one compared with the spec.
        auto columns = Query(db, "PRAGMA index_xinfo(\"" + name + "\")");
        ASSERT_FALSE(columns.empty());
        if (origin == "u") {
            EXPECT_EQ(index[2].toInt64(), 1);
            unique.insert(columns[0][2].bytes());
        } else if (origin == "c") {
            EXPECT_EQ(index[2].toInt64(), 0) << name << " is not unique";
            created[name] = {name, columns[0][2].bytes(), columns[0][3].toInt64() != 0};
        }
    }
    EXPECT_EQ(unique, spec.unique);
    // Equal counts together with every wanted name being found mean that there is no extra index
    // either.
    ASSERT_EQ(created.size(), spec.indexes.size());
    for (const IndexSpec& want : spec.indexes) {
        // Must come before the lookups below: operator[] on a missing name would insert an empty
        // entry and compare against that.
        ASSERT_TRUE(created.count(want.name)) << want.name;
        EXPECT_EQ(created[want.name].column, want.column);
        EXPECT_EQ(created[want.name].desc, want.desc) << want.name;
    }
}

std::vector<std::string> TableNamesInCreationOrder(Database& db) {
    std::vector<std::string> names;
    // SQLite adds sqlite_sequence by itself once a table uses AUTOINCREMENT, so it is left out. In
    // a new file the rowid of sqlite_master grows with each object created, which gives the
    // creation order.
    for (const auto& row : Query(db,
                                 "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> "
                                 "'sqlite_sequence' ORDER BY rowid")) {
        names.push_back(row[0].bytes());
    }
    return names;
}

// gtest builds a new fixture for each test, and the directory object outlives the databases opened
// inside the test body.
class SchemaTest : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(SchemaTest, NewFilesGetEveryTableColumnAndIndexInOrder) {
    struct Case {
        const char* file;
        bool (*create)(Database&);
        const std::vector<TableSpec>* tables;
    };
    for (const Case& c : {Case{"meta.db", &cdrc::db::CreateMetaDbSchema, &kMetaDbTables},
                          Case{"domain.db", &cdrc::db::CreateDomainDbSchema, &kDomainDbTables}}) {
        SCOPED_TRACE(c.file);
        Database db(dir.filePath(c.file));
        ASSERT_TRUE(c.create(db));
        std::vector<std::string> want;
        for (const TableSpec& t : *c.tables) want.push_back(t.table);
        EXPECT_EQ(TableNamesInCreationOrder(db), want);
        for (const TableSpec& t : *c.tables) ExpectTable(db, t);
    }
}

TEST_F(SchemaTest, SecondRunChangesNothingAndKeepsRows) {
    Database db(dir.filePath("domain.db"));
    ASSERT_TRUE(cdrc::db::CreateDomainDbSchema(db));
    cdrc::db::Domain d;
    d.domain_code = "D1";
    // The id is left out of the written fields so that SQLite assigns it.
    ASSERT_TRUE(db.insertOrReplaceObject(cdrc::db::kDomainTable, d,
                                         cdrc::db::Domain::getObjectRelationBinding().fieldsWithout("id")));
    // Now the tables exist and one holds a row, so a creator that dropped and rebuilt them would
    // lose "D1" below.
    ASSERT_TRUE(cdrc::db::CreateDomainDbSchema(db));
    for (const TableSpec& t : kDomainDbTables) ExpectTable(db, t);
    auto rows = db.getAllObjects<cdrc::db::Domain>(cdrc::db::kDomainTable);
    ASSERT_TRUE(rows && rows->size() == 1u);
    EXPECT_EQ(rows->front().domain_code, "D1");
}

TEST_F(SchemaTest, OlderTableGainsMissingColumnsAndIndexesWithoutLosingRows) {
    Database db(dir.filePath("domain.db"));
    // A "domain" table of an older release: no domain_type, public_key, private_key, updated_at.
    ASSERT_TRUE(
        db.execute("CREATE TABLE domain(id INTEGER PRIMARY KEY ASC AUTOINCREMENT, domain_code TEXT UNIQUE, "
                   "name TEXT, creator TEXT, status INTEGER, sync_status INTEGER, read_status INTEGER, "
                   "payer INTEGER, is_archived INTEGER, description TEXT, created_at INTEGER)"));
    ASSERT_TRUE(db.execute("INSERT INTO domain(domain_code, name, status, created_at) VALUES('old', 'kept', 1, 42)"));
    // This table lacks created_at, the column its index is built on, so the columns have to be
    // added before the index is created.
    ASSERT_TRUE(db.execute("CREATE TABLE encrypt_record(id INTEGER PRIMARY KEY ASC AUTOINCREMENT, src_path TEXT)"));
    ASSERT_TRUE(db.execute("INSERT INTO encrypt_record(src_path) VALUES('/tmp/a')"));

    ASSERT_TRUE(cdrc::db::CreateDomainDbSchema(db));

    auto rows = db.getAllObjects<cdrc::db::Domain>(cdrc::db::kDomainTable);
    ASSERT_TRUE(rows && rows->size() == 1u);
    EXPECT_EQ(rows->front().domain_code, "old");
    EXPECT_EQ(rows->front().name, "kept");
    EXPECT_EQ(rows->front().status, 1u);
    EXPECT_EQ(rows->front().created_at, 42u);
    // The row was there before the column, so nothing was ever stored in it. A new Domain saved
    // with its defaults stores 1 here, as DefaultRecordsSaveTheirDefaults shows.
    EXPECT_EQ(rows->front().domain_type, 0u) << "an added column reads NULL as 0, not the record default";
    EXPECT_EQ(rows->front().public_key, "");

    std::vector<std::string> names;
    for (const auto& row : Query(db, "PRAGMA table_info(domain)")) names.push_back(row[1].bytes());
    // Only presence is checked, not order as in ExpectTable: ADD COLUMN appends, so domain_type,
    // tenth in the spec, ends up behind created_at in an upgraded table.
    for (const auto& [column, type] : kDomainDbTables[1].columns) {
        EXPECT_NE(std::find(names.begin(), names.end(), column), names.end()) << column;
    }
    auto records = db.getAllObjects<cdrc::db::EncryptRecord>(cdrc::db::kEncryptRecordTable);
    ASSERT_TRUE(records && records->size() == 1u);
    EXPECT_EQ(records->front().src_path, "/tmp/a");
    // An INTEGER PRIMARY KEY is the rowid itself and has no index of its own, so the single entry
    // is the one on created_at.
    EXPECT_EQ(Query(db, "PRAGMA index_list(encrypt_record)").size(), 1u);
}

TEST_F(SchemaTest, DefaultRecordsSaveTheirDefaults) {
    Database db(dir.filePath("domain.db"));
    ASSERT_TRUE(cdrc::db::CreateDomainDbSchema(db));
    ASSERT_TRUE(db.insertOrReplaceObject(cdrc::db::kDomainTable, cdrc::db::Domain{},
                                         cdrc::db::Domain::getObjectRelationBinding().fieldsWithout("id")));
    ASSERT_TRUE(db.insertOrReplaceObject(cdrc::db::kTransferRecordTable, cdrc::db::TransferRecord{},
                                         cdrc::db::TransferRecord::getObjectRelationBinding().fieldsWithout("id")));
    // This table is keyed by instance_code and has no generated id, so no field is held back.
    ASSERT_TRUE(db.insertOrReplaceObject(cdrc::db::kInstanceVolumeBindingTable, cdrc::db::InstanceVolumeBinding{}));

    // In a newly created table SELECT * follows the column order of the spec, so index i means the
    // same column in both.
    auto row = Query(db, "SELECT * FROM domain");
    ASSERT_EQ(row.size(), 1u);
    for (size_t i = 0; i < row[0].size(); ++i) {
        const auto& column = kDomainDbTables[1].columns[i].first;
        if (column == "id") {
            EXPECT_EQ(row[0][i].toInt64(), 1);
        } else if (column == "domain_type") {
            EXPECT_EQ(row[0][i], Value(1));
        } else if (kDomainDbTables[1].columns[i].second == "TEXT") {
            EXPECT_EQ(row[0][i], Value("")) << column;
        } else {
            EXPECT_EQ(row[0][i], Value(0)) << column;
        }
    }
    auto transfer = Query(db, "SELECT direction, size, transfer_id FROM transfer_record");
    ASSERT_EQ(transfer.size(), 1u);
    EXPECT_EQ(transfer[0][0], Value(1));
    EXPECT_EQ(transfer[0][1], Value(0));
    EXPECT_EQ(transfer[0][2], Value(""));
    auto binding = Query(db, "SELECT phase, volume_id FROM instance_volume_binding");
    ASSERT_EQ(binding.size(), 1u);
    EXPECT_EQ(binding[0][0], Value("prebind_ready"));
    EXPECT_EQ(binding[0][1], Value(""));
}

// The first two records get ids 1 and 2. "C" shares key-a with row 1, which is deleted as "C" goes
// in with id 3. The second "B" shares its domain_code with row 2, which gives way to id 4. Rows 3
// and 4 remain.
TEST_F(SchemaTest, ReplacingOnAUniqueColumnRemovesTheOtherRow) {
    Database db(dir.filePath("domain.db"));
    ASSERT_TRUE(cdrc::db::CreateDomainDbSchema(db));
    const auto& withoutId = cdrc::db::Domain::getObjectRelationBinding().fieldsWithout("id");
    // Both unique columns are set on both records. An unset public_key is saved as empty text, and
    // unlike NULLs two empty texts clash, so b would have replaced a.
    cdrc::db::Domain a;
    a.domain_code = "A";
    a.public_key = "key-a";
    cdrc::db::Domain b;
    b.domain_code = "B";
    b.public_key = "key-b";
    ASSERT_TRUE(db.insertOrReplaceObjects(cdrc::db::kDomainTable, std::vector<cdrc::db::Domain>{a, b}, withoutId));

    cdrc::db::Domain sameKey;
    sameKey.domain_code = "C";
    sameKey.public_key = "key-a";
    ASSERT_TRUE(db.insertOrReplaceObject(cdrc::db::kDomainTable, sameKey, withoutId));
    cdrc::db::Domain sameCode;
    sameCode.domain_code = "B";
    sameCode.public_key = "key-d";
    sameCode.name = "second";
    ASSERT_TRUE(db.insertOrReplaceObject(cdrc::db::kDomainTable, sameCode, withoutId));

    auto rows = db.getAllObjects<cdrc::db::Domain>(cdrc::db::kDomainTable, cdrc::db::Select().orderBy("id"));
    ASSERT_TRUE(rows && rows->size() == 2u);
    EXPECT_EQ((*rows)[0].domain_code, "C");
    EXPECT_EQ((*rows)[0].id, 3u);
    EXPECT_EQ((*rows)[1].domain_code, "B");
    EXPECT_EQ((*rows)[1].name, "second");
    EXPECT_EQ((*rows)[1].id, 4u) << "ids are never reused";
}

TEST_F(SchemaTest, MetaKeyOfRawBytesIsFoundByEqualityOnTheWholeKey) {
    Database db(dir.filePath("domain.db"));
    ASSERT_TRUE(cdrc::db::CreateDomainDbSchema(db));
    std::string raw(32, '\0');
    // Runs down in steps of 7 from 0xff to 0x26 (255 - 31 * 7 = 38), so the key has no zero byte,
    // and it is not valid UTF-8, as 0xff cannot occur there.
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(0xff - i * 7);
    cdrc::db::Meta row;
    row.cdrc_key = raw;
    row.cdrc_value = {'1', '.', '1', '.', '4'};
    ASSERT_TRUE(db.insertOrReplaceObject(cdrc::db::kMetaTable, row));
    cdrc::db::Meta prefix;
    // The same key without its last byte. A comparison that stopped short of the full length would
    // mix up the two rows.
    prefix.cdrc_key = raw.substr(0, 31);
    prefix.cdrc_value = {'x'};
    ASSERT_TRUE(db.insertOrReplaceObject(cdrc::db::kMetaTable, prefix));

    // Bound as text because SQLite never treats a blob as equal to a text, even when the bytes are
    // the same.
    auto found = db.getAllObjects<cdrc::db::Meta>(cdrc::db::kMetaTable, Col("cdrc_key") == Value::Text(raw));
    ASSERT_TRUE(found && found->size() == 1u);
    EXPECT_EQ(found->front().cdrc_key, raw);
    EXPECT_EQ(found->front().cdrc_value, (cdrc::db::Blob{'1', '.', '1', '.', '4'}));
    // length() counts characters for text, which says little for bytes that are not UTF-8; the
    // cast to BLOB makes it count bytes.
    auto types = Query(db, "SELECT typeof(cdrc_key), length(CAST(cdrc_key AS BLOB)) FROM meta WHERE cdrc_key = ?",
                       {Value::Text(raw)});
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(types[0][0], Value("text"));
    EXPECT_EQ(types[0][1], Value(32));
}

TEST_F(SchemaTest, UnreadableFileFailsAndStopsAtTheFirstTable) {
    const QString path = dir.filePath("garbage.db");
    // The file needs content that is not a SQLite header; an empty file would be accepted as a new
    // database.
    cdrc::testsupport::WriteFile(path, QByteArray(8192, 'x'));
    Database db(path);
    EXPECT_FALSE(cdrc::db::CreateDomainDbSchema(db));
    EXPECT_FALSE(cdrc::db::CreateMetaDbSchema(db));
}

TEST_F(SchemaTest, OpenMetaDbCreatesThePlainMetaSchema) {
    const QString path = dir.filePath("meta.db");
    auto db = cdrc::db::OpenMetaDb(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(TableNamesInCreationOrder(*db), (std::vector<std::string>{"meta", "organization", "user"}));
    // The database is let go before its file is read as plain bytes.
    db.reset();
    // The length is passed because the header is 15 characters plus a zero byte, and without it
    // QByteArray would stop before that zero. An encrypted file would not begin with this readable
    // header.
    EXPECT_TRUE(cdrc::testsupport::ReadFile(path).startsWith(QByteArray("SQLite format 3\0", 16)));
}

}  // namespace
