import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Cindrel.Theme 1.0 as Theme
import Cindrel.Components 1.0

// Details of one application-whitelist request: who asks for which program
// (or command line) in which instance, and the files with their hashes. A
// decision is taken on the anchor entry: the first main program, else the
// first entry.
RequestDetailDialog {
    id: root

    property string applyCode: ""
    property string status: ""
    property string creator: ""
    property string instanceName: ""
    property string appliedTime: ""
    property var expireAt
    property string commandLine: ""
    property string matchMode: ""
    property string appName: ""
    property var processes: []
    // The anchor entry's file code and hash, sent with a decision.
    property string fileCode: ""
    property string fileHash: ""
    // Bound by the page: the domain is not read-only and no request
    // decision is in flight.
    property bool showActionButtons: false

    readonly property var processList: entriesOf(processes)
    property int copiedRow: -1

    function entriesOf(value) {
        var list = value ? value : []
        var out = []
        for (var i = 0; i < (list.length || 0); ++i)
            out.push(list[i] || {})
        return out
    }

    function pickAnchor() {
        var list = entriesOf(processes)
        var anchor = null
        for (var i = 0; i < list.length && anchor === null; ++i) {
            if (list[i].isMaster)
                anchor = list[i]
        }
        if (anchor === null && list.length > 0)
            anchor = list[0]
        fileCode = anchor && anchor.fileCode ? String(anchor.fileCode) : ""
        fileHash = anchor && anchor.fileHash ? String(anchor.fileHash) : ""
        if (anchor && !anchor.isCmdline && anchor.fileName)
            appName = String(anchor.fileName)
    }

    function entryName(entry) {
        if (entry.isCmdline)
            return qsTr("Command line") + ": " + (entry.cmdline || "")
        if (entry.isMaster)
            return qsTr("Main program") + ": " + (entry.fileName ? entry.fileName : "-")
        return entry.fileName ? String(entry.fileName) : (appName !== "" ? appName : "-")
    }

    function copyHash(row, hash) {
        clipboardHelper.text = hash
        clipboardHelper.selectAll()
        clipboardHelper.copy()
        clipboardHelper.deselect()
        copiedRow = row
        copiedTimer.restart()
    }

    onProcessesChanged: pickAnchor()
    onAboutToShow: {
        copiedRow = -1
        pickAnchor()
    }

    objectName: "whitelistDetailDialog"
    title: status === Theme.Colors.statusPendingReview ? qsTr("App Whitelist Application")
                                                       : qsTr("App Whitelist Details")
    decisionShown: showActionButtons && status === Theme.Colors.statusPendingReview

    TextEdit {
        id: clipboardHelper
        visible: false
    }
    Timer {
        id: copiedTimer
        interval: 1500
        onTriggered: root.copiedRow = -1
    }

    GridLayout {
        Layout.fillWidth: true
        columns: 2
        columnSpacing: 24
        rowSpacing: 16

        DetailField { objectName: "applyNoField"; caption: qsTr("Application No."); value: root.applyCode }
        DetailField { objectName: "statusField"; caption: qsTr("Status"); isStatus: true; status: root.status }
        DetailField { objectName: "applicantField"; caption: qsTr("Applicant"); value: root.creator }
        DetailField {
            objectName: "instanceNameField"
            caption: qsTr("Security Domain Instance Name")
            value: root.instanceName
        }
        DetailField { objectName: "appliedTimeField"; caption: qsTr("Application Time"); value: root.appliedTime }
        DetailField {
            objectName: "appNameField"
            caption: qsTr("Application Name")
            value: root.appName
            elide: Text.ElideRight
        }
    }

    ColumnLayout {
        objectName: "commandLineSection"
        visible: root.commandLine !== ""
        Layout.fillWidth: true
        spacing: 8

        Text {
            Layout.fillWidth: true
            text: qsTr("Authorized command line")
            font.pixelSize: Theme.Typography.caption
            font.family: Theme.Typography.fontFamily
            color: Theme.Colors.textCaption
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: commandText.implicitHeight + 20
            radius: 6
            color: Theme.Colors.backgroundGray
            border.width: 1
            border.color: Theme.Colors.borderSeparator
            TextEdit {
                id: commandText
                objectName: "commandLineText"
                x: 10
                y: 10
                width: parent.width - 20
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                text: root.commandLine
                font.family: Theme.Typography.family("monospace")
                font.pixelSize: Theme.Typography.caption
                color: Theme.Colors.textHeading
                selectionColor: Theme.Colors.accent
                selectedTextColor: color
            }
        }
        Text {
            objectName: "matchModeText"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: root.matchMode === "prefix"
                  ? qsTr("Prefix match: the process may append further arguments.")
                  : qsTr("Exact match: the command line must match argument for argument.")
            font.pixelSize: Theme.Typography.caption
            font.family: Theme.Typography.fontFamily
            color: Theme.Colors.textLabel
        }
        Text {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: qsTr("Arguments that name a file are pinned by content hash, so replacing that file revokes the grant. A process whose environment carries LD_PRELOAD, PYTHONPATH or similar injection variables is never exempted, whatever the command line.")
            font.pixelSize: Theme.Typography.small
            font.family: Theme.Typography.fontFamily
            color: Theme.Colors.textCaption
        }
    }

    DetailField {
        objectName: "expiryField"
        caption: qsTr("Authorized Until")
        value: String(Theme.Utils.formatExpiry(root.expireAt))
    }

    Text {
        Layout.fillWidth: true
        text: qsTr("Application Files")
        font.pixelSize: Theme.Typography.body
        font.family: Theme.Typography.fontFamily
        font.weight: Font.Medium
        color: Theme.Colors.textLabel
    }

    // Header, then rows 36 high; beyond five rows the table scrolls.
    Rectangle {
        id: fileTable
        objectName: "fileTable"
        readonly property int copyColumnWidth: 40
        readonly property real nameWidth: (width - copyColumnWidth) * 0.45
        readonly property real hashWidth: width - copyColumnWidth - nameWidth

        Layout.fillWidth: true
        Layout.preferredHeight: 36 + 36 * Math.min(5, Math.max(1, root.processList.length)) + 2
        radius: 6
        border.width: 1
        border.color: Theme.Colors.borderSeparator
        clip: true

        Rectangle {
            x: 1
            y: 1
            width: parent.width - 2
            height: 35
            radius: 6
            color: Theme.Colors.backgroundGray
            Row {
                Repeater {
                    model: [qsTr("File Name"), qsTr("Hash Value")]
                    Text {
                        width: index === 0 ? fileTable.nameWidth : fileTable.hashWidth
                        height: 35
                        leftPadding: 12
                        verticalAlignment: Text.AlignVCenter
                        text: modelData
                        elide: Text.ElideRight
                        font.pixelSize: Theme.Typography.caption
                        font.family: Theme.Typography.fontFamily
                        font.weight: Font.Medium
                        color: Theme.Colors.textLabel
                    }
                }
            }
        }

        Text {
            objectName: "noFilesText"
            visible: root.processList.length === 0
            y: 36
            width: parent.width
            height: 36
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            text: qsTr("No data")
            font.pixelSize: Theme.Typography.caption
            font.family: Theme.Typography.fontFamily
            color: Theme.Colors.textCounter
        }

        ListView {
            id: fileRows
            objectName: "fileRows"
            y: 36
            width: parent.width
            height: parent.height - 37
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: root.processList
            ScrollBar.vertical: ScrollBar {}

            delegate: Item {
                id: fileRow
                readonly property string hash: modelData.fileHash ? String(modelData.fileHash) : ""
                objectName: "fileRow_" + index
                width: fileRows.width
                height: 36

                Rectangle {
                    width: parent.width
                    height: 1
                    color: Theme.Colors.borderSeparator
                }
                Row {
                    CenteredTooltipText {
                        objectName: "fileName"
                        width: fileTable.nameWidth
                        height: 36
                        leftMargin: 12
                        rightMargin: 0
                        value: root.entryName(modelData)
                        textPixelSize: Theme.Typography.caption
                    }
                    Item {
                        width: fileTable.hashWidth
                        height: 36
                        Text {
                            id: hashText
                            objectName: "fileHash"
                            x: 12
                            width: parent.width - 12
                            anchors.verticalCenter: parent.verticalCenter
                            text: fileRow.hash !== "" ? fileRow.hash : "-"
                            elide: Text.ElideMiddle
                            font.pixelSize: Theme.Typography.caption
                            font.family: Theme.Typography.fontFamily
                            color: Theme.Colors.textHeading
                        }
                        MouseArea {
                            id: hashHover
                            anchors.fill: hashText
                            hoverEnabled: true
                            acceptedButtons: Qt.NoButton
                            onContainsMouseChanged: hashBubble.follow(containsMouse ? fileRow.hash : "", hashHover)
                            onPositionChanged: function(mouse) { hashBubble.follow(fileRow.hash, hashHover, mouse.x, mouse.y) }
                        }
                    }
                    Item {
                        width: fileTable.copyColumnWidth
                        height: 36
                        Image {
                            objectName: "copyHash"
                            visible: fileRow.hash !== ""
                            anchors.centerIn: parent
                            width: 16
                            height: 16
                            sourceSize: Qt.size(16, 16)
                            source: root.copiedRow === index ? "qrc:/icons/icon-check-success.svg"
                                                             : "qrc:/icons/icon-copy.svg"
                            MouseArea {
                                anchors.fill: parent
                                anchors.margins: -6
                                cursorShape: Qt.PointingHandCursor
                                onClicked: root.copyHash(index, fileRow.hash)
                            }
                        }
                    }
                }
            }
        }
    }

    // The whole hash of the row under the pointer, above the pointer and
    // kept inside the dialog.
    Item {
        Layout.preferredHeight: 0
        Layout.fillWidth: true
        z: 10

        Rectangle {
            id: hashBubble
            objectName: "hashBubble"
            property string hash: ""
            property point anchorPoint: Qt.point(0, 0)

            function follow(text, area, mx, my) {
                hash = text
                if (text === "")
                    return
                var px = mx === undefined ? area.width / 2 : mx
                var py = my === undefined ? 0 : my
                anchorPoint = area.mapToItem(parent, px, py)
            }

            visible: hash !== ""
            width: Math.min(bubbleText.implicitWidth, root.availableWidth)
            height: bubbleText.implicitHeight
            x: Math.max(0, Math.min(anchorPoint.x - width / 2, root.availableWidth - width))
            y: anchorPoint.y - height - 10
            radius: 4
            color: Theme.Colors.tooltipBackground

            Text {
                id: bubbleText
                width: Math.min(implicitWidth, root.availableWidth)
                topPadding: 8
                bottomPadding: 8
                leftPadding: 9
                rightPadding: 9
                text: hashBubble.hash
                wrapMode: Text.WrapAnywhere
                color: Theme.Colors.textInverse
                font.pixelSize: Theme.Typography.caption
                font.family: Theme.Typography.fontFamily
            }
        }
    }
}
