import QtQuick 2.15
import QtQuick.Controls 2.15
import Cindrel.Theme 1.0 as Theme

// The whole of an elided name, in the window's top layer, 8 above `target`
// and centred on it, kept 8 inside the window.
Popup {
    id: root

    property Item target: null
    property string text: ""
    property bool shown: false
    property real minBubbleWidth: 120
    property real maxBubbleWidth: Overlay.overlay ? Overlay.overlay.width - 16 : 400

    parent: Overlay.overlay
    visible: shown && target !== null
    modal: false
    focus: false
    closePolicy: Popup.NoAutoClose
    padding: 0

    readonly property point targetTop: (visible && target && parent) ? target.mapToItem(parent, target.width / 2, 0)
                                                                    : Qt.point(0, 0)
    width: Math.max(minBubbleWidth, Math.min(metrics.advanceWidth + 16, maxBubbleWidth))
    height: Math.max(28, label.implicitHeight) + 5
    x: parent ? Math.max(8, Math.min(targetTop.x - width / 2, parent.width - width - 8)) : 0
    y: targetTop.y - 8 - height

    TextMetrics {
        id: metrics
        font: label.font
        text: root.text
    }

    background: Item {
        Rectangle {
            width: parent.width
            height: parent.height - 5
            radius: 4
            color: Theme.Colors.tooltipBackground
        }
        Triangle {
            width: 10
            height: 5
            x: Math.max(4, Math.min(root.targetTop.x - root.x - 5, root.width - 14))
            y: parent.height - 5
            color: Theme.Colors.tooltipBackground
        }

    }

    contentItem: Item {
        Text {
            id: label
            width: root.width - 16
            x: 8
            anchors.verticalCenter: parent.verticalCenter
            anchors.verticalCenterOffset: -2.5
            text: root.text
            color: Theme.Colors.textInverse
            font.pixelSize: Theme.Typography.caption
            font.family: Theme.Typography.fontFamily
            wrapMode: Text.WrapAnywhere
            horizontalAlignment: Text.AlignHCenter
        }
    }
}
