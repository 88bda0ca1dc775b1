// The bridge's message operations against a scripted façade: refusals inside
// the call, what a started operation hands to the core, and the fresh list
// that follows a successful one.

#include "BridgeTestSupport.h"
#include "QtLogCapture.h"

#include <gtest/gtest.h>

using cdrc::Notification;

namespace {

// The log writes a notification as its code and type. A refused call reports code 0, so the reason
// for the refusal stands in the warning line and not in the signal.
const QString kEmpty = QStringLiteral("Notification(0,2)");

// Sets four fields and leaves the rest at their defaults. A read status of 0 is unread and 1 is
// read, and the time decides the place in the list.
cdrc::MessageInfo Message(const char* code, int32_t readStatus, quint64 time) {
    cdrc::MessageInfo m;
    m.message_code = QLatin1String(code);
    m.content = QStringLiteral("text of ") + QLatin1String(code);
    m.read_status = readStatus;
    m.time = time;
    return m;
}

TEST(CdrcBridgeMessageOps, RefusalsComeInsideTheCall) {
    const struct {
        const char* name;
        // The session is checked before the code: the row with neither a session nor a code
        // expects the session warning, not the one about the empty code.
        bool session;
        std::function<void(CdrcBridge&)> call;
        const char* signal;
        // No operation was started, so the id is 0. The code is reported as trimmed: " m-1 " comes
        // back as "m-1".
        QStringList args;
        const char* warning;
    } cases[] = {
        {"read, no session",
         false,
         [](CdrcBridge& b) { b.readMessage(" m-1 "); },
         "messageReadFailed",
         {"0", "m-1", kEmpty},
         "[CdrcBridge] readMessage rejected because UserAssets is not initialized messageCode=\"m-1\""},
        {"read, no session, blank code",
         false,
         [](CdrcBridge& b) { b.readMessage(" "); },
         "messageReadFailed",
         {"0", "", kEmpty},
         "[CdrcBridge] readMessage rejected because UserAssets is not initialized messageCode=\"\""},
        {"read, blank code",
         true,
         [](CdrcBridge& b) { b.readMessage(" \t "); },
         "messageReadFailed",
         {"0", "", kEmpty},
         "[CdrcBridge] readMessage rejected because messageCode is empty"},
        {"read all, no session",
         false,
         [](CdrcBridge& b) { b.readAllMessages(); },
         "allMessagesReadFailed",
         {"0", kEmpty},
         "[CdrcBridge] readAllMessages rejected because UserAssets is not initialized"},
        {"delete, no session",
         false,
         [](CdrcBridge& b) { b.deleteMessage("m-1 "); },
         "messageDeleteFailed",
         {"0", "m-1", kEmpty},
         "[CdrcBridge] deleteMessage rejected because UserAssets is not initialized messageCode=\"m-1\""},
        {"delete, empty code",
         true,
         [](CdrcBridge& b) { b.deleteMessage(QString()); },
         "messageDeleteFailed",
         {"0", "", kEmpty},
         "[CdrcBridge] deleteMessage rejected because messageCode is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeUnderTest t;
        if (c.session) t.signIn();
        // Signing in leaves its own calls and possibly signals behind. Both records are emptied so
        // that what follows can come from the tested call alone.
        t.log.clear();
        t.core.calls.clear();
        const QtLogCapture capture;
        c.call(t.bridge);
        // No event loop runs between the call and this check, so the refusal must have been
        // emitted before the call returned. The assertion also guards the index below.
        ASSERT_EQ(t.log.names(), QStringList{QLatin1String(c.signal)});
        EXPECT_EQ(t.log.entries[0].args, c.args);
        EXPECT_TRUE(capture.Lines().contains(QLatin1String(c.warning))) << capture.Text().toStdString();
        EXPECT_TRUE(t.core.calls.isEmpty()) << t.core.calls.join(' ').toStdString();
    }
}

TEST(CdrcBridgeMessageOps, StartedOperationsAnswerLaterAndRefreshTheList) {
    BridgeUnderTest t;
    t.signIn();
    // The stored order is oldest first, with m-2 newer by 100 seconds, so the reversed order
    // expected further down shows that the bridge sorts.
    t.core.messages = {Message("m-1", 0, 1700000000), Message("m-2", 0, 1700000100)};
    t.core.calls.clear();
    t.log.clear();
    const QtLogCapture capture;

    // The operations return nothing here, so the id each one will get is read from the façade just
    // before the call that uses it up.
    const uint32_t readId = t.core.nextId;
    t.bridge.readMessage(QStringLiteral("  m-1 "));
    const uint32_t allId = t.core.nextId;
    t.bridge.readAllMessages();
    const uint32_t deleteId = t.core.nextId;
    t.bridge.deleteMessage(QStringLiteral("m-2"));

    EXPECT_EQ(t.core.calls, (QStringList{"ReadMessage(m-1)", QStringLiteral("started(%1)").arg(readId),
                                         "ReadAllMessages", QStringLiteral("started(%1)").arg(allId),
                                         "DeleteMessage(m-2)", QStringLiteral("started(%1)").arg(deleteId)}));
    EXPECT_TRUE(t.log.entries.isEmpty()) << "the answers come from the core";
    const QStringList expectedLines{
        "[CdrcBridge] readMessage request messageCode=\"m-1\"",
        QStringLiteral("[CdrcBridge] readMessage submitted operationId=%1 messageCode=\"m-1\"").arg(readId),
        "[CdrcBridge] readAllMessages request",
        QStringLiteral("[CdrcBridge] readAllMessages submitted operationId=%1").arg(allId),
        "[CdrcBridge] deleteMessage request messageCode=\"m-2\"",
        QStringLiteral("[CdrcBridge] deleteMessage submitted operationId=%1 messageCode=\"m-2\"").arg(deleteId)};
    // Compared as a whole list: one request line and then one submitted line per operation, in
    // call order, and no other output.
    EXPECT_EQ(capture.Lines(), expectedLines);

    // The core marks the message read: the interface gets the outcome, then the list as stored now.
    t.core.messages[0].read_status = 1;
    emit t.core.current->MessageRead(readId, QStringLiteral("m-1"));
    // One core signal gives two bridge signals, the outcome first, so the interface knows what
    // happened before the rows change.
    ASSERT_EQ(t.log.names(), (QStringList{"messageRead", "messageListLoaded"}));
    EXPECT_EQ(t.log.entries[0].args, (QStringList{QString::number(readId), "m-1"}));
    // The log keeps the raw values beside their texts, and the rows can be read from the raw ones.
    const QVariantList rows = t.log.entries[1].values[0].toList();
    // Newest first: m-2 at 1700000100 stands before m-1 at 1700000000.
    EXPECT_EQ(Column(rows, "messageCode"), (QStringList{"m-2", "m-1"}));
    EXPECT_EQ(Column(rows, "isRead"), (QStringList{"0", "1"}));

    // A failure is passed on without a reload.
    t.log.clear();
    // Nothing was changed in the store, so the old list still holds. In the text below 118 is the
    // code of kDeleteMessageLocalFailed and 0 is the type kError.
    emit t.core.current->MessageDeleteFailed(
        deleteId, QStringLiteral("m-2"), Notification(Notification::kDeleteMessageLocalFailed, Notification::kError));
    EXPECT_EQ(t.log.names(), QStringList{QStringLiteral("messageDeleteFailed")});
    EXPECT_EQ(t.log.entries[0].args, (QStringList{QString::number(deleteId), "m-2", "Notification(118,0)"}));
}

}  // namespace
