import QtQuick 2.15
import Cindrel.Theme 1.0 as Theme

// A status text of the service as a coloured pill.
Rectangle {
    id: root

    property string status: ""
    property string displayText: Theme.Colors.translateStatus(status)
    property var statusStyle: Theme.Colors.getStatusColor(status)
    property int textPixelSize: Theme.Typography.small
    readonly property bool truncated: label.truncated

    implicitWidth: label.implicitWidth + 12
    implicitHeight: 24
    radius: 6
    color: statusStyle.bg
    border.width: 1
    border.color: statusStyle.border

    Text {
        id: label
        anchors.fill: parent
        anchors.leftMargin: 6
        anchors.rightMargin: 6
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        text: root.displayText
        color: root.statusStyle.text
        font.pixelSize: root.textPixelSize
        font.family: Theme.Typography.fontFamily
        font.weight: Font.Medium
        elide: Text.ElideMiddle
    }
}
