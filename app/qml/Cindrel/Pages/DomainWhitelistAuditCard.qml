import QtQuick 2.15

// Placeholder: the interface of the whitelist requests card, without its table.
Rectangle {
    id: root

    property var audits: []
    property int currentPage: 1

    signal viewAuditRequested(var auditData)

    implicitHeight: 120
    radius: 14
    color: "#FFFFFF"
}
