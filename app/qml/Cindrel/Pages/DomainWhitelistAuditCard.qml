import QtQuick 2.15
import Cindrel.Theme 1.0 as Theme
import "DomainUtils.js" as DomainUtils

// The domain's application-whitelist requests, each with a "View" link that
// opens the request's details.
RequestTableCard {
    id: root

    property var audits: []

    signal viewAuditRequested(var auditData)

    // The authorised command line tells apart two requests for one
    // interpreter with different scripts; without one, the application name.
    function appNameText(row) {
        var cmd = DomainUtils.whitelistCommandLine(DomainUtils.resolveWhitelistProcessesByRow(row)).cmdline
        return String(DomainUtils.firstOf([cmd, row.appName]))
    }

    title: qsTr("App Whitelist Review")
    rows: audits
    columns: [
        { key: "applyCode", title: qsTr("App ID"), before: 4, after: 4,
          value: function(row) { return String(DomainUtils.firstOf([row.applyCode, row.id])) } },
        { key: "applicant", title: qsTr("Applicant"), before: 4, after: 4,
          value: function(row) { return String(DomainUtils.firstOf([row.applicantUserName, row.applicant])) } },
        { key: "appName", title: qsTr("App Name"), before: 4, after: 4,
          value: function(row) { return root.appNameText(row) } },
        { key: "instance", title: qsTr("Instance"), before: 4, after: 4,
          value: function(row) { return DomainUtils.trimText(row.instanceName) } },
        { key: "applyTime", title: qsTr("Application Time"), width: 160,
          value: function(row) { return String(Theme.Utils.formatDateTime(DomainUtils.firstOf([row.applyTime, row.createdAt]))) } },
        // Whitelist grants expire, so "Expired" is among the widths.
        { key: "status", title: qsTr("Status"), kind: "status", statusTooltip: true,
          width: root.statusColumnWidth(["待审核", "已授权", "已拒绝", "已过期"]),
          value: function(row) { return DomainUtils.trimText(row.status) } },
        { key: "actions", title: qsTr("Actions"), kind: "view", width: 90 }
    ]

    onViewRequested: function(row) { root.viewAuditRequested(row) }
}
