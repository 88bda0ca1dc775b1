import QtQuick 2.15
import Cindrel.Theme 1.0 as Theme

// One form row: a right-aligned label, the field, and an error line under it.
Item {
    id: root

    property string label: ""
    property bool required: false
    property string errorText: ""
    property int labelWidth: 110
    property int fieldSpacing: 40
    default property alias field: fieldHolder.data

    implicitHeight: Math.max(36, fieldColumn.implicitHeight)
    implicitWidth: labelWidth + fieldSpacing + fieldHolder.childrenRect.width

    Row {
        id: labelRow
        width: root.labelWidth
        height: 36
        layoutDirection: Qt.RightToLeft
        spacing: 2

        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: root.label
            font.pixelSize: Theme.Typography.body
            font.family: Theme.Typography.fontFamily
            color: Theme.Colors.textLabel
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            visible: root.required
            text: "*"
            font.pixelSize: Theme.Typography.body
            font.family: Theme.Typography.fontFamily
            color: Theme.Colors.requiredMarker
        }
    }

    Column {
        id: fieldColumn
        x: root.labelWidth + root.fieldSpacing
        width: root.width - x
        spacing: 4

        Item {
            id: fieldHolder
            width: parent.width
            implicitHeight: Math.max(36, childrenRect.height)
            height: implicitHeight
        }

        Text {
            visible: root.errorText !== ""
            width: parent.width
            text: root.errorText
            font.pixelSize: Theme.Typography.small
            font.family: Theme.Typography.fontFamily
            color: Theme.Colors.textError
            wrapMode: Text.Wrap
        }
    }
}
