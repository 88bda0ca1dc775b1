import QtQuick 2.15
import Cindrel.Theme 1.0 as Theme

// A labelled picker row: the chosen path with a folder icon, or a muted
// placeholder; a click asks for a choice, the "×" clears it.
Column {
    id: root

    property string label: ""
    property bool required: false
    property string displayText: ""
    property string placeholder: ""
    property bool hasValue: displayText !== ""
    property bool selectorEnabled: true
    property bool showClearButton: false

    signal selectClicked()
    signal clearClicked()

    spacing: 8

    Row {
        spacing: 2
        Text {
            text: root.label
            font.pixelSize: Theme.Typography.body
            font.family: Theme.Typography.fontFamily
            font.weight: Font.Medium
            color: Theme.Colors.textLabel
        }
        Text {
            visible: root.required
            text: "*"
            font.pixelSize: Theme.Typography.body
            font.family: Theme.Typography.defaultFamily
            color: Theme.Colors.requiredMarker
        }
    }

    Rectangle {
        objectName: "selectorField"
        width: root.width
        height: 40
        radius: 8
        color: root.selectorEnabled ? Theme.Colors.inputBackground : Theme.Colors.backgroundGray
        border.color: fieldArea.containsMouse && root.selectorEnabled ? Theme.Colors.primary : Theme.Colors.borderField

        MouseArea {
            id: fieldArea
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: root.selectorEnabled ? Qt.PointingHandCursor : Qt.ForbiddenCursor
            onClicked: {
                if (root.selectorEnabled)
                    root.selectClicked()
            }
        }

        Image {
            id: folderIcon
            visible: root.hasValue
            anchors.left: parent.left
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            source: "qrc:/icons/icon-directory.svg"
            sourceSize: Qt.size(16, 16)
            width: 16
            height: 16
        }
        Text {
            objectName: "selectorText"
            anchors.left: root.hasValue ? folderIcon.right : parent.left
            anchors.leftMargin: root.hasValue ? 8 : 12
            anchors.right: clearMark.visible ? clearMark.left : parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            text: root.hasValue ? root.displayText : root.placeholder
            textFormat: Text.PlainText
            elide: Text.ElideMiddle
            font.pixelSize: Theme.Typography.body
            font.family: Theme.Typography.fontFamily
            color: root.hasValue ? Theme.Colors.textHeading : Theme.Colors.textCounter
        }
        Text {
            id: clearMark
            objectName: "selectorClear"
            visible: root.showClearButton
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: "×"
            font.pixelSize: Theme.Typography.closeMark
            font.family: Theme.Typography.defaultFamily
            color: Theme.Colors.textCaption
            MouseArea {
                anchors.fill: parent
                anchors.margins: -4
                cursorShape: root.selectorEnabled ? Qt.PointingHandCursor : Qt.ForbiddenCursor
                onClicked: {
                    if (root.selectorEnabled)
                        root.clearClicked()
                }
            }
        }
    }
}
