import QtQuick 2.15
import QtQuick.Layouts 1.15
import Cindrel.Theme 1.0 as Theme
import Cindrel.Components 1.0

// Asks before a security domain is deactivated. Every text is a property so
// that other destructive confirmations can reuse the dialog.
BaseDialog {
    id: root

    property string domainName: ""
    property string titleText: qsTr("Confirm Deactivate Security Domain")
    // One %1 placeholder, replaced by `domainName`.
    property string questionTemplate: qsTr("Are you sure you want to deactivate security domain \"%1\" ?")
    property string descriptionText: qsTr("After deactivation, you will be unable to edit any information of this security domain, and all content will become read-only. This operation will not affect existing security domain instances.")
    property bool showDescription: true
    property string confirmButtonText: qsTr("Confirm Deactivate")

    signal confirmClicked()

    title: titleText
    dialogWidth: 500

    Rectangle {
        objectName: "warningBox"
        Layout.fillWidth: true
        implicitHeight: warningColumn.implicitHeight + 24
        radius: 8
        color: Theme.Colors.warningBackground
        border.width: 1
        border.color: Theme.Colors.warningBorder

        Image {
            x: 12
            y: 14
            source: "qrc:/icons/icon-warning.svg"
            sourceSize: Qt.size(16, 16)
            width: 16
            height: 16
        }

        Column {
            id: warningColumn
            x: 36
            y: 12
            width: parent.width - 48
            spacing: 6

            Text {
                objectName: "questionText"
                width: parent.width
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                textFormat: Text.PlainText
                text: root.questionTemplate.arg(root.domainName)
                font.pixelSize: Theme.Typography.body
                font.family: Theme.Typography.fontFamily
                font.weight: Font.Medium
                color: Theme.Colors.warningText
            }
            Text {
                objectName: "descriptionText"
                visible: root.showDescription && root.descriptionText !== ""
                width: parent.width
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                text: root.descriptionText
                font.pixelSize: Theme.Typography.caption
                font.family: Theme.Typography.fontFamily
                color: Theme.Colors.textLabel
            }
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
            text: root.confirmButtonText
            onClicked: {
                root.confirmClicked()
                root.close()
            }
        }
    }
}
