import QtQuick 2.15
import Cindrel.Theme 1.0 as Theme

// A bubble with a downward triangle, 6 above its parent and centred on it,
// shown 150 ms after `shown` becomes true.
Item {
    id: root

    property string text: ""
    property bool shown: false
    property color bubbleColor: Theme.Colors.hintBackground
    property real maxTextWidth: 320
    readonly property bool bubbleVisible: shown && delay.fired

    width: bubble.width
    height: bubble.height + 9
    anchors.bottom: parent ? parent.top : undefined
    anchors.bottomMargin: 6
    anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
    visible: bubbleVisible
    z: 1000

    onShownChanged: {
        delay.fired = false
        if (shown)
            delay.restart()
        else
            delay.stop()
    }

    Timer {
        id: delay
        property bool fired: false
        interval: 150
        onTriggered: fired = true
    }

    Rectangle {
        id: bubble
        width: label.width + 24
        height: label.height + 16
        radius: 8
        color: root.bubbleColor

        Rectangle {
            x: parent.radius
            y: 1
            width: parent.width - 2 * parent.radius
            height: 1
            color: Theme.Colors.hintHighlight
        }

        Text {
            id: label
            x: 12
            y: 8
            width: Math.min(implicitWidth, root.maxTextWidth)
            text: root.text
            color: Theme.Colors.textInverse
            font.pixelSize: Theme.Typography.caption
            font.family: Theme.Typography.fontFamily
            wrapMode: Text.Wrap
        }
    }

    Triangle {
        width: 16
        height: 9
        anchors.top: bubble.bottom
        anchors.horizontalCenter: bubble.horizontalCenter
        color: root.bubbleColor
    }
}
