import QtQuick 2.15
import Cindrel.Theme 1.0 as Theme

// An underlined text link.
Text {
    id: root

    property int fontSize: Theme.Typography.body
    signal clicked()

    font.pixelSize: fontSize
    font.family: Theme.Typography.fontFamily
    font.underline: true
    color: area.pressed ? Qt.darker(Theme.Colors.primary, 1.4)
                        : area.containsMouse ? Theme.Colors.linkHover : Theme.Colors.primary
    Behavior on color { ColorAnimation { duration: 120 } }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: root.clicked()
    }
}
