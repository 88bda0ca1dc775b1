import QtQuick 2.15
import Cindrel.Theme 1.0 as Theme
import "DomainUtils.js" as DomainUtils

// The domain's instances: applicant, name, creation time and status, with a
// "View" link per row that opens the instance's details.
RequestTableCard {
    id: root

    property var instances: []
    property var visibleUsers: []
    property var currentUser: null
    property var domainData: ({})

    signal viewInstanceRequested(var instanceData, bool isApprover)

    // The viewer approves an instance when signed in as the domain's creator
    // and the instance was applied for by one of the domain's visible users.
    function isApproverFor(instance) {
        return !!currentUser
                && DomainUtils.isInstanceCreatorVisibleUser(instance, visibleUsers)
                && DomainUtils.isCurrentUserDomainCreator(currentUser, domainData)
    }

    title: qsTr("Related Security Domain Instances")
    rows: instances
    columns: [
        { key: "applicant", title: qsTr("Applicant"), before: 6, after: 6,
          value: function(row) { return DomainUtils.resolveInstanceApplicantText(row, root.visibleUsers) } },
        { key: "name", title: qsTr("Instance Name"), before: 6, after: 6,
          value: function(row) { return String(DomainUtils.firstOf([row.instanceName, row.name])) } },
        { key: "createdAt", title: qsTr("Creation Time"), width: 160,
          value: function(row) { return String(Theme.Utils.formatDateTime(DomainUtils.firstOf([row.createdAt, row.appliedTime]))) } },
        { key: "status", title: qsTr("Status"), kind: "status",
          width: root.statusColumnWidth(["待审核", "已授权", "已拒绝", "运行中", "已结束", "已暂停", "已过期"]),
          value: function(row) { return DomainUtils.trimText(row.status) },
          statusStyle: function(status) { return Theme.Colors.getInstanceStatusColor(status) } },
        { key: "actions", title: qsTr("Actions"), kind: "view", width: 90 }
    ]

    onViewRequested: function(row) { root.viewInstanceRequested(row, root.isApproverFor(row)) }
}
