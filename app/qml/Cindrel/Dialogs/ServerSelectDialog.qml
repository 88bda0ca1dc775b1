import QtQuick 2.15
import QtQuick.Layouts 1.15
import Cindrel.Theme 1.0 as Theme
import Cindrel.Components 1.0

// The choice, before signing in, between the official server and an own one.
BaseDialog {
    id: root

    property bool useOwnServer: false

    signal connectRequested(bool ownServer)

    title: qsTr("Select Server")
    dialogWidth: 417

    component Option: Rectangle {
        id: option
        property string label
        property bool chosen: false
        signal picked()

        Layout.fillWidth: true
        height: 44
        radius: 8
        color: chosen ? Theme.Colors.secondary : (area.containsMouse ? Theme.Colors.backgroundGray : Theme.Colors.backgroundWhite)
        border.width: 1
        border.color: chosen ? Theme.Colors.primary : Theme.Colors.borderField

        Rectangle {
            x: 14
            anchors.verticalCenter: parent.verticalCenter
            width: 16
            height: 16
            radius: 2
            color: option.chosen ? Theme.Colors.primary : Theme.Colors.inputBackground
            border.width: option.chosen ? 0 : 1
            border.color: Theme.Colors.borderField

            Text {
                anchors.centerIn: parent
                visible: option.chosen
                text: "✓"
                color: Theme.Colors.primaryText
                font.pixelSize: Theme.Typography.small
                font.family: Theme.Typography.fontFamily
                font.bold: true
            }
        }
        Text {
            x: 42
            anchors.verticalCenter: parent.verticalCenter
            text: option.label
            font.pixelSize: Theme.Typography.body
            font.family: Theme.Typography.fontFamily
            color: Theme.Colors.textLabel
        }
        MouseArea {
            id: area
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: option.picked()
        }
    }

    Image {
        Layout.alignment: Qt.AlignHCenter
        Layout.bottomMargin: 16
        source: "qrc:/icons/CindrelLogo.svg"
        sourceSize: Qt.size(64, 64)
        Layout.preferredWidth: 64
        Layout.preferredHeight: 64
    }

    Option {
        objectName: "officialServerOption"
        Layout.bottomMargin: 12
        label: qsTr("Official Server")
        chosen: !root.useOwnServer
        onPicked: root.useOwnServer = false
    }

    Option {
        objectName: "ownServerOption"
        Layout.bottomMargin: 24
        label: qsTr("Own Server")
        chosen: root.useOwnServer
        onPicked: root.useOwnServer = true
    }

    PrimaryButton {
        objectName: "connectButton"
        Layout.fillWidth: true
        text: qsTr("Connect")
        onClicked: {
            var own = root.useOwnServer
            root.close()
            root.connectRequested(own)
        }
    }
}
