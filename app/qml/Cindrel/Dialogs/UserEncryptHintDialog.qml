import QtQuick 2.15
import QtQuick.Layouts 1.15
import Cindrel.Theme 1.0 as Theme
import Cindrel.Components 1.0

// Shown instead of the encryption dialog to users who did not create the domain.
BaseDialog {
    id: root

    dialogWidth: 480
    title: qsTr("Encrypt File")

    Text {
        objectName: "hintText"
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: qsTr("Encryption can only be performed by the security domain creator. As a user, you only need to receive the encrypted files and import them into a security domain instance to use them normally.")
        font.pixelSize: Theme.Typography.body
        font.family: Theme.Typography.fontFamily
        color: Theme.Colors.textLabel
    }
    RowLayout {
        Layout.alignment: Qt.AlignRight
        Layout.topMargin: 16
        spacing: 12
        SecondaryButton { objectName: "hintCancel"; text: qsTr("Cancel"); onClicked: root.close() }
        PrimaryButton { objectName: "hintOk"; text: qsTr("OK"); onClicked: root.close() }
    }
}
