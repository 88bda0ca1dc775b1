import QtQuick 2.15
import QtQuick.Layouts 1.15
import Cindrel.Theme 1.0 as Theme
import Cindrel.Components 1.0

// Asks before a deactivated security domain is removed for good.
BaseDialog {
    id: root

    signal confirmClicked()

    title: qsTr("Remove This Security Domain?")
    dialogWidth: 446

    RowLayout {
        Layout.fillWidth: true
        spacing: 8

        Image {
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: 2
            source: "qrc:/icons/icon-warning.svg"
            sourceSize: Qt.size(16, 16)
            Layout.preferredWidth: 16
            Layout.preferredHeight: 16
        }
        Text {
            objectName: "warningText"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: qsTr("After removal, this security domain will disappear from the list. This operation cannot be undone.")
            font.pixelSize: Theme.Typography.body
            font.family: Theme.Typography.fontFamily
            color: Theme.Colors.textLabel
        }
    }

    RowLayout {
        Layout.alignment: Qt.AlignRight
        Layout.topMargin: 24
        spacing: 12

        SecondaryButton {
            objectName: "cancelButton"
            text: qsTr("Cancel")
            onClicked: root.close()
        }
        DangerButton {
            objectName: "confirmButton"
            text: qsTr("Confirm")
            onClicked: {
                root.confirmClicked()
                root.close()
            }
        }
    }
}
