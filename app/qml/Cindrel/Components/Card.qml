import QtQuick 2.15
import Cindrel.Theme 1.0 as Theme

// A white panel with an optional title over its content.
Rectangle {
    id: root

    property string title: ""
    property int contentMargins: 24
    property int contentSpacing: 24
    property color borderColor: "transparent"
    property int borderWidth: 0
    default property alias content: column.data

    color: Theme.Colors.backgroundWhite
    radius: 14
    border.color: borderColor
    border.width: borderWidth
    implicitHeight: column.implicitHeight + 2 * contentMargins

    Column {
        id: column
        x: root.contentMargins
        y: root.contentMargins
        width: root.width - 2 * root.contentMargins
        spacing: root.contentSpacing

        Text {
            visible: root.title !== ""
            width: parent.width
            text: root.title
            font.pixelSize: Theme.Typography.h3
            font.family: Theme.Typography.fontFamily
            font.weight: Font.DemiBold
            color: Theme.Colors.textHeading
            elide: Text.ElideRight
        }
    }
}
