import QtQuick 2.15
import QtQuick.Layouts 1.15
import Cindrel.Theme 1.0 as Theme
import Cindrel.Components 1.0
import "FileUtils.js" as FileUtils

// The end of a fully successful batch: open the save folder or hand the
// sealed file to the command-line transfer.
BaseDialog {
    id: root

    property string encryptOutputDir: ""
    property string encryptedFilePath: ""
    readonly property string guideUrl: FileUtils.pageUrl(AppConfig.helpDocsUrl(), "docs/bu-zhou-5-mai-fang-jia-mi-yuan-shi-shu-ju")

    signal sendToCliRequested(string filePath)

    dialogWidth: 448
    title: qsTr("Encryption Successful")

    function openSaveFolder() {
        if (encryptOutputDir !== "")
            Qt.openUrlExternally(FileUtils.localFolderUrl(encryptOutputDir))
        close()
    }

    Rectangle {
        Layout.alignment: Qt.AlignHCenter
        width: 56
        height: 56
        radius: 28
        color: Theme.Colors.successMarkBackground
        Image {
            anchors.centerIn: parent
            source: "qrc:/icons/icon-check-success.svg"
            sourceSize: Qt.size(28, 28)
            width: 28
            height: 28
        }
    }
    Text {
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 12
        text: qsTr("Encryption Successful")
        font.pixelSize: Theme.Typography.h3
        font.weight: Font.DemiBold
        font.family: Theme.Typography.fontFamily
        color: Theme.Colors.textHeading
    }
    Text {
        Layout.fillWidth: true
        Layout.topMargin: 8
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: qsTr("File encryption successful! You can send the encrypted file to the recipient. After importing it into their security domain instance, they will be able to use it normally.")
        font.pixelSize: Theme.Typography.body
        font.family: Theme.Typography.fontFamily
        color: Theme.Colors.textLabel
    }
    LinkText {
        objectName: "guideLink"
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 8
        text: qsTr("View Encrypted File Guide")
        onClicked: Qt.openUrlExternally(root.guideUrl)
    }
    RowLayout {
        Layout.alignment: Qt.AlignRight
        Layout.topMargin: 16
        spacing: 12
        SecondaryButton {
            objectName: "openFolderButton"
            accent: true
            text: qsTr("Open File Save Directory")
            onClicked: root.openSaveFolder()
        }
        PrimaryButton {
            objectName: "transferButton"
            visible: root.encryptedFilePath !== "" && AppConfig.transferSignalUrl() !== ""
            text: qsTr("Transfer File")
            onClicked: {
                var path = root.encryptedFilePath
                root.close()
                root.sendToCliRequested(path)
            }
        }
    }
}
