import QtQuick 2.15
import Cindrel.Theme 1.0 as Theme

// The empty-list mark: icon over a short message.
Item {
    id: root

    property string message: qsTr("No Data")

    implicitWidth: Math.max(16, label.implicitWidth)
    implicitHeight: 30

    Column {
        anchors.centerIn: parent
        spacing: 2

        Image {
            anchors.horizontalCenter: parent.horizontalCenter
            source: "qrc:/icons/icon-empty-state.svg"
            sourceSize: Qt.size(16, 16)
            width: 16
            height: 16
        }
        Text {
            id: label
            anchors.horizontalCenter: parent.horizontalCenter
            text: root.message
            font.pixelSize: Theme.Typography.hint
            font.family: Theme.Typography.fontFamily
            color: Theme.Colors.textCounter
        }
    }
}
