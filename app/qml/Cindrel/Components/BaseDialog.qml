import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Cindrel.Theme 1.0 as Theme

// The dialog frame: title row with a close mark, content below. Modal, closes
// on Escape and on a press outside, centred in its parent.
Popup {
    id: root

    property string title: ""
    property int dialogWidth: 500
    property bool showCloseButton: true
    default property alias content: body.data

    signal closeRequested()

    // A dialog belongs to the page that holds it: while that page is hidden
    // (the user went to another page), the dialog is neither seen nor
    // reachable, and it is back as it was when the page returns. Closing it
    // instead would lose a running encryption's or transfer's dialog.
    readonly property bool hostShown: !parent || parent.visible

    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: parent
    opacity: hostShown ? 1 : 0
    enabled: hostShown
    width: dialogWidth
    padding: 24

    background: Rectangle {
        color: Theme.Colors.backgroundWhite
        radius: 10
        border.width: 1
        border.color: Theme.Colors.borderSubtle
    }

    contentItem: ColumnLayout {
        spacing: 16

        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: 28
            visible: root.title !== ""

            Text {
                anchors.left: parent.left
                anchors.right: closeMark.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: root.title
                font.pixelSize: Theme.Typography.h2
                font.family: Theme.Typography.fontFamily
                font.bold: true
                color: Theme.Colors.textHeading
                elide: Text.ElideRight
            }

            Rectangle {
                id: closeMark
                objectName: "dialogCloseMark"
                width: 24
                height: 24
                radius: 12
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                visible: root.showCloseButton
                color: closeArea.containsMouse ? Theme.Colors.backgroundGray : "transparent"

                Text {
                    anchors.centerIn: parent
                    text: "×"
                    font.pixelSize: Theme.Typography.closeMark
                    font.family: Theme.Typography.fontFamily
                    color: closeArea.containsMouse ? Theme.Colors.primary : Theme.Colors.textCaption
                }

                MouseArea {
                    id: closeArea
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: {
                        root.closeRequested()
                        root.close()
                    }
                }
            }
        }

        ColumnLayout {
            id: body
            Layout.fillWidth: true
            spacing: 0
        }
    }
}
