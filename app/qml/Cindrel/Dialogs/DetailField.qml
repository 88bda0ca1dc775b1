import QtQuick 2.15
import QtQuick.Layouts 1.15
import Cindrel.Theme 1.0 as Theme
import Cindrel.Components 1.0

// One field of a detail dialog: a caption over its value, "-" for an empty
// value. With `status` set, the value is that status as a badge.
ColumnLayout {
    id: root

    property string caption: ""
    property string value: ""
    property int elide: Text.ElideMiddle
    property bool isStatus: false
    property string status: ""
    property var statusStyle: Theme.Colors.getStatusColor(status)
    readonly property string shownValue: value.trim() === "" ? "-" : value

    spacing: 6
    Layout.fillWidth: true
    Layout.preferredWidth: 1

    Text {
        Layout.fillWidth: true
        text: root.caption
        elide: Text.ElideRight
        font.pixelSize: Theme.Typography.caption
        font.family: Theme.Typography.fontFamily
        color: Theme.Colors.textCaption
    }

    CenteredTooltipText {
        objectName: "fieldValue"
        visible: !root.isStatus
        Layout.fillWidth: true
        Layout.preferredHeight: 22
        leftMargin: 0
        rightMargin: 0
        value: root.shownValue
        elide: root.elide
        textPixelSize: Theme.Typography.body
    }

    Item {
        visible: root.isStatus
        Layout.fillWidth: true
        Layout.preferredHeight: 24
        StatusBadge {
            objectName: "fieldStatus"
            width: Math.min(implicitWidth, parent.width)
            status: root.status
            statusStyle: root.statusStyle
        }
    }
}
