import QtQuick 2.15
import Cindrel.Theme 1.0 as Theme

// A soft shadow behind a rounded container: it covers the parent, its top
// edge 4 lower and both side edges 2 further right.
Item {
    id: root

    property real cornerRadius: 30
    property color shadowColor: Theme.Colors.shadow

    anchors.fill: parent
    anchors.topMargin: 4
    anchors.leftMargin: 2
    anchors.rightMargin: -2
    z: -1

    Repeater {
        model: 3
        Rectangle {
            anchors.fill: parent
            anchors.margins: -index
            radius: root.cornerRadius + index
            color: "transparent"
            border.width: 1
            border.color: root.shadowColor
            opacity: 1 - index * 0.3
        }
    }
    Rectangle {
        anchors.fill: parent
        radius: root.cornerRadius
        color: root.shadowColor
    }
}
