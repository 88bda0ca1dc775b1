/*
 * Stores, lists and deletes the records of finished encryptions and of transfers through the
 * generic object calls of Database. The save functions choose between a write with all columns and
 * one without `id`, and the readers put a clamped limit and a descending time order on their
 * select. Each function checks the database first and turns a failed call into its own
 * notification code.
 */
#include "db/HistoryRecords.h"

#include "db/DbFailure.h"
#include "db/InsertColumnLists.h"

#include <QVariant>

#include <cstdint>

namespace cdrc::db {

namespace {

// Gives 100 for 0 or -5, 250 for 250 and 1000 for 5000. Negative numbers must not get through,
// because SQLite takes a negative LIMIT as no limit at all.
int64_t ClampLimit(int limit) {
    if (limit < 1) return kHistoryDefaultLimit;
    if (limit > kHistoryMaxLimit) return kHistoryMaxLimit;
    return limit;
}

}  // namespace

bool SaveEncryptRecord(Database* database, const EncryptRecord& record, Notification* error) {
    if (!database) {
        ReportFailure(error, Notification::kDbNotInitialized);
        return false;
    }
    // Id 0 stands for a record that is not stored yet. Replacing writes the whole row, so a record
    // with a set id must carry all of its fields, not just the changed ones.
    const bool ok = record.id != 0
                        ? database->insertOrReplaceObject(kEncryptRecordTable, record)
                        : database->insertOrReplaceObject(kEncryptRecordTable, record, EncryptRecordFieldsWithoutId());
    if (!ok) ReportFailure(error, Notification::kSaveEncryptRecordFailed);
    return ok;
}

std::vector<EncryptRecord> ReadEncryptRecords(Database* database, const QString& domainCode, int limit,
                                              Notification* error) {
    if (!database) {
        ReportFailure(error, Notification::kDbNotInitialized);
        return {};
    }
    const QString code = domainCode.trimmed();
    // A blank code leaves the condition empty, which selects the rows of all domains instead of
    // those with an empty `domain_code`.
    Select select = code.isEmpty() ? Select() : Select(Col("domain_code") == code);
    select.orderBy("created_at", Order::kDesc).limitTo(ClampLimit(limit));
    auto rows = database->getAllObjects<EncryptRecord>(kEncryptRecordTable, select);
    if (!rows) {
        ReportFailure(error, Notification::kLoadEncryptRecordFailed);
        return {};
    }
    return std::move(*rows);
}

bool UpsertTransferRecord(Database* database, const TransferRecord& record, Notification* error) {
    if (!database) {
        ReportFailure(error, Notification::kDbNotInitialized);
        return false;
    }
    // Works on a copy because the look-up may fill in the id. If transfer "t1" is stored as row 7,
    // a record with id 0 and "t1" gets id 7 here and replaces that row; without this step each
    // progress update would add another row.
    TransferRecord row = record;
    if (row.id == 0 && !row.transfer_id.empty()) {
        const Select select = Select(Col("transfer_id") == row.transfer_id).limitTo(1);
        // A failed look-up is no failure of its own: the record is then written as new.
        auto found = database->getAllObjects<TransferRecord>(kTransferRecordTable, select);
        if (found && !found->empty()) row.id = found->front().id;
    }
    const bool ok = row.id != 0
                        ? database->insertOrReplaceObject(kTransferRecordTable, row)
                        : database->insertOrReplaceObject(kTransferRecordTable, row, TransferRecordFieldsWithoutId());
    if (!ok) ReportFailure(error, Notification::kSaveTransferRecordFailed);
    return ok;
}

std::vector<TransferRecord> ReadTransferRecords(Database* database, int limit, Notification* error) {
    if (!database) {
        ReportFailure(error, Notification::kDbNotInitialized);
        return {};
    }
    const Select select = Select().orderBy("started_at", Order::kDesc).limitTo(ClampLimit(limit));
    auto rows = database->getAllObjects<TransferRecord>(kTransferRecordTable, select);
    if (!rows) {
        ReportFailure(error, Notification::kLoadTransferRecordFailed);
        return {};
    }
    return std::move(*rows);
}

bool DeleteTransferRecord(Database* database, long long id, Notification* error) {
    if (!database) {
        ReportFailure(error, Notification::kDbNotInitialized);
        return false;
    }
    const Expr ofId = Col("id") == static_cast<int64_t>(id);
    // Looks the row up first because a delete that matches nothing also counts as successful, so
    // only the look-up can tell a missing row from a deleted one.
    auto found = database->getAllObjects<TransferRecord>(kTransferRecordTable, Select(ofId).limitTo(1));
    if (!found) {
        ReportFailure(error, Notification::kLoadTransferRecordFailed);
        return false;
    }
    if (found->empty()) {
        if (error) {
            *error = Notification(Notification::kTransferRecordNotFound, Notification::kError,
                                  {{QStringLiteral("id"), QVariant::fromValue<qint64>(id)}});
        }
        return false;
    }
    // Uses the same condition as the look-up, so the row that was found is the one deleted.
    if (!database->deleteObjects(kTransferRecordTable, ofId)) {
        ReportFailure(error, Notification::kDeleteTransferRecordFailed);
        return false;
    }
    return true;
}

}  // namespace cdrc::db
