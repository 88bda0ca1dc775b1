import QtQuick 2.15
import Cindrel.Theme 1.0 as Theme
import Cindrel.Components 1.0

// The domain's visible users, three to a page, with Add and per-row Remove.
// The card only reports the user's acts; the page decides what they do.
Card {
    id: root

    property var users: []
    property bool addEnabled: false
    property bool removeEnabled: false
    property bool readOnly: true
    property int currentPage: 1
    readonly property int pageSize: 3
    readonly property int rowCount: users ? users.length : 0
    readonly property int totalPages: Math.ceil(rowCount / pageSize)
    readonly property var pageRows: users ? users.slice((currentPage - 1) * pageSize, currentPage * pageSize) : []
    readonly property alias addControl: addControl

    signal addClicked()
    signal removeClicked(var entry)

    function accountText(u) {
        return u ? String(u.authUserName || u.user_name || u.account || "") : ""
    }
    function nameText(u) {
        return u ? String(u.displayName || u.account || "") : ""
    }
    function clampPage() {
        var wanted = totalPages === 0 ? 1 : Math.max(1, Math.min(currentPage, totalPages))
        if (wanted !== currentPage)
            currentPage = wanted
    }

    onRowCountChanged: clampPage()
    onTotalPagesChanged: clampPage()

    contentSpacing: 16

    Item {
        width: parent.width
        height: 36

        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("Visible Users")
            font.pixelSize: Theme.Typography.h3
            font.family: Theme.Typography.fontFamily
            font.weight: Font.DemiBold
            color: Theme.Colors.textHeading
        }

        Rectangle {
            id: addControl
            objectName: "addVisibleUserControl"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: addRow.width + 24
            height: 32
            radius: 6
            opacity: root.addEnabled ? 1 : 0.5
            color: addArea.containsMouse && root.addEnabled ? Theme.Colors.addButtonHover : Theme.Colors.backgroundWhite
            border.width: 1
            border.color: Theme.Colors.borderField

            Row {
                id: addRow
                anchors.centerIn: parent
                spacing: 6
                Image {
                    anchors.verticalCenter: parent.verticalCenter
                    source: "qrc:/icons/icon-add-user-blue.svg"
                    sourceSize: Qt.size(16, 16)
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("Add")
                    font.pixelSize: Theme.Typography.body
                    font.family: Theme.Typography.fontFamily
                    color: Theme.Colors.primary
                }
            }
            MouseArea {
                id: addArea
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: root.addEnabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                onClicked: {
                    if (root.addEnabled)
                        root.addClicked()
                }
            }
        }
    }

    EmptyState {
        objectName: "visibleUsersEmpty"
        visible: root.rowCount === 0
        width: parent.width
    }

    Rectangle {
        id: table
        objectName: "visibleUsersTable"
        visible: root.rowCount > 0
        width: parent.width
        height: 40 + 41 * root.pageRows.length
        radius: 6
        border.width: 1
        border.color: Theme.Colors.borderSeparator
        clip: true

        readonly property real actionsWidth: 96
        readonly property real textColumnWidth: (width - actionsWidth) / 2

        Rectangle {
            width: parent.width
            height: 40
            radius: 6
            color: Theme.Colors.backgroundGray
            Row {
                anchors.fill: parent
                Repeater {
                    model: [qsTr("Brenvo ID"), qsTr("Nickname")]
                    Text {
                        width: table.textColumnWidth
                        height: 40
                        leftPadding: 12
                        verticalAlignment: Text.AlignVCenter
                        text: modelData
                        font.pixelSize: Theme.Typography.body
                        font.family: Theme.Typography.fontFamily
                        font.weight: Font.Medium
                        color: Theme.Colors.textLabel
                    }
                }
                Text {
                    width: table.actionsWidth
                    height: 40
                    rightPadding: 12
                    horizontalAlignment: Text.AlignRight
                    verticalAlignment: Text.AlignVCenter
                    text: qsTr("Actions")
                    font.pixelSize: Theme.Typography.body
                    font.family: Theme.Typography.fontFamily
                    font.weight: Font.Medium
                    color: Theme.Colors.textLabel
                }
            }
        }

        Column {
            id: rows
            y: 40
            width: parent.width
            Repeater {
                model: root.pageRows
                delegate: Item {
                    objectName: "visibleUserRow_" + index
                    width: rows.width
                    height: 41
                    Rectangle {
                        width: parent.width
                        height: 1
                        color: Theme.Colors.borderSeparator
                    }
                    Row {
                        y: 1
                        width: parent.width
                        height: 40
                        CenteredTooltipText {
                            objectName: "accountCell"
                            width: table.textColumnWidth
                            height: 40
                            leftMargin: 12
                            value: root.accountText(modelData)
                        }
                        CenteredTooltipText {
                            objectName: "nameCell"
                            width: table.textColumnWidth
                            height: 40
                            leftMargin: 12
                            value: root.nameText(modelData)
                        }
                        Item {
                            width: table.actionsWidth
                            height: 40
                            LinkText {
                                objectName: "removeLink"
                                anchors.right: parent.right
                                anchors.rightMargin: 12
                                anchors.verticalCenter: parent.verticalCenter
                                text: qsTr("Remove")
                                opacity: root.readOnly ? 0.5 : 1
                                enabled: root.removeEnabled
                                onClicked: root.removeClicked(modelData)
                            }
                        }
                    }
                }
            }
        }
    }

    PaginationControl {
        objectName: "visibleUsersPagination"
        anchors.right: parent.right
        currentPage: root.currentPage
        totalPages: root.totalPages
        onPageChanged: function(page) { root.currentPage = page }
    }
}
