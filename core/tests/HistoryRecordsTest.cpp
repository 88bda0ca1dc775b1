/*
 * Tests the functions that save, read and delete the encrypt and transfer history against a
 * database supplied by the fixture. Rows are built by small helpers, written through the functions
 * under test and read back newest first. Failures are provoked by a null database, refused
 * statements and dropped tables, and each must give its own notification code. The order inside a
 * test matters, because later steps rely on the rows and ids left by earlier ones.
 */
#include "DomainStoreFixture.h"

#include "db/HistoryRecords.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace cdrc::db {
namespace {

using testing::DomainStoreFixture;

// The time also goes into both paths, so a row read back can be recognised: time 5 gives "/dst/5".
// The id is left unset, which makes a save add a new row.
EncryptRecord MakeEncrypt(const std::string& domain, uint64_t createdAt) {
    EncryptRecord r;
    r.domain_code = domain;
    r.src_path = "/src/" + std::to_string(createdAt);
    r.dst_path = "/dst/" + std::to_string(createdAt);
    r.size = 4096;
    r.created_at = createdAt;
    r.ok = 1;
    return r;
}

// An empty transferId makes each upsert add a row of its own, while a repeated one addresses the
// existing row.
TransferRecord MakeTransfer(const std::string& transferId, uint64_t startedAt) {
    TransferRecord r;
    r.transfer_id = transferId;
    r.direction = 2;
    r.file_path = "/files/" + transferId;
    r.file_name = transferId + ".bin";
    r.size = 1000;
    r.bytes = 10;
    r.room_code = "room";
    r.started_at = startedAt;
    r.status = 1;
    return r;
}

// Reducing rows to their times lets one comparison check the count, the order and the choice of
// rows together.
std::vector<uint64_t> CreatedAt(const std::vector<EncryptRecord>& rows) {
    std::vector<uint64_t> out;
    for (const EncryptRecord& r : rows) out.push_back(r.created_at);
    return out;
}

std::vector<uint64_t> StartedAt(const std::vector<TransferRecord>& rows) {
    std::vector<uint64_t> out;
    for (const TransferRecord& r : rows) out.push_back(r.started_at);
    return out;
}

class HistoryRecordsTest : public DomainStoreFixture {
protected:
    // Reads the table directly rather than through the history readers. A failing query fails the
    // test, while a row that is merely absent gives an empty optional for the caller to judge.
    std::optional<TransferRecord> TransferRow(uint64_t id) {
        auto rows = db()->getAllObjects<TransferRecord>(kTransferRecordTable, Select(Col("id") == id));
        EXPECT_TRUE(rows.has_value());
        if (!rows || rows->empty()) return std::nullopt;
        return rows->front();
    }
};

TEST_F(HistoryRecordsTest, NullDatabaseFailsWith71AndToleratesNullError) {
    // The adapters give every function the same meaning of true. A reader counts as successful
    // only if it returns rows, so false is the expected result throughout.
    const std::vector<std::pair<const char*, std::function<bool(Notification*)>>> calls = {
        {"SaveEncryptRecord", [](Notification* e) { return SaveEncryptRecord(nullptr, EncryptRecord{}, e); }},
        {"ReadEncryptRecords", [](Notification* e) { return !ReadEncryptRecords(nullptr, "", 10, e).empty(); }},
        {"UpsertTransferRecord", [](Notification* e) { return UpsertTransferRecord(nullptr, TransferRecord{}, e); }},
        {"ReadTransferRecords", [](Notification* e) { return !ReadTransferRecords(nullptr, 10, e).empty(); }},
        {"DeleteTransferRecord", [](Notification* e) { return DeleteTransferRecord(nullptr, 1, e); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        Notification error;
        EXPECT_FALSE(call(&error));
        EXPECT_EQ(error.code, Notification::kDbNotInitialized);
        EXPECT_FALSE(call(nullptr));
    }
}

TEST_F(HistoryRecordsTest, EmptyTablesGiveEmptyListsWithoutError) {
    Notification error;
    // An unrelated code is set beforehand to show that a successful read of an empty table leaves
    // the caller's notification untouched.
    error.code = Notification::kInvalidJson;
    EXPECT_TRUE(ReadEncryptRecords(db(), "", 10, &error).empty());
    EXPECT_TRUE(ReadTransferRecords(db(), 10, &error).empty());
    EXPECT_EQ(error.code, Notification::kInvalidJson);
}

TEST_F(HistoryRecordsTest, ReadersReturnNewestFirstWithinTheClampedLimit) {
    // 1001 rows each, written in a scrambled time order.
    ASSERT_TRUE(db()->runTransaction([&](Database&) {
        for (uint64_t i = 0; i <= 1000; ++i) {
            // 7919 and 1001 have no common factor, so no time repeats: i = 0, 1, 2 give 1, 913,
            // 824. Insertion order therefore cannot pass for time order.
            const uint64_t t = 1 + (i * 7919) % 1001;  // a permutation of 1..1001
            if (!SaveEncryptRecord(db(), MakeEncrypt(i % 2 ? "odd" : "even", t))) return false;
            if (!UpsertTransferRecord(db(), MakeTransfer("", t))) return false;
        }
        return true;
    }));

    // A limit of 0 or less falls back to 100 and one above 1000 is cut to 1000. The tables hold
    // 1001 rows so that the upper cut is visible.
    struct Case {
        int limit;
        size_t rows;
    };
    for (const Case& c : {Case{0, 100}, Case{-5, 100}, Case{1, 1}, Case{250, 250}, Case{1000, 1000}, Case{1001, 1000},
                          Case{5000, 1000}}) {
        SCOPED_TRACE(c.limit);
        std::vector<uint64_t> expected;
        // Times count down from 1001, so a limit of 250 must give 1001 to 752, and the limit of
        // 1000 leaves out only the oldest row, time 1.
        for (size_t k = 0; k < c.rows; ++k) expected.push_back(1001 - k);
        EXPECT_EQ(CreatedAt(ReadEncryptRecords(db(), "", c.limit)), expected);
        EXPECT_EQ(StartedAt(ReadTransferRecords(db(), c.limit)), expected);
    }
}

TEST_F(HistoryRecordsTest, EncryptRecordsFilterByTheTrimmedDomainCode) {
    ASSERT_TRUE(SaveEncryptRecord(db(), MakeEncrypt("abc", 10)));
    ASSERT_TRUE(SaveEncryptRecord(db(), MakeEncrypt("xyz", 20)));
    ASSERT_TRUE(SaveEncryptRecord(db(), MakeEncrypt("abc", 30)));

    EXPECT_EQ(CreatedAt(ReadEncryptRecords(db(), "  abc\t", 10)), (std::vector<uint64_t>{30, 10}));
    EXPECT_EQ(CreatedAt(ReadEncryptRecords(db(), "xyz", 10)), (std::vector<uint64_t>{20}));
    // The code must match as a whole; a prefix of a stored code finds nothing.
    EXPECT_TRUE(ReadEncryptRecords(db(), "ab", 10).empty());
    // A filter that is empty after trimming selects every domain.
    for (const char* everyDomain : {"", "   "}) {
        SCOPED_TRACE(everyDomain);
        EXPECT_EQ(CreatedAt(ReadEncryptRecords(db(), everyDomain, 10)), (std::vector<uint64_t>{30, 20, 10}));
    }
}

TEST_F(HistoryRecordsTest, SaveEncryptRecordInsertsOrReplacesById) {
    ASSERT_TRUE(SaveEncryptRecord(db(), MakeEncrypt("d", 1)));
    // The same content is saved twice without an id, and must give two rows with different ids
    // rather than one.
    ASSERT_TRUE(SaveEncryptRecord(db(), MakeEncrypt("d", 1)));
    auto rows = ReadEncryptRecords(db(), "d", 10);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NE(rows[0].id, rows[1].id);

    EncryptRecord seven = MakeEncrypt("d", 5);
    seven.id = 7;
    seven.ok = 0;
    seven.error = "disk full";
    ASSERT_TRUE(SaveEncryptRecord(db(), seven));
    seven.error = "permission denied";
    ASSERT_TRUE(SaveEncryptRecord(db(), seven));
    // Two rows came from the saves without an id and one from id 7, whose second save replaced the
    // first instead of adding a fourth.
    EXPECT_EQ(CountRows("encrypt_record"), 3);
    // Row 7 has the latest time, 5, so a limit of 1 returns exactly that row.
    rows = ReadEncryptRecords(db(), "d", 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, 7u);
    EXPECT_EQ(rows[0].ok, 0u);
    EXPECT_EQ(rows[0].error, "permission denied");
    EXPECT_EQ(rows[0].dst_path, "/dst/5");
}

TEST_F(HistoryRecordsTest, UpsertTransferRecordFindsTheTransfersRow) {
    ASSERT_TRUE(UpsertTransferRecord(db(), MakeTransfer("t-1", 100)));
    ASSERT_TRUE(UpsertTransferRecord(db(), MakeTransfer("t-2", 200)));
    const std::vector<TransferRecord> before = ReadTransferRecords(db(), 10);
    ASSERT_EQ(before.size(), 2u);
    // Newest first puts t-2 at index 0, so t-1, the older transfer, is at index 1.
    const uint64_t idOfT1 = before[1].id;

    // Same transfer, id 0: its row is overwritten in place.
    TransferRecord progress = MakeTransfer("t-1", 100);
    progress.bytes = 1000;
    progress.finished_at = 150;
    progress.status = 2;
    ASSERT_TRUE(UpsertTransferRecord(db(), progress));
    EXPECT_EQ(CountRows("transfer_record"), 2);
    // A missing row becomes a default record here, so the checks below report a mismatch instead
    // of reading an empty optional.
    const TransferRecord t1 = TransferRow(idOfT1).value_or(TransferRecord{});
    EXPECT_EQ(t1.transfer_id, "t-1");
    EXPECT_EQ(t1.bytes, 1000u);
    EXPECT_EQ(t1.finished_at, 150u);
    EXPECT_EQ(t1.status, 2u);
    EXPECT_EQ(t1.direction, 2u);

    // Without a transfer id every call adds a row.
    ASSERT_TRUE(UpsertTransferRecord(db(), MakeTransfer("", 300)));
    ASSERT_TRUE(UpsertTransferRecord(db(), MakeTransfer("", 300)));
    EXPECT_EQ(CountRows("transfer_record"), 4);

    // A given id wins over the transfer id: row 9 is written, t-1's row stays.
    TransferRecord nine = MakeTransfer("t-1", 900);
    nine.id = 9;
    ASSERT_TRUE(UpsertTransferRecord(db(), nine));
    EXPECT_EQ(TransferRow(9).value_or(TransferRecord{}).started_at, 900u);
    EXPECT_EQ(TransferRow(idOfT1).value_or(TransferRecord{}).bytes, 1000u);
    // Two named transfers, two without a transfer id and row 9 make five. Two of these rows now
    // carry the transfer id t-1.
    EXPECT_EQ(CountRows("transfer_record"), 5);
}

TEST_F(HistoryRecordsTest, DeleteTransferRecordReportsAMissingRowWithItsId) {
    ASSERT_TRUE(UpsertTransferRecord(db(), MakeTransfer("t-1", 1)));
    const uint64_t id = ReadTransferRecords(db(), 1).at(0).id;

    Notification error;
    EXPECT_FALSE(DeleteTransferRecord(db(), 42, &error));
    EXPECT_EQ(error.code, Notification::kTransferRecordNotFound);
    EXPECT_EQ(error.type, Notification::kError);
    // The id is passed as a parameter as well as in the text, so a caller can use it without
    // parsing the message.
    EXPECT_EQ(error.params.value(QStringLiteral("id")).toLongLong(), 42);
    EXPECT_EQ(error.DefaultText(), QStringLiteral("Transfer record 42 not found."));
    // A negative id is simply a row that does not exist, and the null notification must be
    // tolerated on this path too.
    EXPECT_FALSE(DeleteTransferRecord(db(), -1, nullptr));
    EXPECT_EQ(CountRows("transfer_record"), 1);

    Notification none;
    EXPECT_TRUE(DeleteTransferRecord(db(), static_cast<long long>(id), &none));
    EXPECT_EQ(none.code, Notification::kEmptyNotification);
    EXPECT_EQ(CountRows("transfer_record"), 0);
}

TEST_F(HistoryRecordsTest, FailingStatementsGiveTheirCodes) {
    ASSERT_TRUE(UpsertTransferRecord(db(), MakeTransfer("t-1", 1)));
    // The row is added and its id read before any statement is refused, since the later deletes
    // need a row that really exists.
    const long long id = static_cast<long long>(ReadTransferRecords(db(), 1).at(0).id);

    RefuseOn("transfer_record", "DELETE");
    Notification deleteError;
    EXPECT_FALSE(DeleteTransferRecord(db(), id, &deleteError));
    EXPECT_EQ(deleteError.code, Notification::kDeleteTransferRecordFailed);
    // The refused delete must leave the row in place.
    EXPECT_EQ(CountRows("transfer_record"), 1);

    RefuseOn("transfer_record", "INSERT");
    RefuseOn("encrypt_record", "INSERT");
    Notification saveEncrypt;
    EXPECT_FALSE(SaveEncryptRecord(db(), MakeEncrypt("d", 1), &saveEncrypt));
    EXPECT_EQ(saveEncrypt.code, Notification::kSaveEncryptRecordFailed);
    Notification saveTransfer;
    // The transfer t-1 already has a row, yet refusing INSERT is expected to stop this save too:
    // overwriting a row also goes through an INSERT.
    EXPECT_FALSE(UpsertTransferRecord(db(), MakeTransfer("t-1", 2), &saveTransfer));
    EXPECT_EQ(saveTransfer.code, Notification::kSaveTransferRecordFailed);

    // Dropping the tables comes last, as the refusals above need them to exist.
    Sql("DROP TABLE encrypt_record");
    Sql("DROP TABLE transfer_record");
    Notification loadEncrypt;
    EXPECT_TRUE(ReadEncryptRecords(db(), "", 10, &loadEncrypt).empty());
    EXPECT_EQ(loadEncrypt.code, Notification::kLoadEncryptRecordFailed);
    Notification loadTransfer;
    EXPECT_TRUE(ReadTransferRecords(db(), 10, &loadTransfer).empty());
    EXPECT_EQ(loadTransfer.code, Notification::kLoadTransferRecordFailed);
    Notification lookUp;
    EXPECT_FALSE(DeleteTransferRecord(db(), id, &lookUp));
    // The delete looks its row up first, so without the table it reports the failed load and not a
    // failed delete.
    EXPECT_EQ(lookUp.code, Notification::kLoadTransferRecordFailed);
}

}  // namespace
}  // namespace cdrc::db
