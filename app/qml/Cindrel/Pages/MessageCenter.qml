import QtQuick 2.15
import QtQuick.Controls 2.15
import Cindrel.Theme 1.0 as Theme
import Cindrel.Components 1.0

// The signed-in user's messages: all or unread, paged on the client, read on
// click, deleted after a confirmation. Tells the window how many are unread.
Rectangle {
    id: root

    property string currentFilter: "all"
    property int currentPage: 1
    property int pageSize: AppConfig.messageCenterPageSize()
    property var allMessages: []
    property var serverMessages: []
    property int serverTotalPages: 0
    property bool serverLoading: false

    signal unreadCountFetched(int count)
    signal unreadMessageMarkedRead()
    signal allMessagesMarkedRead()

    color: Theme.Colors.backgroundWhite

    function fetchUnreadCount() {
        CdrcBridge.loadMessageList()
    }

    function isUnread(m) {
        return m !== null && m !== undefined && m.isRead === 0
    }

    function applyFilterAndPage() {
        var list = allMessages || []
        var filtered = currentFilter === "unread" ? list.filter(isUnread) : list.slice()
        var size = Math.max(1, pageSize)
        var total = Math.max(1, Math.ceil(filtered.length / size))
        serverTotalPages = total
        if (currentPage > total)
            currentPage = total
        var start = (currentPage - 1) * size
        serverMessages = filtered.slice(start, start + size)
        unreadCountFetched(list.filter(isUnread).length)
    }

    function setFilter(filter) {
        currentFilter = filter
        currentPage = 1
        applyFilterAndPage()
    }

    function formatCreateTime(value) {
        if (value === undefined || value === null || value === "")
            return ""
        var n = parseInt(value)
        if (!isNaN(n) && n > 1000000000000) {
            var d = new Date(n)
            return d.getFullYear() + "-" + Theme.Utils.pad2(d.getMonth() + 1) + "-" + Theme.Utils.pad2(d.getDate())
        }
        return String(value).substring(0, 10)
    }

    function confirmDelete(code) {
        deleteConfirm.targetMessageCode = code || ""
        deleteConfirm.open()
    }

    onVisibleChanged: {
        if (!visible)
            return
        currentFilter = "all"
        currentPage = 1
        fetchUnreadCount()
    }

    Connections {
        target: CdrcBridge
        function onMessageListLoaded(messages) {
            root.allMessages = messages || []
            root.applyFilterAndPage()
            root.serverLoading = false
        }
        function onMessageRead() { root.unreadMessageMarkedRead() }
        function onAllMessagesRead() { root.allMessagesMarkedRead() }
    }

    Text {
        id: title
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.leftMargin: 24
        anchors.topMargin: 20
        text: qsTr("Messages")
        font.pixelSize: Theme.Typography.h1
        font.family: Theme.Typography.fontFamily
        font.bold: true
        color: Theme.Colors.textPageTitle
    }

    Item {
        id: filterBar
        anchors.top: title.bottom
        anchors.topMargin: 16
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 24
        anchors.rightMargin: 24
        height: 36

        component FilterTab: Text {
            property string filter
            readonly property bool selected: root.currentFilter === filter
            font.pixelSize: Theme.Typography.h3
            font.family: Theme.Typography.fontFamily
            font.weight: selected ? Font.DemiBold : Font.Normal
            color: selected ? Theme.Colors.primary : Theme.Colors.textCaption
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: root.setFilter(parent.filter)
            }
        }

        Row {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            FilterTab { objectName: "filterAll"; filter: "all"; text: qsTr("All") }
            Text {
                text: "/"
                font.pixelSize: Theme.Typography.h3
                font.family: Theme.Typography.fontFamily
                color: Theme.Colors.textCounter
            }
            FilterTab { objectName: "filterUnread"; filter: "unread"; text: qsTr("Unread") }
        }

        SecondaryButton {
            objectName: "markAllReadButton"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("Mark All Read")
            iconSource: "qrc:/icons/icon-check-double.svg"
            onClicked: CdrcBridge.readAllMessages()
        }
    }

    ListView {
        id: list
        objectName: "messageList"
        anchors.top: filterBar.bottom
        anchors.topMargin: 12
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 24
        anchors.rightMargin: 24
        anchors.bottom: pager.visible ? pager.top : parent.bottom
        anchors.bottomMargin: 16
        clip: true
        spacing: 8
        model: root.serverMessages
        ScrollBar.vertical: ScrollBar {}

        delegate: Rectangle {
            id: item
            objectName: "messageItem_" + index
            readonly property bool unread: root.isUnread(modelData)
            width: list.width
            height: 56
            radius: 8
            color: itemArea.containsMouse ? Theme.Colors.backgroundGray : Theme.Colors.backgroundWhite
            border.width: 1
            border.color: Theme.Colors.borderSeparator

            Rectangle {
                objectName: "unreadDot"
                visible: item.unread
                width: 8
                height: 8
                radius: 4
                color: Theme.Colors.notificationRed
                anchors.left: parent.left
                anchors.leftMargin: 12
                anchors.verticalCenter: parent.verticalCenter
            }

            Text {
                id: dateText
                objectName: "dateText"
                anchors.left: parent.left
                anchors.leftMargin: 28
                anchors.verticalCenter: parent.verticalCenter
                width: 96
                text: root.formatCreateTime(modelData.createTime)
                font.pixelSize: Theme.Typography.body
                font.family: Theme.Typography.fontFamily
                color: Theme.Colors.textCaption
            }

            Text {
                id: messageText
                objectName: "messageText"
                anchors.left: dateText.right
                anchors.leftMargin: 12
                anchors.right: deleteButton.left
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                text: modelData.message || ""
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: Theme.Typography.body
                font.family: Theme.Typography.fontFamily
                color: item.unread ? Theme.Colors.textHeading : Theme.Colors.textCaption
            }

            MouseArea {
                id: itemArea
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: item.unread ? Qt.PointingHandCursor : Qt.ArrowCursor
                onClicked: {
                    if (item.unread)
                        CdrcBridge.readMessage(modelData.messageCode || "")
                }
            }

            ToolTip.visible: itemArea.containsMouse && messageText.truncated
            ToolTip.delay: 500
            ToolTip.text: messageText.text

            Rectangle {
                id: deleteButton
                objectName: "deleteButton"
                width: 24
                height: 24
                radius: 12
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                visible: itemArea.containsMouse || deleteArea.containsMouse
                color: deleteArea.containsMouse ? Theme.Colors.buttonSecondaryHover : Theme.Colors.buttonSecondaryBg
                Text {
                    anchors.centerIn: parent
                    text: "×"
                    font.pixelSize: Theme.Typography.deleteMark
                    font.family: Theme.Typography.defaultFamily
                    color: Theme.Colors.textCaption
                }
                MouseArea {
                    id: deleteArea
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: root.confirmDelete(modelData.messageCode)
                }
            }
        }
    }

    Column {
        objectName: "emptyState"
        anchors.centerIn: list
        spacing: 8
        visible: root.serverMessages.length === 0 && !root.serverLoading
        Image {
            anchors.horizontalCenter: parent.horizontalCenter
            source: "qrc:/icons/icon-empty-state.svg"
            sourceSize: Qt.size(64, 64)
            width: 64
            height: 64
        }
        Text {
            objectName: "emptyText"
            anchors.horizontalCenter: parent.horizontalCenter
            text: root.currentFilter === "unread" ? qsTr("No unread messages") : qsTr("No messages")
            font.pixelSize: Theme.Typography.body
            font.family: Theme.Typography.fontFamily
            color: Theme.Colors.textCounter
        }
    }

    PaginationControl {
        id: pager
        objectName: "pagination"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        currentPage: root.currentPage
        totalPages: root.serverTotalPages
        onPageChanged: function(page) {
            root.currentPage = page
            root.applyFilterAndPage()
        }
    }

    Popup {
        id: deleteConfirm
        objectName: "deleteConfirm"
        property string targetMessageCode: ""
        parent: root
        anchors.centerIn: parent
        modal: true
        focus: true
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        width: 400
        padding: 24
        background: Rectangle { color: Theme.Colors.backgroundWhite; radius: 10; border.color: Theme.Colors.borderSubtle }

        contentItem: Column {
            spacing: 16
            Item {
                width: parent.width
                height: 28
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("Delete Message")
                    font.pixelSize: Theme.Typography.h2
                    font.family: Theme.Typography.fontFamily
                    font.bold: true
                    color: Theme.Colors.textHeading
                }
                Text {
                    objectName: "deleteConfirmClose"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: "×"
                    font.pixelSize: Theme.Typography.closeMark
                    font.family: Theme.Typography.defaultFamily
                    color: Theme.Colors.textCaption
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: deleteConfirm.close()
                    }
                }
            }
            Text {
                width: parent.width
                wrapMode: Text.Wrap
                text: qsTr("Are you sure you want to delete this message?")
                font.pixelSize: Theme.Typography.body
                font.family: Theme.Typography.fontFamily
                color: Theme.Colors.textLabel
            }
            Row {
                anchors.right: parent.right
                spacing: 12
                SecondaryButton {
                    objectName: "deleteCancel"
                    text: qsTr("Cancel")
                    onClicked: deleteConfirm.close()
                }
                DangerButton {
                    objectName: "deleteConfirmButton"
                    text: qsTr("Delete")
                    onClicked: {
                        CdrcBridge.deleteMessage(deleteConfirm.targetMessageCode)
                        deleteConfirm.close()
                    }
                }
            }
        }
    }
}
