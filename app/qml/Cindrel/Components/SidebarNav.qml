import QtQuick 2.15
import Cindrel.Theme 1.0 as Theme

// The signed-in user's row at the foot of the sidebar and, opened from it,
// the user menu that grows upwards in its place.
Item {
    id: root

    property var currentUser: null
    property string currentUserAvatar: ""
    property int unreadMessageCount: 0
    property bool menuOpen: false
    readonly property string shownName: {
        var u = currentUser
        if (!u)
            return ""
        var name = u.displayName
        if (name === undefined || name === null || name === "")
            name = u.userName
        return name === undefined || name === null ? "" : String(name)
    }

    signal pageRequested(string page)
    signal logoutRequested()
    signal minimizeWindowRequested()

    height: menuOpen ? menuPanel.height : 56

    function choose(action) {
        switch (action) {
        case "userInfo":
            menuOpen = false
            Qt.openUrlExternally(AppConfig.userCenterUrl())
            minimizeWindowRequested()
            break
        case "bills":
            menuOpen = false
            Qt.openUrlExternally(AppConfig.walletUrl())
            break
        case "message":
            pageRequested("messageCenter")
            break
        case "settings":
            menuOpen = false
            pageRequested("settings")
            break
        case "docs":
            menuOpen = false
            Qt.openUrlExternally(AppConfig.helpDocsUrl())
            break
        case "about":
            menuOpen = false
            pageRequested("about")
            break
        case "logout":
            menuOpen = false
            logoutRequested()
            break
        }
    }

    component UserLine: Item {
        id: line
        property bool arrowDown: false
        property bool showBadge: false
        signal activated()

        height: 56

        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: line.activated()
        }

        UserAvatar {
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            source: root.currentUserAvatar
        }

        Text {
            id: nameText
            x: 52
            width: 111
            anchors.verticalCenter: parent.verticalCenter
            text: root.shownName
            font.pixelSize: Theme.Typography.body
            font.family: Theme.Typography.fontFamily
            font.weight: Font.Medium
            color: Theme.Colors.textHeading
            elide: Text.ElideMiddle
            maximumLineCount: 1

            MouseArea {
                id: nameHover
                anchors.fill: parent
                hoverEnabled: true
                acceptedButtons: Qt.NoButton
            }
        }

        NameBubble {
            target: nameText
            text: nameText.text
            maxBubbleWidth: 400
            shown: nameHover.containsMouse && nameText.truncated
        }

        BadgeIndicator {
            objectName: "userRowBadge"
            visible: line.showBadge && count > 0
            count: root.unreadMessageCount
            x: 177 - width
            anchors.verticalCenter: parent.verticalCenter
        }

        Image {
            x: parent.width - 12 - width
            anchors.verticalCenter: parent.verticalCenter
            source: "qrc:/icons/icon-dropdown-arrow.svg"
            sourceSize: Qt.size(16, 16)
            width: 16
            height: 16
            rotation: line.arrowDown ? 0 : 180
        }
    }

    component MenuRow: Rectangle {
        id: menuRow
        property string label
        property url iconSource
        property string action
        property bool showBadge: false

        objectName: "menu_" + action
        width: parent ? parent.width : 0
        height: 40
        color: rowArea.containsMouse ? Theme.Colors.secondary : "transparent"

        Image {
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            source: menuRow.iconSource
            sourceSize: Qt.size(16, 16)
            width: 16
            height: 16
        }
        Text {
            x: 44
            anchors.verticalCenter: parent.verticalCenter
            text: menuRow.label
            font.pixelSize: Theme.Typography.body
            font.family: Theme.Typography.fontFamily
            color: Theme.Colors.textMenu
        }
        BadgeIndicator {
            visible: menuRow.showBadge && count > 0
            count: root.unreadMessageCount
            x: 166
            anchors.verticalCenter: parent.verticalCenter
        }
        MouseArea {
            id: rowArea
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: root.choose(menuRow.action)
        }
    }

    Rectangle {
        id: closedRow
        anchors.fill: parent
        visible: !root.menuOpen
        color: "transparent"

        Rectangle {
            width: parent.width
            height: 1
            color: Theme.Colors.borderSubtle
        }

        UserLine {
            objectName: "userRow"
            width: parent.width
            showBadge: true
            onActivated: root.menuOpen = true
        }
    }

    Rectangle {
        id: menuPanel
        objectName: "userMenu"
        visible: root.menuOpen
        width: parent.width
        height: menuColumn.height + 2
        anchors.bottom: parent.bottom
        color: Theme.Colors.backgroundWhite
        border.color: Theme.Colors.borderSeparator

        Column {
            id: menuColumn
            x: 1
            y: 1
            width: parent.width - 2

            UserLine {
                objectName: "userMenuHeader"
                width: parent.width
                arrowDown: true
                onActivated: root.menuOpen = false
            }
            Rectangle { width: parent.width; height: 1; color: Theme.Colors.borderSeparator }
            MenuRow { label: qsTr("User Info"); iconSource: "qrc:/icons/icon-user-avatar.svg"; action: "userInfo" }
            MenuRow { label: qsTr("My Bills"); iconSource: "qrc:/icons/icon-bill.svg"; action: "bills" }
            MenuRow { label: qsTr("Message"); iconSource: "qrc:/icons/icon-message.svg"; action: "message"; showBadge: true }
            MenuRow { label: qsTr("Settings"); iconSource: "qrc:/icons/icon-settings.svg"; action: "settings" }
            MenuRow { label: qsTr("View Documentation"); iconSource: "qrc:/icons/icon-help.svg"; action: "docs" }
            MenuRow { label: qsTr("About"); iconSource: "qrc:/icons/icon-about.svg"; action: "about" }
            Rectangle { width: parent.width; height: 1; color: Theme.Colors.borderSeparator }
            MenuRow { label: qsTr("Logout"); iconSource: "qrc:/icons/icon-logout.svg"; action: "logout" }
        }
    }
}
