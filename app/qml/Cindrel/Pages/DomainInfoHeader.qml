import QtQuick 2.15
import QtQuick.Controls 2.15
import Cindrel.Theme 1.0 as Theme
import Cindrel.Components 1.0

// The detail page's header: the domain's name and its three actions.
Rectangle {
    id: root

    property string title: ""
    property bool encryptEnabled: true
    readonly property alias encryptButton: encryptButton
    readonly property alias instantiateButton: instantiateButton
    readonly property bool titleElided: titleText.truncated
    readonly property bool titleTooltipShown: titleTip.visible

    signal guideRequested()
    signal instantiateRequested()
    signal encryptRequested()

    implicitHeight: 80
    color: Theme.Colors.backgroundWhite

    Text {
        id: titleText
        objectName: "domainTitle"
        x: 32
        anchors.verticalCenter: parent.verticalCenter
        width: Math.max(0, actions.x - x - 24)
        text: root.title
        textFormat: Text.PlainText
        font.pixelSize: Theme.Typography.h1
        font.family: Theme.Typography.fontFamily
        font.weight: Font.Medium
        color: Theme.Colors.textTitle
        elide: Text.ElideRight
        maximumLineCount: 1

        MouseArea {
            id: titleHover
            anchors.fill: parent
            hoverEnabled: true
            acceptedButtons: Qt.NoButton
        }

        ToolTip {
            id: titleTip
            visible: titleHover.containsMouse && titleText.truncated
            delay: 500
            text: root.title
        }
    }

    Row {
        id: actions
        anchors.right: parent.right
        anchors.rightMargin: 32
        anchors.verticalCenter: parent.verticalCenter
        spacing: 16

        LinkText {
            objectName: "viewGuideLink"
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("View Feature Guide")
            onClicked: root.guideRequested()
        }

        SecondaryButton {
            id: instantiateButton
            objectName: "instantiateButton"
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("How to Instantiate?")
            primaryOutline: true
            onClicked: root.instantiateRequested()
        }

        PrimaryButton {
            id: encryptButton
            objectName: "encryptButton"
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("Encrypt Files")
            iconSource: "qrc:/icons/icon-encrypt-to-domain.svg"
            enabled: root.encryptEnabled
            onClicked: root.encryptRequested()
        }
    }

    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Theme.Colors.borderSeparator
    }
}
