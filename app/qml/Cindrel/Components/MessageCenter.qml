import QtQuick 2.15

// Stand-in for the message centre: the unread count the sidebar shows and the
// signals the window follows; no message list yet.
Item {
    id: root

    signal unreadCountFetched(int count)
    signal unreadMessageMarkedRead()
    signal allMessagesMarkedRead()

    function fetchUnreadCount() {
        CdrcBridge.loadMessageList()
    }

    Connections {
        target: CdrcBridge
        function onMessageListLoaded(messages) {
            var unread = 0
            for (var i = 0; i < messages.length; ++i) {
                if (messages[i].isRead === 0)
                    ++unread
            }
            root.unreadCountFetched(unread)
        }
        function onMessageRead() { root.unreadMessageMarkedRead() }
        function onAllMessagesRead() { root.allMessagesMarkedRead() }
    }
}
