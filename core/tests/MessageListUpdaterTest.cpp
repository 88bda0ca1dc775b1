/*
 * Feeds replies of the message list to an updater and checks what they leave behind: rows in the
 * message table, the sync mark in the settings, the next request body and the audit signal. Most
 * tests go through Pull, whose last argument is the time that becomes the mark after a successful
 * batch. Table and mark persist between the pulls of one test, so a second pull is judged against
 * the state left by the first. The field checks call MergeMessageObject directly and read the
 * error it fills in.
 */
#include "SyncTestSupport.h"

#include "api/sync/MessageListUpdater.h"

#include <QSignalSpy>

using cdrc::AuditApprovalScope;
using cdrc::MessageListUpdater;
using cdrc::Notification;
using cdrc::db::Message;
using cdrc::synctest::Arr;
using cdrc::synctest::Obj;

namespace {

const QString kPath = QStringLiteral("/api/message/list");
// The key for an updater without filters: the path plus a suffix. Filters put their own parts
// between the two, as in the table of the last test.
const QString kMarkKey = QStringLiteral("/api/message/list_last_sync_timestamp");

class MessageListUpdaterTest : public cdrc::synctest::SyncFixture {
protected:
    // Reads the table afresh on each call and returns the first row with that code. An empty
    // result means the row is gone, which the deletion checks use.
    std::optional<Message> Stored(const char* code) {
        for (const Message& m : Rows<Message>(cdrc::db::kMessageTable)) {
            if (m.message_code == code) return m;
        }
        return std::nullopt;
    }
};

// Covers the accepted spellings: padded text, isRead as number or string, createTime with a blank
// or with T and Z, and extInfo as an object or as JSON text. The last three have no domain code,
// an event in lower case and an extInfo that is not JSON; they are stored as messages but yield no
// audit result.
const char* kFirstReply = R"([
  {"messageCode": " m-1 ", "message": " Export approved ", "isRead": 0, "createTime": "2024-05-06 07:08:09",
   "extInfo": {"event": "MSG_EXPORT_FILE_APPROVED", "applyCode": " ap-1 ", "domainCode": "dom-1", "instanceCode": " ins-1 "}},
  {"messageCode": "m-2", "message": "Export approved again", "isRead": -3, "createTime": "2024-05-06 07:08:10",
   "extInfo": "{\"event\": \"MSG_EXPORT_FILE\", \"applyCode\": \"ap-1\", \"domainCode\": \"dom-1\"}"},
  {"messageCode": "m-3", "message": "Program admitted", "isRead": "1", "createTime": "2024-05-06T07:08:09Z",
   "extInfo": "{\"event\": \"MSG_ADD_PROCESS_WHITELIST\", \"applyCode\": \"ap-1\", \"domainCode\": \"dom-2\"}"},
  {"messageCode": "m-4", "message": "No domain", "isRead": 0, "createTime": "2024-05-06 07:08:09",
   "extInfo": {"event": "MSG_ADD_PROCESS_WHITELIST", "applyCode": "ap-2"}},
  {"messageCode": "m-5", "message": "Other event", "isRead": 0, "createTime": "2024-05-06 07:08:09",
   "extInfo": {"event": "msg_export_file", "applyCode": "ap-3", "domainCode": "dom-1"}},
  {"messageCode": "m-6", "message": "Plain", "isRead": 0, "createTime": "2024-05-06 07:08:09", "extInfo": "not json"}
])";

