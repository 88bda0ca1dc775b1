import QtQuick 2.15
import Cindrel.Theme 1.0 as Theme

// The shared button. Active = enabled and not inactive; only an active button
// that is not loading emits clicked. An inactive button keeps hover tracking
// so that its disabledTooltipText can explain why it is inactive.
Item {
    id: root

    property string buttonStyle: "primary"
    property string text: ""
    property bool loading: false
    property bool inactive: false
    property string disabledTooltipText: ""
    property int fontSize: Theme.Typography.body
    property int fontWeight: buttonStyle === "primary" ? Font.Normal : Font.Medium
    property url iconSource: ""
    property int iconSize: 16
    property bool accent: false
    property bool primaryOutline: false

    readonly property bool active: enabled && !inactive
    readonly property bool hovered: mouseArea.containsMouse
    readonly property bool pressed: mouseArea.pressed && active
    readonly property bool tooltipShown: hint.bubbleVisible
    readonly property string shownText: loading ? qsTr("Loading...") : text

    signal clicked()

    implicitHeight: 36
    implicitWidth: Math.max(88, content.implicitWidth + 32)
    opacity: active ? 1 : 0.5

    QtObject {
        id: look
        readonly property bool hot: root.active && root.hovered
        readonly property bool down: root.active && root.pressed
        readonly property bool accented: root.accent || root.primaryOutline

        readonly property color fill: {
            if (root.buttonStyle === "danger") {
                if (!root.active) return Theme.Colors.buttonDisabled
                return down ? Theme.Colors.buttonDangerPressed : hot ? Theme.Colors.buttonDangerHover : Theme.Colors.buttonDanger
            }
            if (root.buttonStyle === "secondary") {
                if (!root.active) return Theme.Colors.buttonSecondaryDefault
                if (accented)
                    return down ? Theme.Colors.buttonSecondaryAccentPressed : hot ? Theme.Colors.buttonSecondaryAccentHover : Theme.Colors.buttonSecondaryDefault
                return down ? Theme.Colors.buttonSecondaryPressed : hot ? Theme.Colors.buttonSecondaryHover : Theme.Colors.buttonSecondaryDefault
            }
            if (!root.active) return Theme.Colors.primary
            return down ? Theme.Colors.buttonPrimaryPressed : hot ? Theme.Colors.buttonPrimaryHover : Theme.Colors.primary
        }
        readonly property color borderColor: {
            if (root.buttonStyle !== "secondary") return "transparent"
            if (root.active && accented && down) return Theme.Colors.buttonSecondaryAccentBorderPressed
            if (root.active && accented && hot) return Theme.Colors.buttonSecondaryAccentBorderHover
            return root.primaryOutline ? Theme.Colors.primary : Theme.Colors.borderField
        }
        readonly property color textColor: {
            if (root.buttonStyle === "danger")
                return root.active ? Theme.Colors.primaryText : Theme.Colors.buttonTextDisabled
            if (root.buttonStyle === "secondary") {
                if (!root.active) return Theme.Colors.buttonTextDisabled
                return root.primaryOutline ? Theme.Colors.primary : Theme.Colors.textLabel
            }
            return Theme.Colors.primaryText
        }
    }

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: look.fill
        border.width: root.buttonStyle === "secondary" ? 1 : 0
        border.color: look.borderColor
        Behavior on color { ColorAnimation { duration: 120 } }
        Behavior on border.color { ColorAnimation { duration: 120 } }
    }

    Row {
        id: content
        anchors.centerIn: parent
        spacing: 8

        Image {
            anchors.verticalCenter: parent.verticalCenter
            visible: !root.loading && root.iconSource.toString() !== ""
            source: root.iconSource
            sourceSize: Qt.size(root.iconSize, root.iconSize)
            width: root.iconSize
            height: root.iconSize
        }

        Text {
            id: label
            anchors.verticalCenter: parent.verticalCenter
            text: root.shownText
            color: look.textColor
            font.pixelSize: root.fontSize
            font.family: Theme.Typography.fontFamily
            font.weight: root.fontWeight
            font.letterSpacing: -0.15
            Behavior on color { ColorAnimation { duration: 120 } }
        }
    }

    MouseArea {
        id: mouseArea
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: root.active && !root.loading ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: {
            if (root.active && !root.loading)
                root.clicked()
        }
    }

    HintTooltip {
        id: hint
        text: root.disabledTooltipText
        shown: root.enabled && root.inactive && root.hovered && root.disabledTooltipText !== ""
    }
}
