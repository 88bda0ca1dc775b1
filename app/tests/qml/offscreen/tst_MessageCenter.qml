import QtQuick 2.15
import QtTest 1.15
import Cindrel.Pages 1.0

Item {
    id: scene
    width: 1000
    height: 700

    Component {
        id: centerComponent
        MessageCenter { anchors.fill: parent; visible: false }
    }

    SignalSpy { id: countSpy; signalName: "unreadCountFetched" }

    TestCase {
        name: "MessageCenter"
        when: windowShown

        // n messages, newest first; the codes in `unread` are unread.
        function messages(n, unread) {
            var out = []
            for (var i = 1; i <= n; ++i)
                out.push({ messageCode: "m" + i, message: "Message " + i, createTime: "2026-03-0" + (i % 9 + 1) + "T10:00:00",
                           isRead: unread.indexOf(i) >= 0 ? 0 : 1 })
            return out
        }

        function make(list) {
            CdrcBridge.messages = list
            var c = createTemporaryObject(centerComponent, scene)
            countSpy.target = c
            countSpy.clear()
            CdrcBridge.clearCalls()
            c.visible = true
            return c
        }

        function cleanup() {
            countSpy.target = null
            LanguageManager.switchLanguage("en")
        }

        function codes(c) {
            return c.serverMessages.map(function(m) { return m.messageCode })
        }

        function test_filtersPagesAndCounts() {
            var c = make(messages(25, [2, 5, 17, 25]))
            compare(CdrcBridge.callCount("loadMessageList"), 1, "becoming visible loads the list")
            compare(c.serverTotalPages, 3)
            compare(c.serverMessages.length, 10)
            compare(countSpy.signalArguments[countSpy.count - 1][0], 4)
            verify(findChild(c, "pagination").visible)

            findChild(c, "pagination").pageChanged(3)
            compare(c.currentPage, 3)
            compare(codes(c), ["m21", "m22", "m23", "m24", "m25"])

            mouseClick(findChild(c, "filterUnread"))
            compare(c.currentFilter, "unread")
            compare(c.currentPage, 1, "switching the filter goes back to page 1")
            compare(codes(c), ["m2", "m5", "m17", "m25"])
            compare(c.serverTotalPages, 1)
            verify(!findChild(c, "pagination").visible)
            compare(countSpy.signalArguments[countSpy.count - 1][0], 4, "the count covers the whole list")
            compare(CdrcBridge.callCount("loadMessageList"), 1, "a tab click does not reload")

            mouseClick(findChild(c, "filterAll"))
            compare(c.serverMessages.length, 10)
        }

        function test_shorterListClampsPageAndEmptyState() {
            var c = make(messages(25, []))
            findChild(c, "pagination").pageChanged(3)
            CdrcBridge.messageListLoaded(messages(12, [1]))
            compare(c.serverTotalPages, 2)
            compare(c.currentPage, 2, "the last page is shown")
            compare(codes(c), ["m11", "m12"])

            CdrcBridge.messageListLoaded([])
            compare(c.serverTotalPages, 1)
            compare(c.currentPage, 1)
            compare(countSpy.signalArguments[countSpy.count - 1][0], 0)
            verify(!findChild(c, "pagination").visible)
            verify(findChild(c, "emptyState").visible)
            compare(findChild(c, "emptyText").text, "No messages")
            c.setFilter("unread")
            compare(findChild(c, "emptyText").text, "No unread messages")
            c.serverLoading = true
            verify(!findChild(c, "emptyState").visible)
        }

        function test_clickReadsOnlyUnreadItems() {
            // "isRead" compared strictly: the text "0" is not unread.
            var c = make([{ messageCode: "u", message: "new", createTime: "", isRead: 0 },
                          { messageCode: "r", message: "old", createTime: "", isRead: 1 },
                          { messageCode: "s", message: "text", createTime: "", isRead: "0" }])
            compare(countSpy.signalArguments[countSpy.count - 1][0], 1)
            waitForRendering(c)
            var unread = findChild(c, "messageItem_0")
            var read = findChild(c, "messageItem_1")
            verify(findChild(unread, "unreadDot").visible)
            verify(!findChild(read, "unreadDot").visible)
            verify(!findChild(findChild(c, "messageItem_2"), "unreadDot").visible)
            mouseClick(read, 200, 20)
            compare(CdrcBridge.callCount("readMessage"), 0)
            mouseClick(unread, 200, 20)
            compare(CdrcBridge.calls("readMessage"), [["u"]])

            // The read arrives, then the new list: the dot goes, the count is 0.
            var marked = 0
            c.unreadMessageMarkedRead.connect(function() { ++marked })
            CdrcBridge.messageRead(7, "u")
            compare(marked, 1)
            CdrcBridge.messageListLoaded([{ messageCode: "u", message: "new", isRead: 1 },
                                          { messageCode: "r", message: "old", isRead: 1 }])
            compare(countSpy.signalArguments[countSpy.count - 1][0], 0)
            waitForRendering(c)
            verify(!findChild(findChild(c, "messageItem_0"), "unreadDot").visible)
        }

        function test_markAllRead() {
            var c = make(messages(3, [1, 2]))
            var all = 0
            c.allMessagesMarkedRead.connect(function() { ++all })
            CdrcBridge.clearCalls()
            mouseClick(findChild(c, "markAllReadButton"))
            compare(CdrcBridge.callNames(), ["readAllMessages"], "no confirmation")
            CdrcBridge.allMessagesRead(3)
            compare(all, 1)
        }

        function test_deleteAsksFirst() {
            var c = make(messages(2, []))
            waitForRendering(c)
            var item = findChild(c, "messageItem_1")
            mouseMove(item, 100, 20)
            var del = findChild(item, "deleteButton")
            tryVerify(function() { return del.visible }, TestSupport.waitBound)
            mouseClick(del)
            var confirm = findChild(c, "deleteConfirm")
            tryVerify(function() { return confirm.opened }, TestSupport.waitBound)
            compare(confirm.targetMessageCode, "m2")
            compare(CdrcBridge.callCount("deleteMessage"), 0)

            mouseClick(findChild(confirm.contentItem, "deleteCancel"))
            tryVerify(function() { return !confirm.visible }, TestSupport.waitBound)
            compare(CdrcBridge.callCount("deleteMessage"), 0, "cancel deletes nothing")

            c.confirmDelete("m1")
            tryVerify(function() { return confirm.opened }, TestSupport.waitBound)
            mouseClick(findChild(confirm.contentItem, "deleteConfirmButton"))
            compare(CdrcBridge.calls("deleteMessage"), [["m1"]])
            tryVerify(function() { return !confirm.visible }, TestSupport.waitBound)

            c.confirmDelete(undefined)
            compare(confirm.targetMessageCode, "")
            confirm.close()
        }

        function test_dateTexts_data() {
            var ms = new Date(2024, 0, 5, 23, 30).getTime()
            return [
                { tag: "empty", value: "", text: "" },
                { tag: "missing", value: undefined, text: "" },
                { tag: "iso text", value: "2026-03-09T10:00:00Z", text: "2026-03-09" },
                { tag: "milliseconds", value: ms, text: "2024-01-05" },
                { tag: "milliseconds as text", value: String(ms), text: "2024-01-05" },
                { tag: "seconds", value: 1704497400, text: "1704497400" },
            ]
        }

        function test_dateTexts(data) {
            var c = make([])
            compare(c.formatCreateTime(data.value), data.text)
        }

        function test_chineseTexts() {
            var c = make([])
            LanguageManager.switchLanguage("zh_cn")
            compare(findChild(c, "emptyText").text, "暂无消息")
            compare(findChild(c, "filterUnread").text, "未读")
        }
    }
}
