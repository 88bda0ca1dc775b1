/*
 * Tests how an OpTask marks messages read, one code or all at once, and how it deletes them. Each
 * operation is wrapped in a Call, so a table of cases can run all of them through one loop. A loop
 * makes each call under a fresh operation id and looks up the resulting signal by that id. Where
 * stored rows matter, the message table is seeded first and compared whole afterwards. The tests
 * cover four outcomes: refused before sending, accepted, refused by the server, and accepted but
 * not storable locally.
 */
#include "OpTaskFixture.h"

#include "LogCapture.h"
#include "db/Records.h"

#include <QJsonArray>

#include <functional>
#include <string>
#include <vector>

using namespace cdrc;
using cdrc::coretest::LogCapture;
using cdrc::optest::Emission;
using cdrc::optest::Json;
using cdrc::optest::OpTaskFixture;
using cdrc::testsupport::EnvelopeReply;
using cdrc::testsupport::FakeReply;
using namespace std::chrono_literals;

namespace {

const QString kUpdate = QStringLiteral("/api/message/update");
const QString kReadAll = QStringLiteral("/api/message/readAll");

class OpTaskMessageTest : public OpTaskFixture {
protected:
    void SetUp() override {
        OpTaskFixture::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check StartTask would run on a half-built fixture.
        if (HasFatalFailure()) return;
        StartTask();
    }
    void TearDown() override {
        task_->Shutdown();
        OpTaskFixture::TearDown();
    }

    // Two rows share "m-1"; the last one is read already.
    void SeedMessages() {
        // Emptying the table first lets a test seed again for each case, since the rows use fixed
        // ids 1 to 4.
        Sql("DELETE FROM message");
        // The shared code makes a change by code span two rows, so a test can let the first write
        // pass and refuse the second. Row 3 has another recipient, which shows whether an
        // operation is limited to one user.
        std::vector<db::Message> rows = {
            {1, "user-1", "m-1", "first", 1, 1700000001, 0, 1700000101},
            {2, "user-1", "m-1", "copy of first", 1, 1700000002, 0, 1700000102},
            {3, "user-2", "m-2", "second", 2, 1700000003, 0, 1700000103},
            {4, "user-1", "m-3", "third", 3, 1700000004, 1, 1700000104},
        };
        ASSERT_TRUE(db()->insertObjects(db::kMessageTable, rows));
    }

    // Every row, whole, in id order.
    std::vector<std::string> Rows() {
        auto rows = db()->getAllObjects<db::Message>(db::kMessageTable, db::Select().orderBy("id"));
        EXPECT_TRUE(rows.has_value());
        std::vector<std::string> out;
        // A failed query is recorded above and then counts as an empty list, so the missing value
        // is never dereferenced.
        for (const db::Message& m : rows.value_or(std::vector<db::Message>{})) {
            out.push_back(std::to_string(m.id) + "|" + m.recipient + "|" + m.message_code + "|" + m.content + "|" +
                          std::to_string(m.type) + "|" + std::to_string(m.time) + "|" + std::to_string(m.read_status) +
                          "|" + std::to_string(m.created_at));
        }
        return out;
    }

    // The seeded rows with the given read states, and only the ids listed.
    static std::vector<std::string> Seeded(std::vector<int> readStatus, std::vector<int> ids = {1, 2, 3, 4}) {
        // The texts follow the field order that Rows prints, with % in place of the read status.
        const std::vector<std::string> base = {
            "1|user-1|m-1|first|1|1700000001|%|1700000101", "2|user-1|m-1|copy of first|1|1700000002|%|1700000102",
            "3|user-2|m-2|second|2|1700000003|%|1700000103", "4|user-1|m-3|third|3|1700000004|%|1700000104"};
        std::vector<std::string> out;
        for (const int id : ids) {
            std::string row = base[static_cast<size_t>(id - 1)];
            // readStatus is indexed by row id, not by position in ids, so it needs an entry up to
            // the highest id listed. Seeded({0, 0, 0, 1}, {3, 4}) gives row 3 status 0 and row 4
            // status 1.
            row.replace(row.find('%'), 1, std::to_string(readStatus[static_cast<size_t>(id - 1)]));
            out.push_back(row);
        }
        return out;
    }

