import QtQuick 2.15
import QtTest 1.15
import Cindrel.Dialogs 1.0

Item {
    id: scene
    width: 1000
    height: 800

    Component {
        id: dialogComponent
        SendToCliDialog { parent: scene; filePath: "C:\\out\\ledger.xlsx.sealed" }
    }

    TestCase {
        name: "SendToCliDialog"
        when: windowShown

        function init() {
            FileTransferBridge.clearCalls()
        }

        function cleanup() {
            LanguageManager.switchLanguage("en")
        }

        function openDialog() {
            var d = createTemporaryObject(dialogComponent, scene)
            d.open()
            tryVerify(function() { return d.opened }, TestSupport.waitBound)
            return d
        }

        function badge(d) {
            return findChild(d.contentItem, "badgeText").text
        }

        function test_statesAndCancelOnClose() {
            var d = openDialog()
            compare(FileTransferBridge.calls("sendFile"), [["C:\\out\\ledger.xlsx.sealed"]])
            compare(d.fileName, "ledger.xlsx.sealed")
            verify(d.active)
            compare(badge(d), "Awaiting Receipt")
            FileTransferBridge.roomCodeReady("AB12CD34")
            compare(d.commandText, "qv transfer recv AB12CD34", "the whole code in the command")
            keyClick(Qt.Key_Escape)
            verify(d.visible, "Escape does not close a running transfer")

            d.applyProgress(1048576, 4194304, 10000)
            compare(badge(d), "Transferring")
            verify(findChild(d.contentItem, "cancelTransfer").visible)
            mouseClick(findChild(d.contentItem, "dialogCloseMark"))
            tryVerify(function() { return !d.visible }, TestSupport.waitBound)
            compare(FileTransferBridge.callCount("cancel"), 1, "closing cancels")
            verify(!d.active)
            FileTransferBridge.transferFailed("Transfer cancelled")
            compare(badge(d), "X Transfer Interrupted")

            d.open()
            tryVerify(function() { return d.opened }, TestSupport.waitBound)
            compare(d.errorText, "", "the next opening clears the old failure")
            compare(d.roomCode, "")
            compare(FileTransferBridge.callCount("sendFile"), 2)
            FileTransferBridge.transferSucceeded("C:\\out\\ledger.xlsx.sealed", 5000)
            compare(badge(d), "Transfer Complete")
            compare(findChild(d.contentItem, "percentText").text, "100%")
            compare(d.remainingText, "00:00")
            compare(d.speedText, "--")
            mouseClick(findChild(d.contentItem, "dialogCloseMark"))
            tryVerify(function() { return !d.visible }, TestSupport.waitBound)
            compare(FileTransferBridge.callCount("cancel"), 1, "an ended transfer is not cancelled")
        }

        function test_refusalDuringOpening() {
            var d = createTemporaryObject(dialogComponent, scene)
            d.open()
            FileTransferBridge.transferFailed("A file transfer is already in progress.")
            compare(badge(d), "X Transfer Interrupted")
            verify(findChild(d.contentItem, "errorLine").visible)
            verify(!d.active)
            keyClick(Qt.Key_Escape)
            tryVerify(function() { return !d.visible }, TestSupport.waitBound)
            compare(FileTransferBridge.callCount("cancel"), 0)
        }

        function test_speedSmoothingAndTimeLeft() {
            var d = openDialog()
            d.applyProgress(1048576, 104857600, 100000)
            compare(d.speedBps, 0, "the first report sets no speed")
            compare(d.speedText, "--")
            d.applyProgress(2097152, 104857600, 100500)
            compare(d.speedBps, 2097152)
            compare(d.speedText, "2.0 MB/s")
            d.applyProgress(2097152, 104857600, 101000)
            compare(d.speedBps, 2097152, "no growth, no change")
            d.applyProgress(3145728, 104857600, 102000)
            compare(d.speedBps, 2097152 * 0.7 + 1048576 * 0.3)
            compare(findChild(d.contentItem, "percentText").text, "3%")
            compare(d.formatDuration(3725), "62:05")
            compare(d.formatDuration(59), "00:59")
            d.speedBps = 1000
            d.processedBytes = 41000
            d.totalBytes = 100000
            compare(d.remainingText, "00:59")
            d.close()
        }

        // The dialog stays open while the user changes the language (the
        // page's sidebar stays usable): a refusal the bridge handed over in
        // the language of that moment reads in the new one, the file's name
        // kept, both ways. A text of the transfer library itself, which has
        // no translation, stays as it is.
        function test_failureFollowsALanguageSwitch() {
            var path = "C:\\out\\ledger.xlsx.sealed"
            var texts = [
                { language: "en", refusal: "File not found: " + path, library: "connection lost" },
                { language: "zh_cn", refusal: "文件不存在：" + path, library: "connection lost" },
            ]
            for (var from = 0; from < 2; ++from) {
                LanguageManager.switchLanguage(texts[from].language)
                var d = createTemporaryObject(dialogComponent, scene)
                d.open()
                FileTransferBridge.transferFailed(qsTranslate("FileTransferBridge", "File not found: %1").arg(path))
                compare(d.errorText, texts[from].refusal, "shown in " + texts[from].language)
                LanguageManager.switchLanguage(texts[1 - from].language)
                compare(d.errorText, texts[1 - from].refusal, "after the switch to " + texts[1 - from].language)
                compare(findChild(d.contentItem, "errorLine").text, d.errorText, "the line shown")
                FileTransferBridge.transferFailed("connection lost")
                LanguageManager.switchLanguage(texts[from].language)
                compare(d.errorText, "connection lost")
                d.close()
            }
        }

        function test_chineseTexts() {
            var d = openDialog()
            LanguageManager.switchLanguage("zh_cn")
            compare(d.title, "文件传输")
            compare(badge(d), "等待接收")
            d.close()
        }
    }
}
