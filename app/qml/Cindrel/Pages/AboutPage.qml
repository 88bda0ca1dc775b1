import QtQuick 2.15
import Cindrel.Theme 1.0 as Theme
import Cindrel.Components 1.0

// Product, version, the update check, the legal links and notices.
Rectangle {
    id: root

    property string userAgreementUrl: ""
    property string historyVersionUrl: ""

    signal checkUpdateRequested()

    color: Theme.Colors.backgroundWhite

    function openLink(url) {
        if (url !== "")
            Qt.openUrlExternally(url)
    }

    Item {
        id: header
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: 64
        Text {
            anchors.left: parent.left
            anchors.leftMargin: 24
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("About")
            font.pixelSize: Theme.Typography.h1
            font.weight: Font.Medium
            font.family: Theme.Typography.fontFamily
            color: Theme.Colors.textHeading
        }
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: Theme.Colors.border
        }
    }

    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.verticalCenter: parent.verticalCenter
        anchors.verticalCenterOffset: -60
        spacing: 16

        Image {
            anchors.horizontalCenter: parent.horizontalCenter
            source: "qrc:/icons/CindrelLogoRounded.svg"
            sourceSize: Qt.size(200, 200)
            width: 200
            height: 200
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("Cindrel Console")
            font.pixelSize: Theme.Typography.h1
            font.weight: Font.DemiBold
            font.family: Theme.Typography.fontFamily
            color: Theme.Colors.primary
        }
        Text {
            objectName: "versionText"
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("Current Version: ") + UpdateManager.currentVersion
            font.pixelSize: Theme.Typography.subtitle
            font.weight: Font.Medium
            font.family: Theme.Typography.fontFamily
            color: Theme.Colors.textHeading
        }
        PrimaryButton {
            objectName: "checkUpdateButton"
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("Check for Updates")
            onClicked: root.checkUpdateRequested()
        }
    }

    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 20
        spacing: 8

        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 12
            LinkText {
                objectName: "userAgreementLink"
                fontSize: Theme.Typography.small
                text: qsTr("User Agreement")
                onClicked: root.openLink(root.userAgreementUrl)
            }
            Rectangle {
                width: 1
                height: 12
                anchors.verticalCenter: parent.verticalCenter
                color: Theme.Colors.borderField
            }
            LinkText {
                objectName: "versionHistoryLink"
                fontSize: Theme.Typography.small
                text: qsTr("Version History")
                onClicked: root.openLink(root.historyVersionUrl)
            }
        }
        Column {
            anchors.horizontalCenter: parent.horizontalCenter
            Repeater {
                model: [qsTr("Copyright © Cindrel. All rights reserved."),
                        qsTr("Data protected by this console stays under the control of its security domain.")]
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    height: 20
                    verticalAlignment: Text.AlignVCenter
                    text: modelData
                    font.pixelSize: Theme.Typography.small
                    font.family: Theme.Typography.fontFamily
                    color: Theme.Colors.textFootnote
                }
            }
        }
    }
}