    // Raised before each use, so the first call in a test gets 1001. No two calls in a test share
    // an id, which keeps their signals apart.
    uint32_t nextId_ = 1000;
};

using Call = std::function<void(OpTask&, uint32_t)>;

// The lambda keeps only the pointer, so the code must outlive the Call; string literals do.
Call Read(const char* code) {
    return [code](OpTask& t, uint32_t id) { t.ReadMessage(QString::fromUtf8(code), id); };
}
Call Delete(const char* code) {
    return [code](OpTask& t, uint32_t id) { t.DeleteMessage(QString::fromUtf8(code), id); };
}
Call ReadAll() {
    return [](OpTask& t, uint32_t id) { t.ReadAllMessages(id); };
}

TEST_F(OpTaskMessageTest, BlankCodesAreRefusedAtOnceWithoutARequest) {
    struct Case {
        const char* what;
        Call call;
        const char* signal;
        Notification::NotificationCode code;
    };
    const Case cases[] = {
        {"read, empty", Read(""), "MessageReadFailed", Notification::kReadMessageEmptyMessageCode},
        {"read, blanks", Read(" \t\n "), "MessageReadFailed", Notification::kReadMessageEmptyMessageCode},
        {"delete, empty", Delete(""), "MessageDeleteFailed", Notification::kDeleteMessageEmptyMessageCode},
        {"delete, blanks", Delete("  "), "MessageDeleteFailed", Notification::kDeleteMessageEmptyMessageCode},
    };
    LogCapture log(dir_.filePath(QStringLiteral("blank.log")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t id = ++nextId_;
        c.call(*task_, id);
        // Answered inside the call.
        const std::vector<Emission> results = signals_->For(id);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].signal, c.signal);
        EXPECT_EQ(results[0].args.value(1).toString(), QString());
        EXPECT_EQ(results[0].notification().code, c.code);
        EXPECT_EQ(results[0].notification().type, Notification::kError);
    }
    // Gives a request sent by mistake time to reach the server before its absence is checked.
    testsupport::SpinEventLoop(50ms);
    EXPECT_TRUE(server_.RequestsTo(kUpdate).isEmpty());
    // Each of the four refused calls is still logged as submitted, but a blank code leaves no
    // failure record.
    EXPECT_EQ(log.withMessage(QStringLiteral("operation submitted")).size(), 4u);
    EXPECT_TRUE(log.withMessage(QStringLiteral("operation failure")).empty());
}

TEST_F(OpTaskMessageTest, AcceptedChangeReachesEveryLocalRowWithTheCode) {
    // The two replies carry different data, null and an empty array, and both must count as
    // acceptance.
    server_.Route("POST", kUpdate, EnvelopeReply(QJsonValue::Null));
    server_.Route("POST", kReadAll, EnvelopeReply(QJsonArray()));
    struct Case {
        const char* what;
        Call call;
        QString path;
        QJsonObject body;
        const char* signal;
        QString code;  // the code in the signal; null for ReadAllMessages
        std::vector<std::string> rows;
    };
    // Codes are trimmed before use: " m-1 " is sent and signalled as "m-1". An unknown code still
    // succeeds and leaves all rows as seeded. Reading all also marks row 3, which belongs to the
    // other recipient.
    const Case cases[] = {
        {"read one code", Read(" m-1 "), kUpdate, Json(R"({"messageCode":"m-1","isRead":1})"), "MessageRead",
         QStringLiteral("m-1"), Seeded({1, 1, 0, 1})},
        {"read an unknown code", Read("m-9"), kUpdate, Json(R"({"messageCode":"m-9","isRead":1})"), "MessageRead",
         QStringLiteral("m-9"), Seeded({0, 0, 0, 1})},
        {"read all, the read row rewritten unchanged", ReadAll(), kReadAll, QJsonObject(), "AllMessagesRead", QString(),
         Seeded({1, 1, 1, 1})},
        {"delete one code", Delete("\tm-1"), kUpdate, Json(R"({"messageCode":"m-1","isDeleted":1})"), "MessageDeleted",
         QStringLiteral("m-1"), Seeded({0, 0, 0, 1}, {3, 4})},
        {"delete an unknown code", Delete("m-9"), kUpdate, Json(R"({"messageCode":"m-9","isDeleted":1})"),
         "MessageDeleted", QStringLiteral("m-9"), Seeded({0, 0, 0, 1})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SeedMessages();
        // Drops the requests of earlier cases, so the count of one below covers this call only.
        server_.ClearRequests();
        const uint32_t id = ++nextId_;
        c.call(*task_, id);
        const Emission result = OnlyResult(id);
        EXPECT_EQ(result.signal, c.signal);
        // AllMessagesRead carries only the operation id, so there is no code to compare.
        if (!c.code.isNull()) {
            EXPECT_EQ(result.args.value(1).toString(), c.code);
        }
        EXPECT_EQ(Rows(), c.rows);
        const auto requests = server_.RequestsTo(c.path);
        ASSERT_EQ(requests.size(), 1);
        ASSERT_TRUE(requests[0].json.has_value()) << requests[0].body.toStdString();
        // Compares the whole object, so an extra or missing key fails too.
        EXPECT_EQ(*requests[0].json, c.body) << requests[0].body.toStdString();
        EXPECT_EQ(requests[0].Header("token"), QByteArray("token-1"));
    }
}

TEST_F(OpTaskMessageTest, ServerRefusalIsPassedOnAndChangesNothing) {
    struct Refusal {
        const char* what;
        FakeReply reply;
        Notification::NotificationCode code;
    };
    const Refusal refusals[] = {
        {"result code 500", EnvelopeReply(QJsonValue::Null, 500, std::nullopt, QStringLiteral("no such message")),
         Notification::kFailedResultCode},
        {"HTTP 503", FakeReply::Raw("busy", 503), Notification::kHttpResponseError},
    };
    struct Op {
        const char* name;
        Call call;
        const char* signal;
        QString code;
    };
    const Op ops[] = {
        {"ReadMessage", Read("m-1"), "MessageReadFailed", QStringLiteral("m-1")},
        {"ReadAllMessages", ReadAll(), "AllMessagesReadFailed", QString()},
        {"DeleteMessage", Delete("m-1"), "MessageDeleteFailed", QStringLiteral("m-1")},
    };
    // Seeding once is enough: none of the six combinations of refusal and operation may change a
    // row.
    SeedMessages();
    const std::vector<std::string> before = Rows();
    for (const Refusal& r : refusals) {
        // Both paths are routed again for each refusal, so the second round gets the 503 reply
        // instead of result code 500.
        server_.Route("POST", kUpdate, r.reply);
        server_.Route("POST", kReadAll, r.reply);
        for (const Op& op : ops) {
            SCOPED_TRACE(std::string(r.what) + ", " + op.name);
            // Opened for each call, because exactly one failure record is expected per call.
            LogCapture log(dir_.filePath(QStringLiteral("refusal.log")));
            const uint32_t id = ++nextId_;
            op.call(*task_, id);
            const Emission result = OnlyResult(id);
            EXPECT_EQ(result.signal, op.signal);
            EXPECT_EQ(result.notification().code, r.code);
            if (!op.code.isNull()) {
                EXPECT_EQ(result.args.value(1).toString(), op.code);
            }
            EXPECT_EQ(Rows(), before);
            const auto failures = log.withMessage(QStringLiteral("operation failure"));
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0].field(QStringLiteral("operation")), QString::fromLatin1(op.name));
            EXPECT_EQ(failures[0].field(QStringLiteral("operation_id")), QString::number(id));
            // For ReadAllMessages the expected code is a null string, which compares equal to an
            // empty one.
            EXPECT_EQ(failures[0].field(QStringLiteral("message_code")), op.code);
            EXPECT_EQ(failures[0].field(QStringLiteral("code")).toInt(), r.code);
        }
    }
}

