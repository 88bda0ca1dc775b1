import QtQuick 2.15
import Cindrel.Theme 1.0 as Theme
import Cindrel.Components 1.0
import "DomainUtils.js" as DomainUtils

// A card listing rows three to a page: a header of column titles, one line
// per row, "No Data" without rows and page buttons beyond one page.
//
// Each entry of `columns` describes one column:
//   key      name of the column, used in the cells' object names
//   title    header text
//   kind     "text" (default), "status" or "view"
//   value    function(row) giving the cell's text (text and status cells)
//   width    fixed width in pixels; columns without one share the rest
//   before, after   head and tail units of a middle cut (text cells)
//   statusStyle     function(status) giving the badge colours (status cells)
//   statusTooltip   a shortened badge shows its whole text on hover
Card {
    id: root

    property var rows: []
    property var columns: []
    property int currentPage: 1

    readonly property int pageSize: 3
    readonly property var rowList: DomainUtils.toJsArray(rows)
    readonly property int rowCount: rowList.length
    readonly property int pageCount: Math.ceil(rowCount / pageSize)
    readonly property var pageRows: rowList.slice((currentPage - 1) * pageSize, currentPage * pageSize)
    readonly property var columnWidths: widthsFor(columns, tableWidth)
    readonly property real tableWidth: width - 2 * contentMargins
    readonly property int cellMargin: 12

    signal viewRequested(var row)

    implicitWidth: 900
    contentSpacing: 16

    onRowCountChanged: clampPage()
    onPageCountChanged: clampPage()

    function clampPage() {
        var page = pageCount === 0 ? 1 : Math.max(1, Math.min(currentPage, pageCount))
        if (page !== currentPage)
            currentPage = page
    }

    function widthsFor(cols, total) {
        var fixed = 0, shared = 0, i
        for (i = 0; i < cols.length; ++i) {
            if (cols[i].width > 0)
                fixed += cols[i].width
            else
                ++shared
        }
        var each = shared > 0 ? Math.max(0, total - fixed) / shared : 0
        var out = []
        for (i = 0; i < cols.length; ++i)
            out.push(cols[i].width > 0 ? cols[i].width : each)
        return out
    }

    // Width of a status column fitting the widest of the given statuses'
    // labels as badges.
    function statusColumnWidth(statuses) {
        var widest = 0
        for (var i = 0; i < statuses.length; ++i)
            widest = Math.max(widest, badgeMetrics.advanceWidth(Theme.Colors.translateStatus(statuses[i])))
        return Math.ceil(widest) + 12 + 2 * cellMargin + 2
    }

    FontMetrics {
        id: badgeMetrics
        font.pixelSize: Theme.Typography.small
        font.family: Theme.Typography.fontFamily
        font.weight: Font.Medium
    }

    Rectangle {
        objectName: "requestTable"
        visible: root.rowCount > 0
        width: parent.width
        height: 40 + 48 * root.pageRows.length
        radius: 6
        border.width: 1
        border.color: Theme.Colors.borderSeparator

        Rectangle {
            x: 1
            y: 1
            width: parent.width - 2
            height: 39
            radius: 6
            color: Theme.Colors.backgroundGray

            Row {
                Repeater {
                    model: root.columns
                    Text {
                        width: root.columnWidths[index]
                        height: 39
                        leftPadding: root.cellMargin
                        rightPadding: 4
                        verticalAlignment: Text.AlignVCenter
                        text: modelData.title
                        elide: Text.ElideRight
                        font.pixelSize: Theme.Typography.body
                        font.family: Theme.Typography.fontFamily
                        font.weight: Font.Medium
                        color: Theme.Colors.textLabel
                    }
                }
            }
        }

        Column {
            y: 40
            width: parent.width

            Repeater {
                model: root.pageRows

                Item {
                    id: line
                    readonly property var rowData: modelData
                    readonly property int rowIndex: index

                    objectName: "requestRow_" + index
                    width: parent.width
                    height: 48

                    Rectangle {
                        width: parent.width
                        height: 1
                        color: Theme.Colors.borderSeparator
                    }

                    Row {
                        Repeater {
                            model: root.columns

                            Loader {
                                id: cell
                                readonly property var column: modelData
                                width: root.columnWidths[index]
                                height: 48
                                sourceComponent: column.kind === "status" ? statusCell
                                                 : column.kind === "view" ? viewCell : textCell

                                Component {
                                    id: textCell
                                    CenteredTooltipText {
                                        objectName: "cell_" + line.rowIndex + "_" + cell.column.key
                                        leftMargin: root.cellMargin
                                        rightMargin: 0
                                        value: cell.column.value(line.rowData)
                                        beforeChars: cell.column.before || 0
                                        afterChars: cell.column.after || 0
                                        elide: Text.ElideRight
                                    }
                                }

                                Component {
                                    id: statusCell
                                    Item {
                                        StatusBadge {
                                            id: badge
                                            objectName: "status_" + line.rowIndex
                                            x: root.cellMargin
                                            anchors.verticalCenter: parent.verticalCenter
                                            width: Math.min(implicitWidth, parent.width - 2 * root.cellMargin)
                                            status: cell.column.value(line.rowData)
                                            statusStyle: cell.column.statusStyle ? cell.column.statusStyle(status)
                                                                                 : Theme.Colors.getStatusColor(status)

                                            MouseArea {
                                                id: badgeHover
                                                anchors.fill: parent
                                                hoverEnabled: true
                                                acceptedButtons: Qt.NoButton
                                            }
                                            HintTooltip {
                                                objectName: "statusTooltip"
                                                text: badge.displayText
                                                shown: !!cell.column.statusTooltip && badge.truncated
                                                       && badgeHover.containsMouse
                                            }
                                        }
                                    }
                                }

                                Component {
                                    id: viewCell
                                    Item {
                                        LinkText {
                                            objectName: "view_" + line.rowIndex
                                            x: root.cellMargin
                                            anchors.verticalCenter: parent.verticalCenter
                                            text: qsTr("View")
                                            onClicked: root.viewRequested(line.rowData)
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    EmptyState {
        objectName: "emptyState"
        visible: root.rowCount === 0
        width: parent.width
        height: 80
    }

    Item {
        visible: root.pageCount > 1
        width: parent.width
        height: pager.implicitHeight

        PaginationControl {
            id: pager
            objectName: "pagination"
            anchors.right: parent.right
            currentPage: root.currentPage
            totalPages: root.pageCount
            onPageChanged: function(page) { root.currentPage = page }
        }
    }
}
