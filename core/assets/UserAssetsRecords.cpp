// The user's local histories (file encryptions and transfers) and the
// message list: synchronous reads and writes of the domain database.

#include "assets/RecordConversions.h"
#include "assets/UserAssetsImpl.h"

#include "api/readers/DbBackedReaders.h"
#include "db/HistoryRecords.h"
#include "db/UserConfig.h"
#include "runtime/Log.h"

namespace cdrc {

namespace {

// A failed store operation is logged under its own message; the caller sees
// only false or an empty list.
bool Reported(const char* message, const Notification& error) {
    // An empty code is the sign that nothing went wrong. The list methods use the result as their
    // test for failure; the writing methods call this only after a false result and ignore what it
    // returns, so a failure that left the notification empty is not logged.
    if (error.code == Notification::kEmptyNotification) return false;
    LogNotification(QString::fromLatin1(message), error);
    return true;
}

}  // namespace

// Unlike the other lists here, this one goes through a reader object and has no error to look at,
// so nothing is logged under a message of its own.
QList<MessageInfo> UserAssetsImpl::ListMessages() const {
    db::Database* database = QueryDatabase();
    UserConfig config(context_, database);
    MessageListApi reader(database, &config, context_.server_url);
    const std::vector<db::Message> rows = reader.ReadFromDb();
    QList<MessageInfo> messages;
    // The vector counts in an unsigned type and QList in a signed one, hence the cast. Reserving
    // first spares the list from growing step by step.
    messages.reserve(static_cast<qsizetype>(rows.size()));
    for (const db::Message& row : rows) messages.append(MessageInfoFromRow(row));
    return messages;
}

// The store's own result decides what the caller gets; the notification serves only the log.
bool UserAssetsImpl::AddEncryptRecord(const EncryptRecordInfo& record) {
    Notification error;
    const bool saved = db::SaveEncryptRecord(QueryDatabase(), EncryptRecordRow(record), &error);
    if (!saved) Reported("AddEncryptRecord failed.", error);
    return saved;
}

// Domain code and limit reach the store as given. The code is not trimmed here, so the caller must
// pass it in the form in which it was recorded.
QList<EncryptRecordInfo> UserAssetsImpl::ListEncryptRecords(const QString& domainCode, int limit) const {
    Notification error;
    const std::vector<db::EncryptRecord> rows = db::ReadEncryptRecords(QueryDatabase(), domainCode, limit, &error);
    QList<EncryptRecordInfo> records;
    // Tested before any row is converted, so rows that came along with an error are dropped
    // instead of being shown as a partial history.
    if (Reported("ListEncryptRecords failed.", error)) return records;
    for (const db::EncryptRecord& row : rows) records.append(EncryptRecordFromRow(row));
    return records;
}

bool UserAssetsImpl::UpsertTransferRecord(const TransferRecordInfo& record) {
    Notification error;
    const bool saved = db::UpsertTransferRecord(QueryDatabase(), TransferRecordRow(record), &error);
    if (!saved) Reported("UpsertTransferRecord failed.", error);
    return saved;
}

QList<TransferRecordInfo> UserAssetsImpl::ListTransferRecords(int limit) const {
    Notification error;
    const std::vector<db::TransferRecord> rows = db::ReadTransferRecords(QueryDatabase(), limit, &error);
    QList<TransferRecordInfo> records;
    if (Reported("ListTransferRecords failed.", error)) return records;
    for (const db::TransferRecord& row : rows) records.append(TransferRecordFromRow(row));
    return records;
}

bool UserAssetsImpl::DeleteTransferRecord(long long id) {
    Notification error;
    const bool deleted = db::DeleteTransferRecord(QueryDatabase(), id, &error);
    if (!deleted) Reported("DeleteTransferRecord failed.", error);
    return deleted;
}

}  // namespace cdrc
