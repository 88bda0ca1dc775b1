import QtQuick 2.15
import QtQuick.Layouts 1.15
import Cindrel.Theme 1.0 as Theme
import Cindrel.Components 1.0
import "FileUtils.js" as FileUtils

// The end of a batch with failures: the reason, then retry or support.
BaseDialog {
    id: root

    property string errorText: ""
    readonly property string guideUrl: FileUtils.pageUrl(AppConfig.helpDocsUrl(), "docs/bu-zhou-5-mai-fang-jia-mi-yuan-shi-shu-ju")

    signal retryRequested()
    signal contactSupportRequested()

    dialogWidth: 420
    title: qsTr("Encryption Failed")

    Rectangle {
        Layout.alignment: Qt.AlignHCenter
        width: 56
        height: 56
        radius: 28
        color: Theme.Colors.failureMarkBackground
        Text {
            anchors.centerIn: parent
            text: "×"
            font.pixelSize: Theme.Typography.resultMark
            font.family: Theme.Typography.defaultFamily
            color: Theme.Colors.textError
        }
    }
    Text {
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 12
        text: qsTr("Encryption Failed")
        font.pixelSize: Theme.Typography.h3
        font.weight: Font.DemiBold
        font.family: Theme.Typography.fontFamily
        color: Theme.Colors.textHeading
    }
    Text {
        objectName: "failureText"
        Layout.fillWidth: true
        Layout.topMargin: 8
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        textFormat: Text.RichText
        // The error text may carry file names: escaped, it stays text.
        text: FileUtils.escapeHtml(qsTr("File encryption failed. Reason: "))
              + "<a href=\"" + FileUtils.escapeHtml(root.guideUrl) + "\">" + FileUtils.escapeHtml(root.errorText) + "</a>"
              + "，" + FileUtils.escapeHtml(qsTr(" You may try encrypting again or contact support for help."))
        font.pixelSize: Theme.Typography.body
        font.family: Theme.Typography.fontFamily
        color: Theme.Colors.textLabel
        linkColor: Theme.Colors.primary
        onLinkActivated: Qt.openUrlExternally(root.guideUrl)
    }
    RowLayout {
        Layout.alignment: Qt.AlignRight
        Layout.topMargin: 16
        spacing: 12
        SecondaryButton {
            objectName: "contactSupportButton"
            accent: true
            text: qsTr("Contact Support")
            onClicked: {
                root.close()
                root.contactSupportRequested()
            }
        }
        PrimaryButton {
            objectName: "retryButton"
            text: qsTr("Retry")
            onClicked: {
                root.close()
                root.retryRequested()
            }
        }
    }
}
