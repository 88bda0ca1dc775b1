import QtQuick 2.15
import Cindrel.Theme 1.0 as Theme
import "DomainUtils.js" as DomainUtils
import "../Dialogs/RequestTexts.js" as RequestTexts

// The domain's file-export requests, each with a "View" link that opens the
// request's details.
RequestTableCard {
    id: root

    property var audits: []

    signal viewExportRequested(var auditData)

    title: qsTr("File Export Review")
    rows: audits
    columns: [
        { key: "applyCode", title: qsTr("App ID"), before: 4, after: 4,
          value: function(row) { return String(DomainUtils.firstOf([row.applyCode, row.id])) } },
        { key: "applicant", title: qsTr("Applicant"), before: 4, after: 4,
          value: function(row) { return String(DomainUtils.firstOf([row.applicantUserName, row.applicant])) } },
        { key: "fileName", title: qsTr("File Name"), before: 4, after: 4,
          value: function(row) { return DomainUtils.trimText(row.fileName) } },
        { key: "fileSize", title: qsTr("File Size"), before: 4, after: 3,
          value: function(row) { return RequestTexts.lowerCaseSizeUnits(Theme.Utils.formatSize(row.fileSize)) } },
        { key: "instance", title: qsTr("Instance"), before: 4, after: 4,
          value: function(row) { return DomainUtils.trimText(row.instanceName) } },
        { key: "applyTime", title: qsTr("Application Time"), width: 160,
          value: function(row) { return String(Theme.Utils.formatDateTime(DomainUtils.firstOf([row.applyTime, row.createdAt]))) } },
        { key: "status", title: qsTr("Status"), kind: "status", statusTooltip: true,
          width: root.statusColumnWidth(["待审核", "已授权", "已拒绝"]),
          value: function(row) { return DomainUtils.trimText(row.status) } },
        { key: "actions", title: qsTr("Actions"), kind: "view", width: 90 }
    ]

    onViewRequested: function(row) { root.viewExportRequested(row) }
}
