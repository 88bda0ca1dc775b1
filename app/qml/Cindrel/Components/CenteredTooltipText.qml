import QtQuick 2.15
import QtQuick.Controls 2.15
import Cindrel.Theme 1.0 as Theme

// Table-cell text: elided (or cut to a fixed head and tail) to the cell, with
// a bubble showing the whole value while the pointer is over a shortened one.
Item {
    id: root

    property string value: ""
    property color textColor: Theme.Colors.textHeading
    property int textPixelSize: Theme.Typography.body
    property int textWeight: Font.Normal
    property int leftMargin: 6
    property int rightMargin: 6
    property int tooltipMaxWidth: 400
    property int elide: Text.ElideMiddle
    property int beforeChars: 0
    property int afterChars: 0
    property Item boundsItem: null

    readonly property bool fixedTruncation: beforeChars > 0 && afterChars > 0
    readonly property real textSpace: Math.max(0, width - leftMargin - rightMargin - cjkMetrics.advanceWidth("中"))
    readonly property string shownText: fixedTruncation ? fixedText(value) : value
    readonly property bool truncated: value !== "" && (fixedTruncation ? units(value) > beforeChars + afterChars
                                                                           || label.truncated
                                                                        : fullMetrics.advanceWidth > textSpace)
    readonly property bool tooltipShown: bubble.opened
    readonly property alias displayedText: label.text

    implicitHeight: Math.max(20, label.implicitHeight)

    function units(text) {
        var n = 0
        for (var i = 0; i < text.length; ) {
            var c = text.codePointAt(i)
            n += c > 127 ? 2 : 1
            i += c > 0xFFFF ? 2 : 1
        }
        return n
    }

    function fixedText(text) {
        if (units(text) <= beforeChars + afterChars)
            return text
        var chars = [], i
        for (i = 0; i < text.length; ) {
            var c = text.codePointAt(i)
            var len = c > 0xFFFF ? 2 : 1
            chars.push({ s: text.substr(i, len), w: c > 127 ? 2 : 1 })
            i += len
        }
        var head = "", used = 0
        for (i = 0; i < chars.length && used + chars[i].w <= beforeChars; ++i) {
            head += chars[i].s
            used += chars[i].w
        }
        var tail = ""
        used = 0
        for (var j = chars.length - 1; j >= 0 && used + chars[j].w <= afterChars; --j) {
            tail = chars[j].s + tail
            used += chars[j].w
        }
        return head + "\u2026" + tail
    }

    FontMetrics {
        id: cjkMetrics
        font: label.font
    }
    TextMetrics {
        id: fullMetrics
        font: label.font
        text: root.value
    }
    TextMetrics {
        id: headMetrics
        font: label.font
        text: root.fixedTruncation ? root.shownText.split("\u2026")[0] : ""
    }

    Text {
        id: label
        x: root.leftMargin
        width: root.fixedTruncation ? Math.max(0, root.width - root.leftMargin - root.rightMargin) : root.textSpace
        anchors.verticalCenter: parent.verticalCenter
        text: root.shownText
        color: root.textColor
        font.pixelSize: root.textPixelSize
        font.family: Theme.Typography.fontFamily
        font.weight: root.textWeight
        // A fixed head and tail that is still wider than the cell (wide
        // letters in a narrow column) is cut at the cell's edge, never drawn
        // over the next column.
        elide: root.fixedTruncation ? Text.ElideRight : root.elide
        maximumLineCount: 1
    }

    MouseArea {
        id: hover
        anchors.fill: label
        hoverEnabled: true
        acceptedButtons: Qt.NoButton
    }

    // The point the bubble's triangle aims at, in this item.
    readonly property real ellipsisX: fixedTruncation ? leftMargin + headMetrics.advanceWidth
                                                      : elide === Text.ElideRight ? leftMargin + textSpace
                                                                                   : width / 2

    Popup {
        id: bubble
        parent: Overlay.overlay
        visible: hover.containsMouse && root.truncated
        closePolicy: Popup.NoAutoClose
        padding: 0
        modal: false
        focus: false

        readonly property Item bounds: root.boundsItem ? root.boundsItem : (Overlay.overlay ? Overlay.overlay : root)
        readonly property point anchorTop: opened || visible ? root.mapToItem(parent, root.ellipsisX, 0) : Qt.point(0, 0)
        readonly property point boundsTop: opened || visible ? bounds.mapToItem(parent, 0, 0) : Qt.point(0, 0)
        readonly property bool below: anchorTop.y + 5 - height < boundsTop.y + 4

        width: Math.min(tipMetrics.advanceWidth + 18, root.tooltipMaxWidth)
        height: tipText.implicitHeight + 6
        topPadding: below ? 6 : 0
        bottomPadding: below ? 0 : 6
        x: Math.max(boundsTop.x + 4, Math.min(anchorTop.x - width / 2, boundsTop.x + bounds.width - width - 4))
        y: below ? anchorTop.y + root.height - 5 : anchorTop.y + 5 - height

        enter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 120 } }

        background: Item {
            Rectangle {
                y: bubble.below ? 6 : 0
                width: parent.width
                height: parent.height - 6
                radius: 4
                color: Theme.Colors.tooltipBackground
            }
            Triangle {
                width: 12
                height: 6
                x: Math.max(4, Math.min(bubble.anchorTop.x - bubble.x - 6, bubble.width - 16))
                y: bubble.below ? 0 : parent.height - 6
                pointsDown: !bubble.below
                color: Theme.Colors.tooltipBackground
            }

        }

        TextMetrics {
            id: tipMetrics
            font: tipText.font
            text: root.value
        }

        contentItem: Text {
            id: tipText
            topPadding: 8
            bottomPadding: 8
            leftPadding: 9
            rightPadding: 9
            text: root.value
            color: Theme.Colors.textInverse
            font.pixelSize: Theme.Typography.caption
            font.family: Theme.Typography.fontFamily
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
        }
    }
}
