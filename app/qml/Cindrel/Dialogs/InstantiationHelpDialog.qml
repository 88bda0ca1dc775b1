import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Cindrel.Theme 1.0 as Theme
import Cindrel.Components 1.0

// How to install the command-line client and apply for and start an
// instance with it. Comment lines are translated; commands never are.
BaseDialog {
    id: root

    readonly property string repositoryUrl: "https://packages.brenvo.com/apt"
    readonly property string signingKeyPath: "/usr/share/keyrings/brenvo-archive-keyring.gpg"
    readonly property string documentationUrl: "https://help.brenvo.com/cindrel/cli/user-guide"

    readonly property string installBlock: [
        qsTr("# Add APT source"),
        "echo \"deb [signed-by=" + signingKeyPath + "] " + repositoryUrl
            + " stable main\" | sudo tee /etc/apt/sources.list.d/brenvo.list",
        "",
        qsTr("# Update package index"),
        "sudo apt update",
        "",
        qsTr("# Install client"),
        "sudo apt install -y cindrel-cmd-cli"
    ].join("\n")

    readonly property string workflowBlock: [
        qsTr("# Step 1: Login"),
        "qv auth login",
        "",
        qsTr("# Step 2: List visible security domains"),
        "qv domain list",
        "",
        qsTr("# Step 3: Apply for instance creation"),
        "qv instance create \"my-domain\" -n \"my-instance\" --disk \"/data/my-instance\"",
        "",
        qsTr("# Step 4: Start authorized instance"),
        "qv instance start my-instance --force"
    ].join("\n")

    title: qsTr("Security Domain Instantiation")
    dialogWidth: 500

    component Heading: Text {
        Layout.fillWidth: true
        Layout.topMargin: 16
        Layout.bottomMargin: 8
        font.pixelSize: Theme.Typography.h3
        font.family: Theme.Typography.fontFamily
        font.weight: Font.Medium
        color: Theme.Colors.textHeading
        wrapMode: Text.Wrap
    }

    component CodeBlock: Rectangle {
        property alias code: codeText.text
        Layout.fillWidth: true
        implicitHeight: codeText.implicitHeight + 24
        radius: 8
        color: Theme.Colors.codeBackground
        TextEdit {
            id: codeText
            x: 12
            y: 12
            width: parent.width - 24
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            font.family: Theme.Typography.family("Consolas, Courier New, monospace")
            font.pixelSize: Theme.Typography.small
            color: Theme.Colors.codeText
            selectionColor: Theme.Colors.primary
        }
    }

    ScrollView {
        id: scroller
        objectName: "helpScroller"
        Layout.fillWidth: true
        Layout.preferredHeight: Math.min(520, contents.implicitHeight)
        contentWidth: availableWidth
        clip: true

        ColumnLayout {
            id: contents
            width: scroller.availableWidth
            spacing: 0

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: bannerText.implicitHeight + 20
                radius: 8
                color: Theme.Colors.secondary
                border.width: 1
                border.color: Theme.Colors.accent
                Row {
                    x: 12
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8
                    Image {
                        anchors.verticalCenter: parent.verticalCenter
                        source: "qrc:/icons/icon-info.svg"
                        sourceSize: Qt.size(16, 16)
                    }
                    Text {
                        id: bannerText
                        objectName: "bannerText"
                        width: contents.width - 48
                        text: qsTr("Instantiation is available in the Linux CLI client.")
                        font.pixelSize: Theme.Typography.body
                        font.family: Theme.Typography.fontFamily
                        color: Theme.Colors.primary
                        wrapMode: Text.Wrap
                    }
                }
            }

            Heading { text: qsTr("1. Install the CLI client") }
            CodeBlock { objectName: "installBlock"; code: root.installBlock }
            Heading { text: qsTr("2. Security domain usage workflow") }
            CodeBlock { objectName: "workflowBlock"; code: root.workflowBlock }
        }
    }

    RowLayout {
        Layout.fillWidth: true
        Layout.topMargin: 16
        Item { Layout.fillWidth: true }
        PrimaryButton {
            objectName: "documentationButton"
            text: qsTr("View full documentation")
            onClicked: Qt.openUrlExternally(root.documentationUrl)
        }
    }
}
