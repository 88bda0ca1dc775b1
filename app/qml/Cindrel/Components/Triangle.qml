import QtQuick 2.15
import Cindrel.Theme 1.0 as Theme

// A small isosceles triangle pointing down (or up): the clipped corner of a
// square turned by 45 degrees.
Item {
    id: root

    property color color: Theme.Colors.tooltipBackground
    property bool pointsDown: true

    clip: true

    Rectangle {
        readonly property real side: root.height * Math.SQRT2
        width: side
        height: side
        x: root.width / 2 - side / 2
        y: root.pointsDown ? -side / 2 : root.height - side / 2
        rotation: 45
        antialiasing: true
        color: root.color
    }
}