TEST_F(MessageListUpdaterTest, FirstSyncStoresMessagesAndHandsOnAuditResults) {
    // The padded user name must come out trimmed as the recipient. Type 0 and read state -1 mean
    // no filter.
    MessageListUpdater updater(db(), settings(), serverUrl(), QStringLiteral(" user-1 "), 0, -1);
    QSignalSpy scopes(&updater, &MessageListUpdater::AuditResultsReceived);
    auto outcome = Pull(updater, kPath, Arr(kFirstReply), 1715000000);
    ASSERT_TRUE(outcome.errors.isEmpty());
    // No mark is stored yet, so the first request carries no lastSyncTime.
    EXPECT_EQ(LastBody(kPath), Obj(R"({"pageSize": -1})"));
    EXPECT_EQ(settings()->GetUserConfig(kMarkKey), QStringLiteral("1715000000"));

    const auto rows = Rows<Message>(cdrc::db::kMessageTable);
    ASSERT_EQ(rows.size(), 6u);
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].id, i + 1);  // consecutive ids from 1
        EXPECT_EQ(rows[i].recipient, "user-1");
        EXPECT_EQ(rows[i].type, 0u);
    }
    EXPECT_EQ(rows[0].message_code, "m-1");
    EXPECT_EQ(rows[0].content, "Export approved");
    // A createTime without a zone is read as UTC: midnight of that day is 1714953600, and 07:08:09
    // adds 25689 seconds. The T and Z form of m-3 gives the same number.
    EXPECT_EQ(rows[0].time, 1714979289u);
    EXPECT_EQ(rows[0].created_at, 1714979289u);
    EXPECT_EQ(rows[1].read_status, 0u);  // a negative read state is stored as 0
    EXPECT_EQ(rows[1].time, 1714979290u);
    EXPECT_EQ(rows[2].read_status, 1u);
    EXPECT_EQ(rows[2].time, 1714979289u);

    // The whole batch raises one signal with a list, not one signal per message.
    ASSERT_EQ(scopes.count(), 1);
    const auto list = scopes.at(0).at(0).value<QList<AuditApprovalScope>>();
    // Six messages leave two entries. m-1 and m-2 share ap-1 and dom-1 and become one, with the
    // instance code of m-1; m-3 has the same apply code but another type and domain, so it stands
    // alone.
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].applyType, 2);
    EXPECT_EQ(list[0].applyCode, QStringLiteral("ap-1"));
    EXPECT_EQ(list[0].domainCode, QStringLiteral("dom-1"));
    EXPECT_EQ(list[0].instanceCode, QStringLiteral("ins-1"));
    EXPECT_EQ(list[1].applyType, 1);
    EXPECT_EQ(list[1].applyCode, QStringLiteral("ap-1"));
    EXPECT_EQ(list[1].domainCode, QStringLiteral("dom-2"));
    EXPECT_EQ(list[1].instanceCode, QString());
}

TEST_F(MessageListUpdaterTest, ChangesKeepIdsDeletionsRemoveAndNewRowsTakeTheNextFreeId) {
    MessageListUpdater updater(db(), settings(), serverUrl(), QStringLiteral("user-1"), 0, -1);
    QSignalSpy scopes(&updater, &MessageListUpdater::AuditResultsReceived);
    ASSERT_TRUE(Pull(updater, kPath, Arr(R"([
      {"messageCode": "m-1", "message": "a", "isRead": 0, "createTime": "2024-05-06 07:08:09"},
      {"messageCode": "m-2", "message": "b", "isRead": 0, "createTime": "2024-05-06 07:08:09"},
      {"messageCode": "m-3", "message": "c", "isRead": 0, "createTime": "2024-05-06 07:08:09"}
    ])"),
                     1715000000)
                    .errors.isEmpty());
    // Moves the largest id to 7 and leaves a gap at 1. New rows must then get 8 and 9, which shows
    // that ids are counted from the table's current maximum and gaps are not filled.
    Sql("UPDATE message SET id = 7 WHERE message_code = 'm-1'");

    // A deletion needs only the code, and the text " 1 " counts as one. Deleting the unknown m-7
    // is not an error, and isDeleted 0 is treated like an ordinary message.
    auto outcome = Pull(updater, kPath, Arr(R"([
      {"messageCode": "m-2", "message": "b changed", "isRead": 1, "createTime": "2024-05-06 07:08:10"},
      {"messageCode": "m-7", "isDeleted": 1},
      {"messageCode": "m-3", "isDeleted": " 1 "},
      {"messageCode": "m-4", "message": "d", "isRead": 0, "createTime": "2024-05-06 07:08:09"},
      {"messageCode": "m-5", "message": "e", "isRead": 0, "createTime": "2024-05-06 07:08:09", "isDeleted": 0}
    ])"),
                        1715000100);
    ASSERT_TRUE(outcome.errors.isEmpty());
    EXPECT_EQ(LastBody(kPath), Obj(R"({"pageSize": -1, "lastSyncTime": "1715000000"})"));
    EXPECT_EQ(scopes.count(), 0);  // no audit events, no signal
    EXPECT_EQ(Stored("m-2")->id, 2u);
    EXPECT_EQ(Stored("m-2")->content, "b changed");
    EXPECT_EQ(Stored("m-2")->read_status, 1u);
    EXPECT_FALSE(Stored("m-3"));
    EXPECT_EQ(Stored("m-4")->id, 8u);
    EXPECT_EQ(Stored("m-5")->id, 9u);
    // Three rows, less m-3, plus m-4 and m-5.
    EXPECT_EQ(Count("message"), 4);
}

