import QtQuick 2.15
import QtQuick.Controls 2.15
import Cindrel.Theme 1.0 as Theme

// The left column of the main area: vendor line, creation button, the user's
// security domains and archive, and the user row. It only reports choices;
// the window acts on them.
Rectangle {
    id: root

    readonly property real preferredWidth: vendorLine.sidebarWidth
    property var currentUser: null
    property string currentUserAvatar: ""
    property string selectedDomainCode: ""
    property int unreadMessageCount: 0
    property var domainList: []
    property bool domainRefreshing: false
    readonly property var activeDomainList: entriesWhere(false)
    readonly property var archivedDomainList: entriesWhere(true)

    readonly property bool refreshSpinning: domainRefreshing || minimumSpin.running
    property alias domainSectionExpanded: domainSection.expanded
    property alias archiveSectionExpanded: archiveSection.expanded

    signal createDomainRequested()
    signal domainSelected(string domainCode, string pubKey, string name)
    signal refreshDomainsRequested()
    signal pageRequested(string page)
    signal logoutRequested()
    signal minimizeWindowRequested()

    function entriesWhere(archived) {
        var out = []
        var list = domainList || []
        for (var i = 0; i < list.length; ++i) {
            if (list[i] && !!list[i].isArchived === archived)
                out.push(list[i])
        }
        return out
    }

    function textOf(v) {
        return v === undefined || v === null ? "" : String(v)
    }

    color: Theme.Colors.backgroundSidebar
    border.width: 1
    border.color: Theme.Colors.borderSlate

    VendorLine {
        id: vendorLine
        objectName: "vendorLine"
        x: 16
        y: 16
        width: parent.width - 32
    }

    PrimaryButton {
        objectName: "createDomainButton"
        x: 12
        y: 68
        width: parent.width - 24
        text: qsTr("Create Security Domain")
        onClicked: root.createDomainRequested()
    }

    Flickable {
        id: lists
        objectName: "domainLists"
        x: 0
        y: 116
        width: parent.width
        height: root.height - 1 - 56 - 8 - y
        clip: true
        contentWidth: width
        contentHeight: sections.height + 12
        flickableDirection: Flickable.VerticalFlick
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { width: 6; policy: ScrollBar.AsNeeded }

        Column {
            id: sections
            x: 12
            y: 12
            width: parent.width - 24
            spacing: 8

            DomainSection {
                id: domainSection
                objectName: "domainSection"
                width: parent.width
                title: qsTr("Security Domain")
                iconSource: "qrc:/icons/icon-security-domain.svg"
                entries: root.activeDomainList
                expanded: true
                showRefresh: true
                viewportTop: lists.contentY - sections.y - y
                viewportHeight: lists.height
            }

            DomainSection {
                id: archiveSection
                objectName: "archiveSection"
                width: parent.width
                visible: root.archivedDomainList.length > 0
                title: qsTr("Archive")
                iconSource: "qrc:/icons/icon-archive.svg"
                entries: root.archivedDomainList
                expanded: false
                viewportTop: lists.contentY - sections.y - y
                viewportHeight: lists.height
            }
        }
    }

    SidebarNav {
        id: nav
        z: 2
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: 1
        anchors.rightMargin: 1
        anchors.bottomMargin: 1
        currentUser: root.currentUser
        currentUserAvatar: root.currentUserAvatar
        unreadMessageCount: root.unreadMessageCount
        onPageRequested: function(page) { root.pageRequested(page) }
        onLogoutRequested: root.logoutRequested()
        onMinimizeWindowRequested: root.minimizeWindowRequested()
    }

    Timer {
        id: minimumSpin
        objectName: "minimumSpin"
        interval: 800
    }

    component DomainSection: Item {
        id: section

        property string title
        property url iconSource
        property var entries: []
        property bool expanded: true
        property bool showRefresh: false
        // The part of the section inside the scrolling area's view, in the
        // section's own coordinates.
        property real viewportTop: 0
        property real viewportHeight: 0
        readonly property bool listShown: expanded && entries.length > 0

        height: listShown ? Math.max(36, 44 + 32 * entries.length) : 36
        clip: true
        Behavior on height { NumberAnimation { duration: 200; easing.type: Easing.OutCubic } }

        Rectangle {
            id: header
            objectName: "sectionHeader"
            width: parent.width
            height: 36
            radius: 4
            color: headerArea.containsMouse ? Theme.Colors.sidebarHeaderHover : "transparent"

            MouseArea {
                id: headerArea
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: section.expanded = !section.expanded
            }

            Row {
                anchors.verticalCenter: parent.verticalCenter
                x: 4
                spacing: 6

                Image {
                    anchors.verticalCenter: parent.verticalCenter
                    source: "qrc:/icons/icon-dropdown.svg"
                    sourceSize: Qt.size(14, 14)
                    width: 14
                    height: 14
                    rotation: section.expanded ? 0 : -90
                    Behavior on rotation { NumberAnimation { duration: 200 } }
                }
                Image {
                    anchors.verticalCenter: parent.verticalCenter
                    source: section.iconSource
                    sourceSize: Qt.size(16, 16)
                    width: 16
                    height: 16
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: section.title
                    font.pixelSize: Theme.Typography.body
                    font.family: Theme.Typography.fontFamily
                    font.bold: true
                    color: Theme.Colors.primary
                }
            }

            Item {
                id: refreshControl
                objectName: "refreshControl"
                visible: section.showRefresh
                width: 20
                height: 20
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                opacity: refreshArea.pressed ? 0.5 : (refreshArea.containsMouse ? 1 : 0.7)
                scale: refreshArea.pressed ? 0.85 : 1

                Image {
                    id: refreshIcon
                    anchors.centerIn: parent
                    source: "qrc:/icons/icon-update-refresh.svg"
                    sourceSize: Qt.size(16, 16)
                    width: 16
                    height: 16

                    RotationAnimator on rotation {
                        from: 0
                        to: 360
                        duration: 800
                        loops: Animation.Infinite
                        running: root.refreshSpinning
                        onRunningChanged: if (!running) refreshIcon.rotation = 0
                    }
                }

                MouseArea {
                    id: refreshArea
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: {
                        minimumSpin.restart()
                        root.refreshDomainsRequested()
                    }
                }
            }
        }

        // Rows exist only in and near the view, however long the list: a
        // fixed number of slots covers the view and a margin of rows above
        // and below it; slot k shows the row whose number leaves k modulo the
        // slot count, so scrolling by one row moves a single slot, outside
        // the view, to the other end.
        Item {
            id: rowsArea

            readonly property int margin: 4
            readonly property int count: section.entries.length
            readonly property int slots: Math.min(count, Math.ceil(Math.max(0, section.viewportHeight) / 32) + 1
                                                          + 2 * margin)
            readonly property int firstRow: Math.max(0, Math.min(count - slots,
                                                                 Math.floor((section.viewportTop - y) / 32) - margin))

            y: 36
            x: 8
            width: parent.width - 8
            height: 32 * count
            opacity: section.listShown ? 1 : 0
            visible: opacity > 0
            Behavior on opacity { NumberAnimation { duration: 200 } }

            Repeater {
                model: rowsArea.slots
                DomainRow {
                    readonly property int rowNumber: rowsArea.firstRow
                                                     + ((index - rowsArea.firstRow) % rowsArea.slots + rowsArea.slots)
                                                       % rowsArea.slots
                    y: 32 * rowNumber
                    width: rowsArea.width
                    entry: section.entries[rowNumber] || ({})
                }
            }
        }
    }

    component DomainRow: Rectangle {
        id: row

        property var entry: ({})
        readonly property string code: root.textOf(entry.domainCode)
        readonly property bool selected: code !== "" && code === root.selectedDomainCode
        readonly property bool nameElided: nameLabel.truncated

        objectName: "domainRow_" + code
        height: 32
        radius: 4
        color: selected ? Theme.Colors.sidebarRowSelected : (rowArea.containsMouse ? Theme.Colors.sidebarRowHover : "transparent")
        Behavior on color { ColorAnimation { duration: 120 } }

        Rectangle {
            objectName: "statusDot"
            x: 8
            width: 8
            height: 8
            radius: 4
            anchors.verticalCenter: parent.verticalCenter
            color: Theme.Colors.getStatusColor(root.textOf(row.entry.status) !== "" ? row.entry.status
                                                                                   : Theme.Colors.statusRunning).dot
        }

        Text {
            id: nameLabel
            x: 24
            width: parent.width - 24 - 8
            anchors.verticalCenter: parent.verticalCenter
            text: root.textOf(row.entry.name)
            font.pixelSize: Theme.Typography.body
            font.family: Theme.Typography.fontFamily
            font.weight: Font.Medium
            color: row.selected ? Theme.Colors.primary : (rowArea.containsMouse ? Theme.Colors.sidebarRowTextHover : Theme.Colors.textCaption)
            elide: Text.ElideMiddle
            maximumLineCount: 1
            Behavior on color { ColorAnimation { duration: 120 } }
        }

        MouseArea {
            id: rowArea
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: root.domainSelected(row.code, root.textOf(row.entry.pubKey), root.textOf(row.entry.name))
        }

        NameBubble {
            target: nameLabel
            text: nameLabel.text
            shown: rowArea.containsMouse && nameLabel.truncated
        }
    }
}
