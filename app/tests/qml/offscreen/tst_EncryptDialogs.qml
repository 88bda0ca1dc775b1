import QtQuick 2.15
import QtTest 1.15
import Cindrel.Dialogs 1.0
import "../../../qml/Cindrel/Dialogs/FileUtils.js" as FileUtils

Item {
    id: scene
    width: 1100
    height: 800

    Component {
        id: dialogComponent
        EncryptFileDialog { parent: scene; domainPubKey: "04abcdef" }
    }
    Component {
        id: hintComponent
        UserEncryptHintDialog { parent: scene }
    }

    TestCase {
        name: "EncryptDialogs"
        when: windowShown

        function init() {
            CdrcBridge.clearCalls()
            CdrcBridge.encryptRefusal = undefined
            CdrcBridge.targetNamesTaken = false
            AppConfig.values = { helpDocsUrl: "https://127.0.0.1/help", transferSignalUrl: "ws://127.0.0.1:7000" }
            TestSupport.clearOpenedUrls()
        }

        function cleanup() {
            LanguageManager.switchLanguage("en")
        }

        function openDialog(props) {
            var d = createTemporaryObject(dialogComponent, scene, props || {})
            d.open()
            tryVerify(function() { return d.opened }, TestSupport.waitBound)
            return d
        }

        function encryptCall(i) {
            return CdrcBridge.calls("encryptFile")[i]
        }

        function test_fileUtils_data() {
            return [
                { tag: "name unix", fn: "getFileName", arg: "/a/b/c.txt", out: "c.txt" },
                { tag: "name windows", fn: "getFileName", arg: "C:\\d\\e.pdf", out: "e.pdf" },
                { tag: "name empty", fn: "getFileName", arg: "", out: "" },
                { tag: "dir unix", fn: "getFileDir", arg: "/a/b/c.txt", out: "/a/b" },
                { tag: "dir windows", fn: "getFileDir", arg: "C:\\d\\e.pdf", out: "C:/d" },
                { tag: "dir empty", fn: "getFileDir", arg: "", out: "" },
                { tag: "url three slashes", fn: "urlToLocalPath", arg: "file:///home/u/a%20b.txt", out: "/home/u/a b.txt" },
                { tag: "url two slashes", fn: "urlToLocalPath", arg: "file://home/u/x", out: "/home/u/x" },
                { tag: "url one slash", fn: "urlToLocalPath", arg: "file:/home/u/x", out: "/home/u/x" },
                { tag: "folder url with #", fn: "localFolderUrl", arg: "/home/u/a #1", out: "file:///home/u/a%20%231" },
                { tag: "folder url windows", fn: "localFolderUrl", arg: "C:\\Users\\u", out: "file:///C:/Users/u" },
            ]
        }

        function test_fileUtils(data) {
            compare(FileUtils[data.fn](data.arg), data.out)
        }

        function test_windowsUrlAndFailureText() {
            compare(FileUtils.urlToLocalPath("file:///C:/Users/u/f.txt", "windows"), "C:/Users/u/f.txt")
            compare(FileUtils.formatEncryptFailure(null, "fb", null), "fb")
            compare(FileUtils.formatEncryptFailure(null, "fb", function() { return "" }), "fb")
            compare(FileUtils.formatEncryptFailure(null, "fb", function(n, f) { return "told" }), "told")
        }

        function test_mixedBatch() {
            var d = openDialog()
            var states = []
            d.encryptionStateChanged.connect(function(on) { states.push(on) })
            d.chooseFiles(["file:///data/a.txt", "file:///data/b.txt", "file:///data/a.txt"])
            compare(d.selectedFilePath, "/data/b.txt")
            compare(d.pendingCount, 2)
            tryVerify(function() { return findChild(scene, "duplicatePopup").opened }, TestSupport.waitBound)
            compare(findChild(scene, "duplicateText").text, "a.txt (already in list)")
            findChild(scene, "duplicatePopup").close()

            d.startEncryption()
            compare(states, [true])
            verify(d.encrypting)
            compare(encryptCall(0), ["/data/a.txt", "/data/a.txt.sealed", "04abcdef"])
            keyClick(Qt.Key_Escape)
            verify(d.visible, "Escape leaves the dialog open while encrypting")

            CdrcBridge.encryptFileStarted(11, "/data/a.txt", "/data/a.txt.sealed")
            // Events of another encryption do not count.
            CdrcBridge.encryptFileProgress(12, "/data/a.txt", "/data/a.txt.sealed", 50, 100)
            CdrcBridge.encryptFileProgress(11, "/other.txt", "/data/a.txt.sealed", 50, 100)
            compare(d.progress, 0)
            CdrcBridge.encryptFileProgress(11, "/data/a.txt", "/data/a.txt.sealed", 50, 100)
            compare(d.progress, 25)
            CdrcBridge.encryptFileSucceeded(12, "/data/a.txt", "/data/a.txt.sealed")
            compare(CdrcBridge.callCount("encryptFile"), 1, "a success of another id is ignored")
            CdrcBridge.encryptFileSucceeded(11, "/data/a.txt", "/data/a.txt.sealed")
            compare(encryptCall(1), ["/data/b.txt", "/data/b.txt.sealed", "04abcdef"])
            compare(d.progress, 50)
            CdrcBridge.encryptFileFailed(13, "/data/b.txt", "/data/b.txt.sealed", CdrcBridge.emptyNotification())

            compare(states, [true, false])
            tryVerify(function() { return !d.visible }, TestSupport.waitBound)
            var failure = d.failurePopup
            tryVerify(function() { return failure.opened }, TestSupport.waitBound)
            compare(d.resultType, "warning")
            compare(d.resultMessage, "Partially completed: 1 succeeded, 1 failed")
            compare(failure.errorText, "Encryption failed")
            compare(d.lastEncryptedFile, "/data/a.txt.sealed")
            compare(d.outputDir, "/data")

            // Retry reopens straight into encrypting the failed file again.
            mouseClick(findChild(failure.contentItem, "retryButton"))
            tryVerify(function() { return d.encrypting }, TestSupport.waitBound)
            compare(encryptCall(2), ["/data/b.txt", "/data/b.txt.sealed", "04abcdef"])
            CdrcBridge.encryptFileSucceeded(14, "/data/b.txt", "/data/b.txt.sealed")
            var success = d.successPopup
            tryVerify(function() { return success.opened }, TestSupport.waitBound)
            verify(findChild(success.contentItem, "transferButton").visible)
            var sent = []
            d.sendToCliRequested.connect(function(p) { sent.push(p) })
            mouseClick(findChild(success.contentItem, "transferButton"))
            compare(sent, ["/data/b.txt.sealed"])
        }

        function test_refusalInsideTheCallAndMarkupInName() {
            var d = openDialog()
            CdrcBridge.encryptRefusal = CdrcBridge.emptyNotification()
            d.chooseFiles(["file:///data/<b>x</b>.txt"])
            d.startEncryption()
            verify(!d.encrypting)
            var failure = d.failurePopup
            tryVerify(function() { return failure.opened }, TestSupport.waitBound)
            compare(d.resultType, "error")
            failure.errorText = "Cannot read <b>x</b>.txt & <img src=x>"
            var text = findChild(failure.contentItem, "failureText").text
            verify(text.indexOf("Cannot read &lt;b&gt;x&lt;/b&gt;.txt &amp; &lt;img src=x&gt;") >= 0, text)
            compare(text.indexOf("<b>"), -1)
            compare(text.indexOf("<img"), -1)
            failure.close()
        }

        function test_refusalsBeforeTheBridge() {
            var d = openDialog({ domainPubKey: "" })
            d.chooseFiles(["file:///data/a.txt"])
            d.startEncryption()
            compare(d.resultMessage, "Security domain public key not found")
            verify(findChild(d.contentItem, "progressArea").visible)
            compare(CdrcBridge.callCount("encryptFile"), 0)

            d.domainPubKey = "04"
            CdrcBridge.targetNamesTaken = true
            d.startEncryption()
            compare(CdrcBridge.callCount("encryptFile"), 0)
            tryVerify(function() { return d.failurePopup.opened }, TestSupport.waitBound)
            compare(d.failurePopup.errorText, "Failed to generate encrypted file save path")
            d.failurePopup.close()

            // Opening anew starts from an empty selection without progress.
            d.open()
            tryVerify(function() { return d.opened }, TestSupport.waitBound)
            compare(d.selectedFilePath, "")
            verify(!findChild(d.contentItem, "progressArea").visible)
        }

        function test_successPopupOpensFolderUrl() {
            var d = openDialog({ selectedOutputPath: "" })
            d.chooseFiles(["file:///data/my files/a.txt"])
            d.chooseOutputFolder("file:///out/dir%20%231")
            compare(d.selectedOutputPath, "/out/dir #1")
            d.startEncryption()
            CdrcBridge.encryptFileSucceeded(1, "/data/my files/a.txt", "/out/dir #1/a.txt.sealed")
            var success = d.successPopup
            tryVerify(function() { return success.opened }, TestSupport.waitBound)
            compare(success.encryptOutputDir, "/out/dir #1")
            var button = findChild(success.contentItem, "openFolderButton")
            waitForRendering(button)
            mouseClick(button)
            compare(TestSupport.openedUrls, ["file:///out/dir%20%231"])
            tryVerify(function() { return !success.visible }, TestSupport.waitBound)

            AppConfig.values = {}
            var again = openDialog()
            again.chooseFiles(["file:///data/a.txt"])
            again.startEncryption()
            CdrcBridge.encryptFileSucceeded(2, "/data/a.txt", "/data/a.txt.sealed")
            tryVerify(function() { return again.successPopup.opened }, TestSupport.waitBound)
            verify(!findChild(again.successPopup.contentItem, "transferButton").visible,
                   "no transfer without a signalling address")
            again.successPopup.close()
        }

        // What the dialog and its failure popup say stays on screen while the
        // user changes the language (the page's sidebar stays usable): the
        // duplicate notice, the result line, the last failure and the
        // popup's reason read in the language of the moment, both ways.
        function test_keptTextsFollowALanguageSwitch_data() {
            return [ { tag: "a refused start and a duplicate" }, { tag: "a batch with a failure", batch: true } ]
        }

        function test_keptTextsFollowALanguageSwitch(data) {
            if (data.batch) {
                // One file sealed, one failed without a reason of its own.
                var b = openDialog()
                b.chooseFiles(["file:///data/a.txt", "file:///data/b.txt"])
                b.startEncryption()
                CdrcBridge.encryptFileSucceeded(1, "/data/a.txt", "/data/a.txt.sealed")
                CdrcBridge.encryptFileFailed(2, "/data/b.txt", "/data/b.txt.sealed", CdrcBridge.emptyNotification())
                var failure = b.failurePopup
                tryVerify(function() { return failure.opened }, TestSupport.waitBound)
                compare(b.resultMessage, "Partially completed: 1 succeeded, 1 failed")
                compare(failure.errorText, "Encryption failed")
                LanguageManager.switchLanguage("zh_cn")
                compare(b.resultMessage, "部分完成：1 个成功，1 个失败")
                compare(b.lastErrorMessage, "加密失败")
                compare(failure.errorText, "加密失败")
                var reason = findChild(failure.contentItem, "failureText").text
                verify(reason.indexOf(">加密失败</a>") >= 0, reason)
                LanguageManager.switchLanguage("en")
                compare(failure.errorText, "Encryption failed")
                compare(b.lastErrorMessage, "Encryption failed")
                failure.close()
                return
            }
            var d = openDialog({ domainPubKey: "" })
            d.chooseFiles(["file:///data/a.txt", "file:///data/a.txt"])
            var notice = findChild(scene, "duplicatePopup")
            tryVerify(function() { return notice.opened }, TestSupport.waitBound)
            d.startEncryption()
            compare(d.resultMessage, "Security domain public key not found")
            LanguageManager.switchLanguage("zh_cn")
            compare(d.duplicateNotice, "a.txt（已在列表中）")
            compare(findChild(notice.contentItem, "duplicateText").text, "a.txt（已在列表中）")
            compare(d.resultMessage, "未找到安全域公钥")
            compare(findChild(d.contentItem, "resultText").text, "未找到安全域公钥")
            LanguageManager.switchLanguage("en")
            compare(d.duplicateNotice, "a.txt (already in list)")
            compare(d.resultMessage, "Security domain public key not found")
            notice.close()
        }

        // Both popups open the guide page on the help site, whose address is
        // given with or without a closing "/": the page's path follows it
        // after exactly one "/".
        function test_guideLinkJoinsThePathOnce_data() {
            var page = "docs/bu-zhou-5-mai-fang-jia-mi-yuan-shi-shu-ju"
            return [
                { tag: "site with a path, closing slash", base: "https://127.0.0.1/cindrel/",
                  url: "https://127.0.0.1/cindrel/" + page },
                { tag: "site with a path", base: "https://127.0.0.1/cindrel", url: "https://127.0.0.1/cindrel/" + page },
                { tag: "bare host, closing slash", base: "https://127.0.0.1:8443/", url: "https://127.0.0.1:8443/" + page },
            ]
        }

        function test_guideLinkJoinsThePathOnce(data) {
            AppConfig.values = { helpDocsUrl: data.base, transferSignalUrl: "" }
            var d = openDialog()
            d.chooseFiles(["file:///data/a.txt"])
            d.startEncryption()
            CdrcBridge.encryptFileSucceeded(1, "/data/a.txt", "/data/a.txt.sealed")
            var success = d.successPopup
            tryVerify(function() { return success.opened }, TestSupport.waitBound)
            var link = findChild(success.contentItem, "guideLink")
            waitForRendering(link)
            mouseClick(link)
            compare(TestSupport.openedUrls, [data.url], "the success popup's guide")
            success.close()
            tryVerify(function() { return !success.visible }, TestSupport.waitBound)

            TestSupport.clearOpenedUrls()
            var failed = openDialog()
            failed.chooseFiles(["file:///data/b.txt"])
            failed.startEncryption()
            CdrcBridge.encryptFileFailed(2, "/data/b.txt", "/data/b.txt.sealed", CdrcBridge.emptyNotification())
            var failure = failed.failurePopup
            tryVerify(function() { return failure.opened }, TestSupport.waitBound)
            var reason = findChild(failure.contentItem, "failureText")
            verify(reason.text.indexOf("href=\"" + data.url + "\"") >= 0, reason.text)
            reason.linkActivated(data.url)
            compare(TestSupport.openedUrls, [data.url], "the failure popup's guide")
            failure.close()
        }

        function test_inactiveDomainAndHint() {
            var d = openDialog({ domainInactive: true })
            d.chooseFiles(["file:///data/a.txt"])
            mouseClick(findChild(d.contentItem, "encryptButton"))
            compare(CdrcBridge.callCount("encryptFile"), 0)
            d.close()

            var h = createTemporaryObject(hintComponent, scene)
            h.open()
            tryVerify(function() { return h.opened }, TestSupport.waitBound)
            LanguageManager.switchLanguage("zh_cn")
            compare(h.title, "加密文件")
            mouseClick(findChild(h.contentItem, "hintOk"))
            tryVerify(function() { return !h.visible }, TestSupport.waitBound)
        }
    }
}
