import QtQuick 2.15
import QtQuick.Layouts 1.15
import Cindrel.Components 1.0

// Frame of a request's detail dialog: the details, then "Reject" and
// "Approve" while a decision may be taken. Each button emits its signal and
// closes the dialog.
BaseDialog {
    id: root

    // Whether the decision buttons are there, and whether they react.
    property bool decisionShown: false
    property bool decisionEnabled: true
    default property alias details: detailColumn.data

    signal approveClicked()
    signal rejectClicked()

    function decide(approved) {
        if (!decisionShown || !decisionEnabled)
            return
        if (approved)
            approveClicked()
        else
            rejectClicked()
        close()
    }

    dialogWidth: 500

    ColumnLayout {
        id: detailColumn
        Layout.fillWidth: true
        spacing: 16
    }

    RowLayout {
        objectName: "decisionButtons"
        visible: root.decisionShown
        Layout.fillWidth: true
        Layout.topMargin: 24
        spacing: 12

        Item { Layout.fillWidth: true }
        SecondaryButton {
            objectName: "rejectButton"
            text: qsTr("Reject")
            enabled: root.decisionEnabled
            onClicked: root.decide(false)
        }
        PrimaryButton {
            objectName: "approveButton"
            text: qsTr("Approve")
            enabled: root.decisionEnabled
            onClicked: root.decide(true)
        }
    }
}
