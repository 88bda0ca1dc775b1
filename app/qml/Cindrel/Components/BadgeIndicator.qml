import QtQuick 2.15
import Cindrel.Theme 1.0 as Theme

// A red count badge; hidden at 0, "99+" above 99.
Rectangle {
    id: root

    property int count: 0
    readonly property string shownText: count > 99 ? "99+" : String(count)

    visible: count > 0
    height: 16
    width: count <= 9 ? 16 : (count <= 99 ? 24 : 32)
    radius: 8
    color: Theme.Colors.notificationRed

    Text {
        anchors.centerIn: parent
        text: root.shownText
        color: Theme.Colors.textInverse
        font.family: Theme.Typography.family("Inter")
        font.pixelSize: Theme.Typography.badge
        font.weight: Font.Medium
    }
}
