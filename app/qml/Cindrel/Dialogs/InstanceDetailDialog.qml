import QtQuick 2.15
import QtQuick.Layouts 1.15
import Cindrel.Theme 1.0 as Theme

// Details of one instance of the domain; for a pending instance of a domain
// the user may manage, "Reject" and "Approve".
RequestDetailDialog {
    id: root

    property string instanceId: ""
    property string status: ""
    property string creator: ""
    property string instanceSize: ""
    property string appliedTime: ""
    property var expireAt
    property bool isApproverView: false
    property bool showActionButtons: false
    // Bound by the page: the domain is not read-only and no instance
    // decision is in flight.
    property bool allowApproveReject: false

    objectName: "instanceDetailDialog"
    title: isApproverView ? qsTr("Security Domain Instance Application Details")
                          : qsTr("Security Domain Instance Details")
    decisionShown: showActionButtons && status === Theme.Colors.statusPendingReview
    decisionEnabled: allowApproveReject

    GridLayout {
        Layout.fillWidth: true
        columns: 2
        columnSpacing: 24
        rowSpacing: 16

        DetailField { objectName: "instanceNoField"; caption: qsTr("Instance No."); value: root.instanceId }
        DetailField { objectName: "statusField"; caption: qsTr("Status"); isStatus: true; status: root.status }
        DetailField { objectName: "creatorField"; caption: qsTr("Creator"); value: root.creator }
        DetailField {
            objectName: "sizeField"
            caption: qsTr("Security Domain Instance Size")
            value: root.instanceSize.replace(/MB/g, "Mb")
        }
        DetailField { objectName: "appliedTimeField"; caption: qsTr("Application Time"); value: root.appliedTime }
        DetailField {
            objectName: "expiryField"
            caption: qsTr("Authorized Until")
            value: String(Theme.Utils.formatExpiry(root.expireAt))
        }
    }
}