TEST_F(MessageListUpdaterTest, LaterObjectsOfOneReplySeeEarlierOnes) {
    MessageListUpdater updater(db(), settings(), serverUrl(), QStringLiteral("user-1"), 0, -1);
    ASSERT_TRUE(Pull(updater, kPath, Arr(R"([
      {"messageCode": "m-1", "message": "a", "isRead": 0, "createTime": "2024-05-06 07:08:09"},
      {"messageCode": "m-2", "message": "b", "isRead": 0, "createTime": "2024-05-06 07:08:09"}
    ])"),
                     1715000000)
                    .errors.isEmpty());
    // A second stored row under one code: both go with a deletion.
    Sql("INSERT INTO message (id, message_code, content) VALUES (3, 'm-1', 'dup')");
    // Objects are applied in order. m-new is inserted, changed and deleted within the reply, and
    // deleting m-1 takes rows 1 and 3, so only m-2 with id 2 is left when m-next arrives. Its
    // second object updates that row instead of adding another.
    auto outcome = Pull(updater, kPath, Arr(R"([
      {"messageCode": "m-new", "message": "first", "isRead": 0, "createTime": "2024-05-06 07:08:09"},
      {"messageCode": "m-new", "message": "second", "isRead": 1, "createTime": "2024-05-06 07:08:09"},
      {"messageCode": "m-1", "isDeleted": 1},
      {"messageCode": "m-new", "isDeleted": 1},
      {"messageCode": "m-next", "message": "next", "isRead": 0, "createTime": "2024-05-06 07:08:09"},
      {"messageCode": "m-next", "message": "next again", "isRead": 0, "createTime": "2024-05-06 07:08:09"}
    ])"),
                        1715000100);
    ASSERT_TRUE(outcome.errors.isEmpty());
    const auto rows = Rows<Message>(cdrc::db::kMessageTable);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].message_code, "m-2");
    EXPECT_EQ(rows[1].message_code, "m-next");
    EXPECT_EQ(rows[1].content, "next again");
    EXPECT_EQ(rows[1].id, 3u);  // the largest remaining id (2) plus one
}

// A batch is all or nothing: m-1 is valid, but the boolean isDeleted of m-2 is refused and takes
// m-1 with it.
TEST_F(MessageListUpdaterTest, AFailedBatchStoresNothingAndHandsNoAuditResultOn) {
    MessageListUpdater updater(db(), settings(), serverUrl(), QStringLiteral("user-1"), 0, -1);
    QSignalSpy scopes(&updater, &MessageListUpdater::AuditResultsReceived);
    auto outcome = Pull(updater, kPath, Arr(R"([
      {"messageCode": "m-1", "message": "a", "isRead": 0, "createTime": "2024-05-06 07:08:09",
       "extInfo": {"event": "MSG_EXPORT_FILE", "applyCode": "ap-1", "domainCode": "dom-1"}},
      {"messageCode": "m-2", "message": "b", "isRead": 0, "createTime": "2024-05-06 07:08:09", "isDeleted": true}
    ])"),
                        1715000000);
    ASSERT_EQ(outcome.errors.size(), 1);
    EXPECT_EQ(outcome.errors[0].code, Notification::kUpdaterInvalidIsDeleted);
    EXPECT_EQ(Count("message"), 0);
    EXPECT_EQ(scopes.count(), 0);
    // The mark must stay unset, or the next request would skip the messages that were not stored.
    EXPECT_TRUE(settings()->GetUserConfig(kMarkKey).isNull());

    outcome = Pull(updater, kPath, Obj(R"({"items": []})"), 1715000000);
    ASSERT_EQ(outcome.errors.size(), 1);
    EXPECT_EQ(outcome.errors[0].code, Notification::kUpdaterInvalidDataArray);

    // Both entries are unusable, yet only one error is reported for the batch.
    outcome = Pull(updater, kPath, Arr(R"([{"messageCode": "m-1"}, 5])"), 1715000000);
    ASSERT_EQ(outcome.errors.size(), 1);
    EXPECT_EQ(outcome.errors[0].code, Notification::kUpdaterMissingRequiredField);

    // Without a database even an empty list fails, so the error cannot come from the reply's
    // contents.
    MessageListUpdater withoutDb(nullptr, settings(), serverUrl(), QStringLiteral("user-1"), 0, -1);
    outcome = Pull(withoutDb, kPath, Arr("[]"), 1715000000);
    ASSERT_EQ(outcome.errors.size(), 1);
    EXPECT_EQ(outcome.errors[0].code, Notification::kUpdaterLoadMessageFailed);
}

