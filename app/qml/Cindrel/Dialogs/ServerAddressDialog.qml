import QtQuick 2.15
import QtQuick.Layouts 1.15
import Cindrel.Theme 1.0 as Theme
import Cindrel.Components 1.0

// The address of an own server. It does not close itself on "OK": the window
// closes it once the address maps to a server profile.
BaseDialog {
    id: root

    property alias address: input.text
    property bool hasError: false

    signal confirmed(string address)

    title: qsTr("Server Address")
    dialogWidth: 417

    onClosed: hasError = false

    Rectangle {
        Layout.fillWidth: true
        Layout.preferredHeight: 36
        radius: 8
        color: Theme.Colors.inputBackground
        border.width: 1
        border.color: root.hasError ? Theme.Colors.borderInputError : (input.activeFocus ? Theme.Colors.primary : Theme.Colors.borderField)

        TextInput {
            id: input
            objectName: "addressInput"
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 12
            verticalAlignment: TextInput.AlignVCenter
            font.pixelSize: Theme.Typography.body
            font.family: Theme.Typography.fontFamily
            color: Theme.Colors.textHeading
            selectByMouse: true
            clip: true
            onTextEdited: root.hasError = false
            onAccepted: if (okButton.enabled) root.confirmed(text.trim())
        }

        Text {
            anchors.fill: input
            verticalAlignment: Text.AlignVCenter
            visible: input.text === "" && !input.activeFocus
            text: qsTr("Enter server address")
            font.pixelSize: Theme.Typography.body
            font.family: Theme.Typography.fontFamily
            color: Theme.Colors.textCounter
        }

        InputContextMenu {
            target: input
        }
    }

    Text {
        Layout.fillWidth: true
        Layout.topMargin: 8
        text: qsTr("Address example: ") + "http://console.example.com"
        font.pixelSize: Theme.Typography.small
        font.family: Theme.Typography.fontFamily
        color: Theme.Colors.textCaption
        wrapMode: Text.WrapAnywhere
    }

    Row {
        objectName: "addressError"
        Layout.topMargin: 8
        visible: root.hasError
        spacing: 6

        Image {
            anchors.verticalCenter: parent.verticalCenter
            source: "qrc:/icons/icon-error.svg"
            sourceSize: Qt.size(14, 14)
            width: 14
            height: 14
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("No server configuration found for this address")
            font.pixelSize: Theme.Typography.small
            font.family: Theme.Typography.fontFamily
            color: Theme.Colors.textError
        }
    }

    PrimaryButton {
        id: okButton
        objectName: "okButton"
        Layout.fillWidth: true
        Layout.topMargin: 24
        text: qsTr("OK")
        enabled: input.text.trim() !== ""
        onClicked: root.confirmed(input.text.trim())
    }
}
