import QtQuick 2.15
import QtQuick.Controls 2.15
import Cindrel.Theme 1.0 as Theme

// Read-only text the user can select and copy.
TextEdit {
    id: root

    readOnly: true
    selectByMouse: true
    selectionColor: Theme.Colors.accent
    selectedTextColor: color
    wrapMode: TextEdit.NoWrap
    font.pixelSize: Theme.Typography.body
    font.family: Theme.Typography.fontFamily
    color: Theme.Colors.textHeading

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.RightButton
        cursorShape: Qt.IBeamCursor
        onPressed: menu.popup()
    }

    ContextMenu {
        id: menu
        Action {
            text: qsTr("Copy")
            enabled: root.selectedText.length > 0
            onTriggered: root.copy()
        }
        Action {
            text: qsTr("Select All")
            onTriggered: root.selectAll()
        }
    }
}
