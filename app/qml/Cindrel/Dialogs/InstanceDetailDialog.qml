import QtQuick 2.15
import Cindrel.Components 1.0

// Placeholder: the interface of the instance detail dialog, without its content.
BaseDialog {
    id: root

    property string instanceId: ""
    property string status: ""
    property string creator: ""
    property string instanceSize: ""
    property string appliedTime: ""
    property var expireAt: undefined
    property bool isApproverView: false
    property bool showActionButtons: false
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