TEST_F(MessageListUpdaterTest, UnusableMembersFailWithTheirOwnCodes) {
    MessageListUpdater updater(db(), settings(), serverUrl(), QStringLiteral("user-1"), 0, -1);
    struct Case {
        const char* object;
        Notification::NotificationCode code;
        const char* field;
    };
    // A required text that is blank counts as missing, while one of the wrong JSON type counts as
    // invalid. A createTime that is present but unusable has a code of its own. In the last row
    // the null isDeleted is reported although message is missing as well.
    const Case cases[] = {
        {R"({"message": "a", "isRead": 0, "createTime": "2024-05-06 07:08:09"})",
         Notification::kUpdaterMissingRequiredField, "messageCode"},
        {R"({"messageCode": 1, "message": "a", "isRead": 0, "createTime": "2024-05-06 07:08:09"})",
         Notification::kUpdaterInvalidFieldValue, "messageCode"},
        {R"({"messageCode": "m", "message": " ", "isRead": 0, "createTime": "2024-05-06 07:08:09"})",
         Notification::kUpdaterMissingRequiredField, "message"},
        {R"({"messageCode": "m", "message": "a", "isRead": "no", "createTime": "2024-05-06 07:08:09"})",
         Notification::kUpdaterInvalidFieldValue, "isRead"},
        {R"({"messageCode": "m", "message": "a", "isRead": 0})", Notification::kUpdaterMissingRequiredField,
         "createTime"},
        {R"({"messageCode": "m", "message": "a", "isRead": 0, "createTime": 5})",
         Notification::kUpdaterInvalidCreateTime, nullptr},
        {R"({"messageCode": "m", "message": "a", "isRead": 0, "createTime": "soon"})",
         Notification::kUpdaterInvalidCreateTime, nullptr},
        {R"({"messageCode": "m", "isDeleted": null})", Notification::kUpdaterInvalidIsDeleted, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object);
        Notification error;
        EXPECT_FALSE(updater.MergeMessageObject(Obj(c.object), &error));
        EXPECT_EQ(error.code, c.code);
        // Rows with a null field have a code that already names the member, so no parameter is
        // checked.
        if (c.field) {
            EXPECT_EQ(error.params.value(QStringLiteral("field")).toString(), QString::fromLatin1(c.field));
        }
    }
    // Inserts are refused from here on, so a well-formed object passes the field checks and fails
    // only when it is saved.
    RefuseOn("message", "INSERT");
    Notification error;
    EXPECT_FALSE(updater.MergeMessageObject(
        Obj(R"({"messageCode": "m", "message": "a", "isRead": 0, "createTime": "2024-05-06 07:08:09"})"), &error));
    EXPECT_EQ(error.code, Notification::kUpdaterSaveMessageFailed);
    EXPECT_EQ(Count("message"), 0);
}

TEST_F(MessageListUpdaterTest, FiltersShapeKeyBodyAndStoredType) {
    struct Case {
        int type;
        int read;
        const char* key;
        const char* body;
    };
    // A type of 0 or -4 and a read state of -1 or 7 add no filter, whereas read state 0 is a real
    // one. Each combination of filters has its own key, so a narrow sync does not move the mark of
    // the full list.
    const Case cases[] = {
        {0, -1, "/api/message/list_last_sync_timestamp", R"({"pageSize": -1})"},
        {-4, 7, "/api/message/list_last_sync_timestamp", R"({"pageSize": -1})"},
        {3, -1, "/api/message/list_messageType_3_last_sync_timestamp", R"({"pageSize": -1, "messageType": 3})"},
        {0, 0, "/api/message/list_isRead_0_last_sync_timestamp", R"({"pageSize": -1, "isRead": 0})"},
        {2, 1, "/api/message/list_messageType_2_isRead_1_last_sync_timestamp",
         R"({"pageSize": -1, "messageType": 2, "isRead": 1})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        MessageListUpdater updater(db(), settings(), serverUrl(), QStringLiteral("user-1"), c.type, c.read);
        EXPECT_EQ(updater.KeyLastSyncTime(), QString::fromLatin1(c.key));
        // An invalid QDateTime stands for no earlier sync, so lastSyncTime is left out of the
        // body.
        EXPECT_EQ(updater.BuildRequestPayload(QDateTime()), Obj(c.body));
    }
    // The object itself carries no type; the stored 3 comes from the updater's filter. Without a
    // filter the rows get 0, as in the first test.
    MessageListUpdater typed(db(), settings(), serverUrl(), QStringLiteral("user-1"), 3, -1);
    Notification error;
    ASSERT_TRUE(typed.MergeMessageObject(
        Obj(R"({"messageCode": "m", "message": "a", "isRead": 0, "createTime": "2024-05-06 07:08:09"})"), &error));
    EXPECT_EQ(Stored("m")->type, 3u);
}

}  // namespace