TEST_F(OpTaskMessageTest, LocalWriteFailureIsRolledBackAndReportedWithItsCode) {
    // The server accepts everything here, so a failure can only come from the local write.
    server_.Route("POST", kUpdate, EnvelopeReply(QJsonValue::Null));
    server_.Route("POST", kReadAll, EnvelopeReply(QJsonValue::Null));
    struct Case {
        const char* what;
        Call call;
        const char* event;  // refused on the second row
        const char* when;
        const char* signal;
        Notification::NotificationCode code;
    };
    // Both read cases are refused through an INSERT trigger, so they depend on the read status
    // being stored by inserting the row again, not by an UPDATE. The delete case matches OLD.id,
    // as a deleted row has no NEW values.
    const Case cases[] = {
        {"read: second row of the code", Read("m-1"), "INSERT", "NEW.id = 2", "MessageReadFailed",
         Notification::kReadMessageUpdateLocalFailed},
        {"read all: second row", ReadAll(), "INSERT", "NEW.id = 2", "AllMessagesReadFailed",
         Notification::kReadAllMessagesUpdateLocalFailed},
        {"delete", Delete("m-1"), "DELETE", "OLD.id = 2", "MessageDeleteFailed",
         Notification::kDeleteMessageLocalFailed},
    };
    // One capture spans all three cases, so the check after the loop covers every call.
    LogCapture log(dir_.filePath(QStringLiteral("local.log")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SeedMessages();
        // Must follow the seeding, which inserts row 2 itself and would be refused by the INSERT
        // trigger.
        RefuseOn("message", c.event, c.when);
        const std::vector<std::string> before = Rows();
        const uint32_t id = ++nextId_;
        c.call(*task_, id);
        const Emission result = OnlyResult(id);
        EXPECT_EQ(result.signal, c.signal);
        EXPECT_EQ(result.notification().code, c.code);
        // The first row's write is undone with the failed second one.
        EXPECT_EQ(Rows(), before);
        // Without the drop, the INSERT trigger of one case would block the seeding of the next.
        Sql(std::string("DROP TRIGGER refuse_message_") + c.event);
    }
    // The server accepted: a local failure is reported by the signal alone.
    EXPECT_TRUE(log.withMessage(QStringLiteral("operation failure")).empty());
}

}  // namespace
