import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Cindrel.Theme 1.0 as Theme
import Cindrel.Components 1.0

// Sends one sealed file to a recipient's command-line client: shows the
// pickup code and the command to type, then follows the transfer. Closing
// the dialog cancels a transfer it started.
BaseDialog {
    id: root

    property string filePath: ""
    readonly property string fileName: {
        if (filePath === "")
            return ""
        var text = filePath.replace(/\\/g, "/")
        return text.substring(text.lastIndexOf("/") + 1)
    }
    property string roomCode: ""
    // The bridge's failure text as it was handed over; shown as the language
    // of the moment tells it, since the dialog stays open while the user
    // changes the language (the page's sidebar stays usable).
    property string failureMessage: ""
    readonly property string errorText: {
        void LanguageManager.currentLanguage  // read again after a switch
        return LanguageManager.inCurrentLanguage(failureMessage, "FileTransferBridge")
    }
    property bool active: false
    property bool done: false
    property real processedBytes: 0
    property real totalBytes: 0
    property real speedBps: 0
    property real lastProcessed: -1
    property real lastTimestamp: 0

    readonly property int progressPercent: totalBytes > 0 ? Math.round(processedBytes / totalBytes * 100) : 0
    readonly property string badgeState: errorText !== "" ? "interrupted"
                                       : done ? "succeeded"
                                       : processedBytes > 0 ? "transferring" : "awaiting"
    readonly property bool rateKnown: badgeState === "transferring" && speedBps > 0
    readonly property string remainingText: done ? "00:00" : rateKnown ? formatDuration(Math.round((totalBytes - processedBytes) / speedBps)) : "--"
    readonly property string speedText: rateKnown ? (speedBps / 1048576).toFixed(1) + " MB/s" : "--"
    readonly property string commandText: "qv transfer recv " + roomCode

    dialogWidth: 520
    title: qsTr("File Transfer")
    closePolicy: active ? Popup.NoAutoClose : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)

    function formatDuration(seconds) {
        var s = Math.max(0, seconds)
        var m = Math.floor(s / 60)
        return Theme.Utils.pad2(m) + ":" + Theme.Utils.pad2(s % 60)
    }

    function copyText(text) {
        clipboardHelper.text = text
        clipboardHelper.selectAll()
        clipboardHelper.copy()
        clipboardHelper.deselect()
    }

    // Progress with the smoothed speed: 70 % of the old rate, 30 % of the new.
    function applyProgress(processed, total, now) {
        if (lastTimestamp > 0 && processed > lastProcessed) {
            var elapsed = (now - lastTimestamp) / 1000
            if (elapsed > 0) {
                var instant = (processed - lastProcessed) / elapsed
                speedBps = speedBps === 0 ? instant : speedBps * 0.7 + instant * 0.3
            }
        }
        lastProcessed = processed
        lastTimestamp = now
        processedBytes = processed
        totalBytes = total
    }

    onAboutToShow: {
        roomCode = ""
        failureMessage = ""
        processedBytes = 0
        totalBytes = 0
        speedBps = 0
        lastProcessed = -1
        lastTimestamp = 0
        done = false
        active = true
        FileTransferBridge.sendFile(filePath)
    }

    onClosed: {
        if (active)
            FileTransferBridge.cancel()
        active = false
    }

    Connections {
        target: FileTransferBridge
        function onRoomCodeReady(code) { root.roomCode = code }
        function onTransferProgress(processed, total) { root.applyProgress(Number(processed), Number(total), Date.now()) }
        function onTransferSucceeded(path, total) {
            root.active = false
            root.done = true
            root.processedBytes = Number(total)
            root.totalBytes = Number(total)
        }
        function onTransferFailed(message) {
            root.active = false
            root.done = false
            root.failureMessage = message
        }
    }

    TextEdit {
        id: clipboardHelper
        visible: false
    }

    RowLayout {
        spacing: 10
        Text {
            text: qsTr("Pickup Code (valid for 1 hour)")
            font.pixelSize: Theme.Typography.body
            font.family: Theme.Typography.fontFamily
            font.weight: Font.Medium
            color: Theme.Colors.textLabel
        }
        Rectangle {
            readonly property var style: root.badgeState === "interrupted" ? Theme.Colors.redStyle
                                       : root.badgeState === "succeeded" ? Theme.Colors.greenStyle
                                       : root.badgeState === "transferring" ? Theme.Colors.blueStyle : Theme.Colors.amberStyle
            height: 22
            width: badgeRow.implicitWidth + 16
            radius: 11
            color: style.bg
            border.color: style.border
            Row {
                id: badgeRow
                anchors.centerIn: parent
                spacing: 5
                Rectangle {
                    visible: root.badgeState !== "interrupted"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 6
                    height: 6
                    radius: 3
                    color: parent.parent.style.dot
                }
                Text {
                    objectName: "badgeText"
                    text: root.badgeState === "interrupted" ? "X " + qsTr("Transfer Interrupted")
                        : root.badgeState === "succeeded" ? qsTr("Transfer Complete")
                        : root.badgeState === "transferring" ? qsTr("Transferring") : qsTr("Awaiting Receipt")
                    font.pixelSize: Theme.Typography.small
                    font.family: Theme.Typography.fontFamily
                    color: parent.parent.style.text
                }
            }
        }
    }

    RowLayout {
        Layout.topMargin: 12
        spacing: 10
        Repeater {
            objectName: "codeBoxes"
            model: 6
            Item {
                width: 40
                height: 44
                Text {
                    anchors.centerIn: parent
                    text: root.roomCode.charAt(index)
                    font.pixelSize: Theme.Typography.h1
                    font.weight: Font.DemiBold
                    font.family: Theme.Typography.fontFamily
                    color: Theme.Colors.textHeading
                }
                Rectangle {
                    anchors.bottom: parent.bottom
                    width: parent.width
                    height: 2
                    color: Theme.Colors.borderField
                }
            }
        }
        Image {
            objectName: "copyCode"
            source: "qrc:/icons/icon-copy.svg"
            sourceSize: Qt.size(18, 18)
            width: 18
            height: 18
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: root.copyText(root.roomCode)
            }
        }
    }

    Text {
        Layout.fillWidth: true
        Layout.topMargin: 14
        wrapMode: Text.Wrap
        textFormat: Text.StyledText
        text: qsTr("The recipient needs to run the following command in the %1 to complete the file transfer.")
              .arg("<b><u>" + qsTr("Security Domain Instance") + "</u></b>")
        font.pixelSize: Theme.Typography.body
        font.family: Theme.Typography.fontFamily
        color: Theme.Colors.textLabel
    }

    Rectangle {
        Layout.fillWidth: true
        Layout.topMargin: 8
        height: 40
        radius: 8
        color: Theme.Colors.codeBackground
        Row {
            anchors.left: parent.left
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 14
            Text { text: "1"; color: Theme.Colors.codeLineNumber; font.family: Theme.Typography.family("monospace"); font.pixelSize: Theme.Typography.code }
            Row {
                Text { text: "qv "; color: Theme.Colors.codeProgram; font.family: Theme.Typography.family("monospace"); font.pixelSize: Theme.Typography.code }
                Text { text: "transfer "; color: Theme.Colors.codeSubcommand; font.family: Theme.Typography.family("monospace"); font.pixelSize: Theme.Typography.code }
                Text { text: "recv " + root.roomCode; textFormat: Text.PlainText; color: Theme.Colors.codeArguments; font.family: Theme.Typography.family("monospace"); font.pixelSize: Theme.Typography.code }
            }
        }
        Image {
            objectName: "copyCommand"
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            source: "qrc:/icons/icon-copy-white.svg"
            sourceSize: Qt.size(16, 16)
            width: 16
            height: 16
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: root.copyText(root.commandText)
            }
        }
    }

    Rectangle {
        objectName: "fileCard"
        Layout.fillWidth: true
        Layout.topMargin: 14
        height: 96
        radius: 8
        border.color: Theme.Colors.borderSeparator
        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 12
            anchors.rightMargin: root.badgeState === "transferring" ? 40 : 12
            spacing: 6
            Item {
                Layout.fillWidth: true
                height: 20
                Text {
                    anchors.left: parent.left
                    anchors.right: sizeText.left
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.fileName
                    textFormat: Text.PlainText
                    elide: Text.ElideMiddle
                    font.pixelSize: Theme.Typography.body
                    font.family: Theme.Typography.fontFamily
                    color: Theme.Colors.textHeading
                }
                Text {
                    id: sizeText
                    objectName: "sizeText"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: (root.processedBytes > 0 ? Theme.Utils.formatSize(root.processedBytes) : "--") + " / "
                          + (root.totalBytes > 0 ? Theme.Utils.formatSize(root.totalBytes) : "--")
                    font.pixelSize: Theme.Typography.small
                    font.family: Theme.Typography.fontFamily
                    color: Theme.Colors.textCaption
                }
            }
            Rectangle {
                Layout.fillWidth: true
                height: 16
                radius: 8
                color: Theme.Colors.backgroundGray
                Rectangle {
                    width: parent.width * root.progressPercent / 100
                    height: parent.height
                    radius: 8
                    color: Theme.Colors.primary
                }
                Text {
                    objectName: "percentText"
                    anchors.centerIn: parent
                    text: root.progressPercent + "%"
                    font.pixelSize: Theme.Typography.hint
                    font.family: Theme.Typography.defaultFamily
                    color: root.progressPercent >= 50 ? Theme.Colors.textInverse : Theme.Colors.textLabel
                }
            }
            RowLayout {
                Layout.fillWidth: true
                Text {
                    objectName: "remainingText"
                    Layout.fillWidth: true
                    text: qsTr("Remaining %1").arg(root.remainingText)
                    font.pixelSize: Theme.Typography.small
                    font.family: Theme.Typography.fontFamily
                    color: Theme.Colors.textCaption
                }
                Text {
                    objectName: "speedText"
                    text: qsTr("Download Speed %1").arg(root.speedText)
                    font.pixelSize: Theme.Typography.small
                    font.family: Theme.Typography.fontFamily
                    color: Theme.Colors.textCaption
                }
            }
        }
        Image {
            objectName: "cancelTransfer"
            visible: root.badgeState === "transferring"
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            source: "qrc:/icons/icon-transfer-cancel.svg"
            sourceSize: Qt.size(18, 18)
            width: 18
            height: 18
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: FileTransferBridge.cancel()
            }
        }
    }

    Text {
        objectName: "errorLine"
        Layout.fillWidth: true
        Layout.topMargin: 8
        visible: root.errorText !== ""
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: root.errorText
        font.pixelSize: Theme.Typography.body
        font.family: Theme.Typography.fontFamily
        color: Theme.Colors.textError
    }
}
