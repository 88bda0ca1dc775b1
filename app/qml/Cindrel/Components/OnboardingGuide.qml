import QtQuick 2.15
import QtQuick.LocalStorage 2.15
import Cindrel.Theme 1.0 as Theme

// A step-by-step tour over a page: dims it, leaves a bright hole over one
// control at a time, scrolls the control into view and explains it in a
// bubble. "Don't show again" is kept in the engine's local storage.
Item {
    id: root

    property var steps: []
    property var flickable: null
    property int currentStep: 0
    readonly property int totalSteps: steps ? steps.length : 0
    property bool _neverShowAgain: false

    readonly property int bubbleWidth: 370
    readonly property int targetGap: 8
    readonly property int edgeMargin: 12
    readonly property int scrollMargin: 24

    // Where the bubble goes and where the hole is, as last computed.
    property real bubbleX: 0
    property real bubbleY: 0
    property bool placeBelow: true
    property bool arrowOnTop: false
    property real arrowX: bubbleWidth / 2
    property rect holeRect: Qt.rect(0, 0, 0, 0)
    property bool hasHole: false

    readonly property bool isLastStep: currentStep >= totalSteps - 1
    readonly property string primaryText: isLastStep || _neverShowAgain ? qsTr("Get Started") : qsTr("Next")

    visible: false

    function openDb() {
        return LocalStorage.openDatabaseSync("cindrel", "1.0", "App Settings", 100000)
    }

    function storedShown() {
        try {
            var shown = false
            openDb().transaction(function(tx) {
                tx.executeSql("CREATE TABLE IF NOT EXISTS onboarding(key TEXT UNIQUE, value TEXT)")
                var rs = tx.executeSql("SELECT value FROM onboarding WHERE key = ?", ["guide_shown"])
                shown = rs.rows.length > 0 && rs.rows.item(0).value === "1"
            })
            return shown
        } catch (e) {
            console.warn("[OnboardingGuide] read guide_shown failed:", e)
            return false
        }
    }

    function storeShown() {
        try {
            openDb().transaction(function(tx) {
                tx.executeSql("CREATE TABLE IF NOT EXISTS onboarding(key TEXT UNIQUE, value TEXT)")
                tx.executeSql("INSERT OR REPLACE INTO onboarding(key, value) VALUES(?, ?)", ["guide_shown", "1"])
            })
        } catch (e) {
            console.warn("[OnboardingGuide] write guide_shown failed:", e)
        }
    }

    function show() {
        if (totalSteps === 0)
            return
        currentStep = 0
        _neverShowAgain = false
        visible = true
        if (flickable)
            flickable.interactive = false
        positionTimer.restart()
    }

    function showIfNeeded() {
        if (totalSteps === 0 || storedShown())
            return
        show()
    }

    function previous() {
        if (currentStep > 0)
            currentStep--
    }

    function advance() {
        if (!_neverShowAgain && !isLastStep) {
            currentStep++
            return
        }
        if (_neverShowAgain)
            storeShown()
        visible = false
    }

    function clamp(v, lo, hi) {
        return Math.max(lo, Math.min(v, hi))
    }

    function inside(item, ancestor) {
        for (var p = item; p; p = p.parent) {
            if (p === ancestor)
                return true
        }
        return false
    }

    function position() {
        if (!visible || totalSteps === 0)
            return
        var step = steps[currentStep]
        var target = step ? step.targetItem : null
        var bh = bubble.height > 0 ? bubble.height : 160
        if (!target) {
            hasHole = false
            bubbleX = (width - bubbleWidth) / 2
            bubbleY = (height - 200) / 2
            arrowOnTop = false
            arrowX = bubbleWidth / 2
            return
        }
        placeBelow = currentStep < 2
        arrowOnTop = placeBelow

        if (flickable && inside(target, flickable.contentItem)) {
            var inContent = target.mapToItem(flickable.contentItem, 0, 0).y
            var wanted = placeBelow ? scrollMargin : bh + targetGap + scrollMargin
            wanted = Math.min(wanted, Math.max(scrollMargin,
                                                flickable.height - Math.min(target.height, flickable.height) - scrollMargin))
            var y = clamp(inContent - wanted, 0, Math.max(0, flickable.contentHeight - flickable.height))
            if (Math.abs(y - flickable.contentY) > 1)
                flickable.contentY = y
        }

        var r = target.mapToItem(root, 0, 0, target.width, target.height)
        var cx = r.x + r.width / 2
        bubbleX = clamp(cx - bubbleWidth / 2, edgeMargin, width - bubbleWidth - edgeMargin)
        var top = placeBelow ? r.y + r.height + targetGap : r.y - targetGap - bh
        bubbleY = clamp(top, edgeMargin, height - bh - edgeMargin)
        arrowX = clamp(cx - bubbleX, 16, bubbleWidth - 16)

        var x1 = Math.round(clamp(r.x, 0, width))
        var y1 = Math.round(clamp(r.y, 0, height))
        var x2 = Math.round(clamp(r.x + r.width, 0, width))
        var y2 = Math.round(clamp(r.y + r.height, 0, height))
        holeRect = Qt.rect(x1, y1, x2 - x1, y2 - y1)
        hasHole = true
    }

    onCurrentStepChanged: {
        _neverShowAgain = false
        if (visible)
            positionTimer.restart()
    }
    onVisibleChanged: {
        if (!visible && flickable)
            flickable.interactive = true
    }
    onHoleRectChanged: dim.requestPaint()
    onHasHoleChanged: dim.requestPaint()
    onWidthChanged: dim.requestPaint()
    onHeightChanged: dim.requestPaint()

    Timer {
        id: positionTimer
        interval: 80
        onTriggered: root.position()
    }

    // Takes every press, hover and wheel so nothing beneath can be used.
    MouseArea {
        objectName: "guideBlocker"
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: function(wheel) { wheel.accepted = true }
    }

    Canvas {
        id: dim
        anchors.fill: parent
        onPaint: {
            var ctx = getContext("2d")
            ctx.reset()
            ctx.fillStyle = Theme.Colors.guideScrim
            ctx.beginPath()
            ctx.rect(0, 0, width, height)
            if (root.hasHole && root.holeRect.width > 0 && root.holeRect.height > 0) {
                var h = root.holeRect
                var rad = Math.min(8, h.width / 2, h.height / 2)
                ctx.moveTo(h.x + rad, h.y)
                ctx.lineTo(h.x + h.width - rad, h.y)
                ctx.arcTo(h.x + h.width, h.y, h.x + h.width, h.y + rad, rad)
                ctx.lineTo(h.x + h.width, h.y + h.height - rad)
                ctx.arcTo(h.x + h.width, h.y + h.height, h.x + h.width - rad, h.y + h.height, rad)
                ctx.lineTo(h.x + rad, h.y + h.height)
                ctx.arcTo(h.x, h.y + h.height, h.x, h.y + h.height - rad, rad)
                ctx.lineTo(h.x, h.y + rad)
                ctx.arcTo(h.x, h.y, h.x + rad, h.y, rad)
                ctx.closePath()
            }
            ctx.fillRule = Qt.OddEvenFill
            ctx.fill()
        }
    }

    Rectangle {
        id: bubble
        objectName: "guideBubble"
        x: root.bubbleX
        y: root.bubbleY
        width: root.bubbleWidth
        height: content.implicitHeight + 32
        radius: 12
        color: Theme.Colors.hintBackground
        border.width: 1
        border.color: Theme.Colors.hintHighlight
        onHeightChanged: if (root.visible) root.position()

        Behavior on x { NumberAnimation { duration: 200; easing.type: Easing.OutCubic } }
        Behavior on y { NumberAnimation { duration: 200; easing.type: Easing.OutCubic } }

        // The arrow: a turned square clipped to its outer half.
        Item {
            width: 16
            height: 9
            x: root.arrowX - width / 2
            y: root.arrowOnTop ? -height : parent.height
            clip: true
            Rectangle {
                width: 13
                height: 13
                rotation: 45
                color: bubble.color
                anchors.horizontalCenter: parent.horizontalCenter
                y: root.arrowOnTop ? parent.height - height / 2 : -height / 2
            }
        }

        Column {
            id: content
            x: 16
            y: 16
            width: parent.width - 32
            spacing: 10

            Item {
                width: parent.width
                height: Math.max(title.implicitHeight, counter.implicitHeight)
                Text {
                    id: title
                    objectName: "guideTitle"
                    width: parent.width - counter.width - 8
                    text: root.totalSteps > 0 && root.steps[root.currentStep] ? root.steps[root.currentStep].title : ""
                    font.pixelSize: Theme.Typography.caption
                    font.family: Theme.Typography.fontFamily
                    font.weight: Font.Medium
                    color: Theme.Colors.textInverse
                    wrapMode: Text.Wrap
                }
                Text {
                    id: counter
                    objectName: "guideCounter"
                    anchors.right: parent.right
                    text: (root.currentStep + 1) + "/" + root.totalSteps
                    font.pixelSize: Theme.Typography.hint
                    font.family: Theme.Typography.fontFamily
                    font.weight: Font.Medium
                    font.letterSpacing: 0.3
                    color: Theme.Colors.guideCounter
                }
            }

            Rectangle {
                width: parent.width
                height: 1
                color: Theme.Colors.guideDivider
            }

            Text {
                width: parent.width
                text: root.totalSteps > 0 && root.steps[root.currentStep] ? root.steps[root.currentStep].desc : ""
                font.pixelSize: Theme.Typography.hint
                font.family: Theme.Typography.fontFamily
                font.letterSpacing: -0.2
                lineHeight: 1.55
                color: Theme.Colors.guideDescription
                wrapMode: Text.Wrap
            }

            Item {
                width: parent.width
                height: 28

                Row {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 6
                    Rectangle {
                        objectName: "neverShowBox"
                        anchors.verticalCenter: parent.verticalCenter
                        width: 14
                        height: 14
                        radius: 3
                        color: !root._neverShowAgain ? "transparent"
                               : boxArea.pressed ? Theme.Colors.guideCheckPressed : boxArea.containsMouse ? Theme.Colors.guideCheckHover : Theme.Colors.guideCheck
                        border.width: root._neverShowAgain ? 0 : 1
                        border.color: boxArea.containsMouse ? Theme.Colors.guideCheckBorderHover : Theme.Colors.guideCheckBorder
                        Text {
                            anchors.centerIn: parent
                            visible: root._neverShowAgain
                            text: "✓"
                            font.pixelSize: Theme.Typography.checkMark
                            font.family: Theme.Typography.defaultFamily
                            color: Theme.Colors.textInverse
                        }
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: qsTr("Don't show again")
                        font.pixelSize: Theme.Typography.hint
                        font.family: Theme.Typography.fontFamily
                        color: boxArea.containsMouse ? Theme.Colors.guideCheckLabelHover : Theme.Colors.guideCheckLabel
                    }
                }
                MouseArea {
                    id: boxArea
                    objectName: "neverShowToggle"
                    width: parent.width / 2
                    height: parent.height
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: root._neverShowAgain = !root._neverShowAgain
                }

                Row {
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8

                    Rectangle {
                        objectName: "guidePrevious"
                        visible: root.currentStep > 0
                        width: prevText.implicitWidth + 24
                        height: 26
                        radius: 6
                        color: "transparent"
                        border.width: 1
                        border.color: prevArea.containsMouse ? Theme.Colors.guideOutlineHover : Theme.Colors.guideOutline
                        Text {
                            id: prevText
                            anchors.centerIn: parent
                            text: qsTr("Previous")
                            font.pixelSize: Theme.Typography.hint
                            font.family: Theme.Typography.fontFamily
                            color: Theme.Colors.textInverse
                        }
                        MouseArea {
                            id: prevArea
                            anchors.fill: parent
                            hoverEnabled: true
                            cursorShape: Qt.PointingHandCursor
                            onClicked: root.previous()
                        }
                    }

                    Rectangle {
                        objectName: "guideNext"
                        width: nextText.implicitWidth + 24
                        height: 26
                        radius: 6
                        color: nextArea.pressed ? Theme.Colors.guideButtonPressed : nextArea.containsMouse ? Theme.Colors.guideButtonHover : Theme.Colors.guideButton
                        Text {
                            id: nextText
                            anchors.centerIn: parent
                            text: root.primaryText
                            font.pixelSize: Theme.Typography.hint
                            font.family: Theme.Typography.fontFamily
                            font.weight: Font.Medium
                            color: Theme.Colors.guideButtonText
                        }
                        MouseArea {
                            id: nextArea
                            anchors.fill: parent
                            hoverEnabled: true
                            cursorShape: Qt.PointingHandCursor
                            onClicked: root.advance()
                        }
                    }
                }
            }
        }
    }
}
