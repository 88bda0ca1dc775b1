import QtQuick 2.15
import Cindrel.Theme 1.0 as Theme
import Cindrel.Components 1.0

// The form's visible users: an add button and, when there are users, a table
// of account, name and a remove action per row.
Item {
    id: root

    property var users: []
    property int labelWidth: 110
    property int fieldWidth: 240
    property int fieldSpacing: 40
    property string fontFamily: Theme.Typography.fontFamily
    property int fontSizeLabel: Theme.Typography.body
    property int fontSizeBody: Theme.Typography.h3

    signal addUserRequested()
    signal removeUserRequested(int index)

    function accountText(u) {
        return u.authUserName || u.user_name || u.account || ""
    }
    function nameText(u) {
        return u.displayName || u.account || ""
    }

    implicitWidth: labelWidth + fieldSpacing + fieldWidth
    implicitHeight: fieldColumn.height

    Text {
        width: root.labelWidth
        height: 36
        horizontalAlignment: Text.AlignRight
        verticalAlignment: Text.AlignVCenter
        text: qsTr("Visible Users:")
        font.pixelSize: root.fontSizeLabel
        font.family: root.fontFamily
        color: Theme.Colors.textLabel
    }

    Column {
        id: fieldColumn
        x: root.labelWidth + root.fieldSpacing
        width: Math.max(root.fieldWidth, root.width - x)
        spacing: 12

        Rectangle {
            objectName: "addVisibleUserButton"
            width: addRow.width + 24
            height: 36
            radius: 6
            color: addArea.containsMouse ? Theme.Colors.addButtonHover : Theme.Colors.backgroundWhite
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
                    text: qsTr("Add Visible User")
                    font.pixelSize: Theme.Typography.body
                    font.family: root.fontFamily
                    color: Theme.Colors.primary
                }
            }
            MouseArea {
                id: addArea
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: root.addUserRequested()
            }
        }

        Rectangle {
            objectName: "userTable"
            visible: root.users.length > 0
            width: parent.width
            height: 40 + 37 * root.users.length
            radius: 6
            border.width: 1
            border.color: Theme.Colors.borderSeparator
            clip: true

            Rectangle {
                width: parent.width
                height: 40
                radius: 6
                color: Theme.Colors.backgroundGray
                Row {
                    anchors.fill: parent
                    Repeater {
                        model: [qsTr("Account"), qsTr("Name")]
                        Text {
                            width: (parent.width - 96) / 2
                            height: 40
                            leftPadding: 12
                            verticalAlignment: Text.AlignVCenter
                            text: modelData
                            font.pixelSize: Theme.Typography.body
                            font.family: root.fontFamily
                            font.weight: Font.Medium
                            color: Theme.Colors.textLabel
                        }
                    }
                    Text {
                        width: 96
                        height: 40
                        rightPadding: 12
                        horizontalAlignment: Text.AlignRight
                        verticalAlignment: Text.AlignVCenter
                        text: qsTr("Actions")
                        font.pixelSize: Theme.Typography.body
                        font.family: root.fontFamily
                        font.weight: Font.Medium
                        color: Theme.Colors.textLabel
                    }
                }
            }

            Column {
                y: 40
                width: parent.width
                Repeater {
                    model: root.users
                    delegate: Rectangle {
                        objectName: "userRow_" + index
                        width: parent.width
                        height: 37
                        color: "transparent"
                        Rectangle {
                            width: parent.width
                            height: 1
                            color: Theme.Colors.borderSeparator
                        }
                        Row {
                            anchors.fill: parent
                            CenteredTooltipText {
                                width: (parent.width - 96) / 2
                                height: 37
                                leftMargin: 12
                                value: root.accountText(modelData)
                                textPixelSize: Theme.Typography.body
                            }
                            CenteredTooltipText {
                                width: (parent.width - 96) / 2
                                height: 37
                                leftMargin: 12
                                value: root.nameText(modelData)
                                textPixelSize: Theme.Typography.body
                            }
                            Item {
                                width: 96
                                height: 37
                                Rectangle {
                                    objectName: "removeButton"
                                    anchors.right: parent.right
                                    anchors.rightMargin: 8
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: removeText.width + 12
                                    height: 26
                                    radius: 4
                                    color: removeArea.containsMouse ? Theme.Colors.removeButtonHover : "transparent"
                                    Text {
                                        id: removeText
                                        anchors.centerIn: parent
                                        text: qsTr("Remove")
                                        font.pixelSize: Theme.Typography.body
                                        font.family: root.fontFamily
                                        color: removeArea.containsMouse ? Qt.darker(Theme.Colors.requiredMarker, 1.2)
                                                                        : Theme.Colors.requiredMarker
                                    }
                                    MouseArea {
                                        id: removeArea
                                        anchors.fill: parent
                                        hoverEnabled: true
                                        cursorShape: Qt.PointingHandCursor
                                        onClicked: root.removeUserRequested(index)
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
