import QtQuick 2.15
import QtQuick.Controls 2.15
import Cindrel.Theme 1.0 as Theme

// The look shared by the text context menus.
Menu {
    id: root

    padding: 4

    background: Rectangle {
        implicitWidth: 100
        color: Theme.Colors.buttonSecondaryBg
        border.color: Theme.Colors.borderMenu
        radius: 8
    }

    delegate: MenuItem {
        id: item
        implicitWidth: 92
        implicitHeight: 32
        contentItem: Text {
            leftPadding: 8
            text: item.text
            font.pixelSize: Theme.Typography.body
            font.family: Theme.Typography.fontFamily
            color: item.enabled ? Theme.Colors.textMenu : Theme.Colors.textMenuDisabled
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            radius: 4
            color: item.highlighted ? Theme.Colors.borderSeparator : "transparent"
        }
    }
}
