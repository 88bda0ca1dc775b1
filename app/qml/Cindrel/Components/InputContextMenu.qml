import QtQuick 2.15
import QtQuick.Controls 2.15

// Placed over a text field: a right click focuses the field and opens
// Paste / Copy / Select All; other clicks reach the field.
MouseArea {
    id: root

    property Item target: null
    readonly property alias menu: menu

    anchors.fill: parent
    acceptedButtons: Qt.RightButton
    cursorShape: Qt.IBeamCursor

    onPressed: function(mouse) {
        if (!target)
            return
        target.forceActiveFocus()
        menu.popup()
    }

    ContextMenu {
        id: menu
        Action {
            text: qsTr("Paste")
            enabled: root.target !== null && !root.target.readOnly
            onTriggered: root.target.paste()
        }
        Action {
            text: qsTr("Copy")
            enabled: root.target !== null && root.target.selectedText.length > 0
            onTriggered: root.target.copy()
        }
        Action {
            text: qsTr("Select All")
            onTriggered: root.target.selectAll()
        }
    }
}
