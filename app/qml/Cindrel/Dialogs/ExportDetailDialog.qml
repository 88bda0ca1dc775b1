import QtQuick 2.15
import Cindrel.Components 1.0

// Placeholder: the interface of the export request dialog, without its content.
BaseDialog {
    id: root

    property string exportId: ""
    property string applicant: ""
    property real fileSize: 0
    property string status: ""
    property string applyTime: ""
    property var files: []
    property string fileCode: ""
    property string fileHash: ""
    property bool isCreator: false
    property bool allowApproveReject: false

    signal approveClicked()
    signal rejectClicked()

    onApproveClicked: close()
    onRejectClicked: close()

    Rectangle {
        implicitWidth: 1
        implicitHeight: 1
    }
}
