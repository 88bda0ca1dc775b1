// Message operations: the server is told first; only when it accepts is the
// same change applied to the local rows.

#include "ops/OpTask.h"

#include "db/Database.h"
#include "db/DbFailure.h"
#include "db/Records.h"

namespace cdrc {

namespace {

// ReadMessage and DeleteMessage both post here; only the body tells them apart, isRead 1 for the
// one and isDeleted 1 for the other.
const QString kMessageUpdatePath = QStringLiteral("/api/message/update");
const QString kMessageReadAllPath = QStringLiteral("/api/message/readAll");

// Marks the selected rows read and writes each back whole, in one
// transaction; `failure` is the code of any failure. No row selected is a
// success.
bool MarkMessagesRead(db::Database* database, const db::Select& select, Notification::NotificationCode failure,
                      Notification* error) {
    if (!database) {
        db::ReportFailure(error, failure);
        return false;
    }
    auto rows = database->getAllObjects<db::Message>(db::kMessageTable, select);
    if (!rows) {
        db::ReportFailure(error, failure);
        return false;
    }
    const bool committed = database->runTransaction([&](db::Database& db) {
        // insertOrReplaceObject takes the whole record, so the rows are loaded first and only
        // read_status is changed; every other column goes back as it was read.
        for (db::Message& row : *rows) {
            row.read_status = 1;
            // The first failed write ends the loop, and the false it returns becomes the failure
            // code reported below.
            if (!db.insertOrReplaceObject(db::kMessageTable, row)) return false;
        }
        return true;
    });
    if (!committed) db::ReportFailure(error, failure);
    return committed;
}

bool MarkMessageRead(db::Database* database, const QString& messageCode, Notification* error) {
    return MarkMessagesRead(database, {db::Col("message_code") == messageCode},
                            Notification::kReadMessageUpdateLocalFailed, error);
}

bool MarkAllMessagesRead(db::Database* database, Notification* error) {
    // The empty select sets no condition, so rows that are already read are written again as well.
    return MarkMessagesRead(database, {}, Notification::kReadAllMessagesUpdateLocalFailed, error);
}

}  // namespace

void OpTask::ReadMessage(const QString& messageCode, uint32_t operationId) {
    // The trimmed code is the one recorded, sent, looked up locally and emitted, so a caller that
    // passes " m1 " gets its signal for "m1".
    const QString code = messageCode.trimmed();
    const Operation operation = BeginOperation("ReadMessage", operationId, {{QStringLiteral("message_code"), code}});
    // One handler serves the empty code, a failed request and a failed local write. It holds
    // copies of the id and the code, so it does not depend on the locals of this method.
    auto fail = [this, operationId, code](const Notification& n) { emit MessageReadFailed(operationId, code, n); };
    // The operation has already begun here, but an empty code ends it with a failure signal before
    // a request is sent.
    if (code.isEmpty()) {
        fail(Notification(Notification::kReadMessageEmptyMessageCode, Notification::kError));
        return;
    }
    PostRequest(
        operation, kMessageUpdatePath, {{QStringLiteral("messageCode"), code}, {QStringLiteral("isRead"), 1}},
        [this, operationId, code, fail](const QJsonObject&) {
            Notification error;
            // The server has accepted by now. MessageReadFailed with a local code therefore means
            // that only the local row is behind, not that the server refused.
            if (!MarkMessageRead(Database(), code, &error)) {
                fail(error);
                return;
            }
            emit MessageRead(operationId, code);
        },
        fail);
}

// There is no code to check, so the request goes out at once with an empty body, and both signals
// carry only the operation id.
void OpTask::ReadAllMessages(uint32_t operationId) {
    const Operation operation = BeginOperation("ReadAllMessages", operationId);
    auto fail = [this, operationId](const Notification& n) { emit AllMessagesReadFailed(operationId, n); };
    PostRequest(
        operation, kMessageReadAllPath, QJsonObject(),
        [this, operationId, fail](const QJsonObject&) {
            Notification error;
            if (!MarkAllMessagesRead(Database(), &error)) {
                fail(error);
                return;
            }
            emit AllMessagesRead(operationId);
        },
        fail);
}

void OpTask::DeleteMessage(const QString& messageCode, uint32_t operationId) {
    const QString code = messageCode.trimmed();
    const Operation operation = BeginOperation("DeleteMessage", operationId, {{QStringLiteral("message_code"), code}});
    auto fail = [this, operationId, code](const Notification& n) { emit MessageDeleteFailed(operationId, code, n); };
    if (code.isEmpty()) {
        fail(Notification(Notification::kDeleteMessageEmptyMessageCode, Notification::kError));
        return;
    }
    PostRequest(
        operation, kMessageUpdatePath, {{QStringLiteral("messageCode"), code}, {QStringLiteral("isDeleted"), 1}},
        [this, operationId, code, fail](const QJsonObject&) {
            db::Database* database = Database();
            // A null database and a failed delete share one code. As with reading, the server has
            // already applied the change when this failure is emitted.
            if (!database || !database->deleteObjects(db::kMessageTable, db::Col("message_code") == code)) {
                fail(Notification(Notification::kDeleteMessageLocalFailed, Notification::kError));
                return;
            }
            emit MessageDeleted(operationId, code);
        },
        fail);
}

}  // namespace cdrc
