import QtQuick 2.15

// Placeholder: the interface of the related-instances card, without its table.
Rectangle {
    id: root

    property var instances: []
    property var visibleUsers: []
    property var currentUser: null
    property var domainData: null
    property int currentPage: 1

    signal viewInstanceRequested(var instanceData, bool isApprover)

    implicitHeight: 120
    radius: 14
    color: "#FFFFFF"
}
