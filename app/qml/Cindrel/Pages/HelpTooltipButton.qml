import QtQuick 2.15
import Cindrel.Theme 1.0 as Theme

// The 16-pixel help icon; while hovered, a bubble with `tooltipText` 4 above it.
Item {
    id: root

    property string tooltipText: ""
    property string fontFamily: Theme.Typography.family("Microsoft YaHei")
    property int tooltipWidth: 240
    property int tooltipFontSize: Theme.Typography.helpTooltip
    property color tooltipColor: Theme.Colors.helpTooltipBackground
    readonly property bool tooltipShown: bubble.visible

    width: 16
    height: 16

    Image {
        anchors.fill: parent
        source: "qrc:/icons/icon-help.svg"
        sourceSize: Qt.size(16, 16)
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
    }

    Item {
        id: bubble
        visible: area.containsMouse && root.tooltipText !== ""
        width: root.tooltipWidth
        height: box.height + 6
        x: (root.width - width) / 2
        y: -height - 4
        z: 1000

        Rectangle {
            id: box
            width: parent.width
            height: label.implicitHeight + 16
            radius: 8
            color: root.tooltipColor

            Text {
                id: label
                x: 8
                y: 8
                width: parent.width - 16
                text: root.tooltipText
                wrapMode: Text.Wrap
                color: Theme.Colors.textInverse
                font.pixelSize: root.tooltipFontSize
                font.family: root.fontFamily
                lineHeightMode: Text.FixedHeight
                lineHeight: 15
            }
        }

        // The 10 by 6 pointer under the bubble.
        Item {
            width: 10
            height: 6
            anchors.top: box.bottom
            anchors.horizontalCenter: box.horizontalCenter
            clip: true
            Rectangle {
                width: 10 / Math.SQRT2 * 1.2
                height: width
                anchors.horizontalCenter: parent.horizontalCenter
                y: -height / 2
                rotation: 45
                color: root.tooltipColor
            }
        }
    }
}
