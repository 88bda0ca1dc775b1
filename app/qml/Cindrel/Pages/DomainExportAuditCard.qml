import QtQuick 2.15

// Placeholder: the interface of the export requests card, without its table.
Rectangle {
    id: root

    property var audits: []
    property int currentPage: 1

    signal viewExportRequested(var auditData)

    implicitHeight: 120
    radius: 14
    color: "#FFFFFF"
}
