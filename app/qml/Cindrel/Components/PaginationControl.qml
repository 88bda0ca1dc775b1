import QtQuick 2.15
import Cindrel.Theme 1.0 as Theme

// Page buttons with "<" and ">"; -1 in pageList stands for a "..." gap. The
// owner changes currentPage in answer to pageChanged.
Row {
    id: root

    property int currentPage: 1
    property int totalPages: 0
    readonly property var pageList: pagesFor(currentPage, totalPages)

    signal pageChanged(int page)

    visible: totalPages > 1
    spacing: 4

    function pagesFor(current, total) {
        var out = [], i
        if (total <= 7) {
            for (i = 1; i <= total; ++i)
                out.push(i)
        } else if (current <= 4) {
            out = [1, 2, 3, 4, 5, -1, total]
        } else if (current >= total - 3) {
            out = [1, -1]
            for (i = total - 4; i <= total; ++i)
                out.push(i)
        } else {
            out = [1, -1, current - 1, current, current + 1, -1, total]
        }
        return out
    }

    function requestPage(page) {
        if (typeof page !== "number" || !isFinite(page) || Math.floor(page) !== page)
            return
        if (page < 1 || page > totalPages || page === currentPage)
            return
        Qt.callLater(root.pageChanged, page)
    }

    component PageButton: Rectangle {
        id: button
        property string label
        property bool current: false
        property bool inert: false
        signal activated()

        width: 22
        height: 22
        radius: 3
        color: area.pressed && !inert ? Theme.Colors.pageButtonCurrent : (area.containsMouse && !inert ? Theme.Colors.pageButtonHover : "transparent")
        border.width: current ? 1 : 0
        border.color: Theme.Colors.pageButtonCurrent

        Text {
            anchors.centerIn: parent
            text: button.label
            font.pixelSize: Theme.Typography.small
            font.family: Theme.Typography.fontFamily
            color: button.inert ? Theme.Colors.pageButtonInert : (area.pressed ? Theme.Colors.textInverse : (button.current ? Theme.Colors.pageButtonCurrent : Theme.Colors.textLabel))
        }
        MouseArea {
            id: area
            anchors.fill: parent
            hoverEnabled: true
            enabled: !button.inert
            cursorShape: button.inert ? Qt.ArrowCursor : Qt.PointingHandCursor
            onClicked: button.activated()
        }
    }

    PageButton {
        objectName: "previousPage"
        label: "<"
        inert: root.currentPage <= 1
        onActivated: root.requestPage(root.currentPage - 1)
    }

    Repeater {
        model: root.pageList
        PageButton {
            objectName: "page_" + modelData
            label: modelData < 0 ? "..." : String(modelData)
            inert: modelData < 0
            current: modelData === root.currentPage
            onActivated: root.requestPage(modelData)
        }
    }

    PageButton {
        objectName: "nextPage"
        label: ">"
        inert: root.currentPage >= root.totalPages
        onActivated: root.requestPage(root.currentPage + 1)
    }
}
