import QtQuick 2.15
import QtTest 1.15
import Cindrel.Dialogs 1.0

Item {
    id: scene
    width: 1000
    height: 700

    Component {
        id: dialogComponent
        UpdateDialog { parent: scene }
    }

    TestCase {
        name: "UpdateDialog"
        when: windowShown

        function init() {
            UpdateManager.clearCalls()
            UpdateManager.canInstallUpdates = true
            UpdateManager.updateDescription = ""
            UpdateManager.downloadProgress = 0
            UpdateManager.clientSize = 0
            UpdateManager.downloadSpeed = ""
            UpdateManager.downloadEta = ""
        }

        function cleanup() {
            LanguageManager.switchLanguage("en")
        }

        function make(props) {
            return createTemporaryObject(dialogComponent, scene, props || {})
        }

        function textOf(d, name) {
            return findChild(d.contentItem, name).text
        }

        function test_routingByMode() {
            var regular = make({ forceMode: false, autoOpenEnabled: false })
            var forced = make({ forceMode: true })
            UpdateManager.updateAvailable("2.0.0", "", false)
            verify(!regular.visible, "before sign-in the regular dialog stays closed")
            verify(!forced.visible, "an optional update does not reach the forced dialog")

            regular.autoOpenEnabled = true
            UpdateManager.updateAvailable("2.0.1", "", false)
            tryVerify(function() { return regular.opened }, TestSupport.waitBound)
            verify(!forced.visible)
            compare(regular.title, "New Version Found V2.0.1")
            regular.close()

            UpdateManager.updateAvailable("3.0.0", "", true)
            tryVerify(function() { return forced.opened }, TestSupport.waitBound)
            verify(!regular.visible, "a mandatory update reaches only the forced dialog")
            compare(textOf(forced, "currentVersionText"), "Current Version V" + UpdateManager.currentVersion
                    + ", no longer supported. Please upgrade to the latest version to continue.")
        }

        // An announcement that comes while the dialog may not open itself is
        // kept, the latest one, and shown once the dialog may open.
        function test_announcementKeptUntilOpeningIsAllowed() {
            var regular = make({ forceMode: false, autoOpenEnabled: false })
            UpdateManager.updateAvailable("2.0.0", "", false)
            UpdateManager.updateAvailable("2.0.1", "", false)
            UpdateManager.updateAvailable("3.0.0", "", true)
            verify(!regular.visible)
            regular.autoOpenEnabled = true
            tryVerify(function() { return regular.opened }, TestSupport.waitBound)
            compare(regular.latestVersion, "2.0.1")
            compare(regular.phase, "prompt")
            compare(regular.title, "New Version Found V2.0.1")
            regular.close()
            tryVerify(function() { return !regular.visible }, TestSupport.waitBound)

            // Shown once: allowing again brings nothing back.
            regular.autoOpenEnabled = false
            regular.autoOpenEnabled = true
            verify(!regular.visible)

            // A mandatory announcement is never kept by the regular dialog.
            regular.autoOpenEnabled = false
            UpdateManager.updateAvailable("3.0.1", "", true)
            regular.autoOpenEnabled = true
            verify(!regular.visible)
        }

        function test_phases() {
            var d = make()
            UpdateManager.updateDescription = "Faster <b>sync</b>"
            UpdateManager.updateAvailable("2.1.0", "Faster sync", false)
            tryVerify(function() { return d.opened }, TestSupport.waitBound)
            compare(textOf(d, "currentVersionText"), "Current Version V" + UpdateManager.currentVersion)
            verify(findChild(d.contentItem, "releaseNotes").visible)
            compare(textOf(d, "releaseNotes"), "Faster <b>sync</b>")

            UpdateManager.downloadFinished()
            compare(d.phase, "prompt", "a finish during the prompt changes nothing")

            mouseClick(findChild(d.contentItem, "updateNowButton"))
            compare(d.phase, "downloading")
            compare(d.title, "Updating")
            compare(UpdateManager.callCount("startDownload"), 1)

            UpdateManager.clientSize = 1610612736
            UpdateManager.downloadProgress = 1.7
            compare(textOf(d, "downloadedSize"), "1.50GB/1.50GB", "progress is kept at 1")
            compare(textOf(d, "percentText"), "100%")
            UpdateManager.clientSize = 10485760
            UpdateManager.downloadProgress = 0.254
            compare(textOf(d, "downloadedSize"), "2.54MB/10.00MB")
            compare(textOf(d, "percentText"), "25%")
            // Speed and time left change together with the progress.
            UpdateManager.downloadSpeed = "1.2 MB/s"
            UpdateManager.downloadProgress = 0.3
            compare(textOf(d, "speedText"), "Download Speed: 1.2 MB/s")
            UpdateManager.downloadEta = "00:07"
            UpdateManager.downloadProgress = 0.31
            compare(textOf(d, "speedText"), "Download Speed: 1.2 MB/s    Estimated Time Remaining: 00:07")

            UpdateManager.downloadFailed("disk full")
            compare(d.phase, "failure")
            compare(d.title, "Update Failed")
            compare(textOf(d, "resultText"), "Failure reason:disk full. You can try updating the client again or contact customer service for help.")
            var contacts = 0
            d.contactCustomerServiceRequested.connect(function() { ++contacts })
            mouseClick(findChild(d.contentItem, "secondaryAction"))
            compare(contacts, 1)

            mouseClick(findChild(d.contentItem, "primaryAction"))
            compare(d.phase, "downloading", "retry")
            compare(d.errorText, "")
            compare(UpdateManager.callCount("startDownload"), 2)
            UpdateManager.downloadFailed("")
            compare(textOf(d, "resultText"), "You can try updating the client again or contact customer service for help.")
            d.startDownload()

            UpdateManager.downloadFinished()
            compare(d.phase, "success")
            UpdateManager.downloadFailed("late")
            compare(d.phase, "success", "a failure after success is ignored")
            mouseClick(findChild(d.contentItem, "primaryAction"))
            compare(UpdateManager.callCount("installUpdate"), 1)
            mouseClick(findChild(d.contentItem, "secondaryAction"))
            tryVerify(function() { return !d.visible }, TestSupport.waitBound)

            d.phase = "downloading"
            UpdateManager.downloadFinished()
            compare(d.phase, "downloading", "a closed dialog ignores the download's end")
        }

        // An installer sent without its whole length has no share to show:
        // the dialog says the progress is unknown, in either language, and
        // its bar shows a moving mark instead of a filled part; once a share
        // is known again it shows as before.
        function test_progressWithoutATotal() {
            var d = make()
            UpdateManager.updateAvailable("2.1.0", "", false)
            tryVerify(function() { return d.opened }, TestSupport.waitBound)
            d.startDownload()
            compare(d.phase, "downloading")
            UpdateManager.clientSize = 10485760
            UpdateManager.downloadProgress = -1
            var fill = findChild(d.contentItem, "progressFill")
            var mark = findChild(d.contentItem, "progressUnknownMark")
            verify(fill && mark)
            compare(textOf(d, "percentText"), "Progress unknown")
            compare(textOf(d, "downloadedSize"), "--/10.00MB")
            verify(!fill.visible, "no share is filled in")
            verify(mark.visible, "the bar shows that the download goes on")
            LanguageManager.switchLanguage("zh_cn")
            compare(textOf(d, "percentText"), "进度未知")

            UpdateManager.downloadProgress = 0.5
            compare(textOf(d, "percentText"), "50%")
            compare(textOf(d, "downloadedSize"), "5.00MB/10.00MB")
            verify(fill.visible)
            verify(!mark.visible)
        }

        // A build that cannot check installers says so in place of the
        // download, in either mode and either language.
        function test_buildThatCannotInstall_data() {
            return [
                { tag: "regular", force: false },
                { tag: "forced", force: true },
            ]
        }

        function test_buildThatCannotInstall(data) {
            UpdateManager.canInstallUpdates = false
            var d = make({ forceMode: data.force })
            UpdateManager.updateAvailable("2.0.0", "", data.force)
            tryVerify(function() { return d.opened }, TestSupport.waitBound)
            var notice = findChild(d.contentItem, "cannotInstallText")
            verify(notice && notice.visible, "the dialog says the build cannot install")
            compare(notice.text, "This build cannot install updates. Please get the new version from the official website.")
            verify(!findChild(d.contentItem, "updateNowButton").visible, "nothing to download")
            d.startDownload()
            compare(UpdateManager.callCount("startDownload"), 0)
            compare(d.phase, "prompt")
            LanguageManager.switchLanguage("zh_cn")
            compare(notice.text, "此版本的客户端无法安装更新，请前往官网获取新版本。")

            UpdateManager.canInstallUpdates = true
            verify(!notice.visible)
            verify(findChild(d.contentItem, "updateNowButton").visible)
        }

        function test_sizes_data() {
            return [
                { tag: "zero", bytes: 0, text: "0MB" },
                { tag: "negative", bytes: -5, text: "0MB" },
                { tag: "one MiB", bytes: 1048576, text: "1.00MB" },
                { tag: "below a GiB", bytes: 1073741823, text: "1024.00MB" },
                { tag: "one and a half GiB", bytes: 1610612736, text: "1.50GB" },
            ]
        }

        function test_sizes(data) {
            compare(make().formatUpdateSize(data.bytes), data.text)
        }

        // The reason of a failed download, told by the update manager in
        // the language of that moment (Qt's words for what failed within
        // it), reads in the language switched to.
        function test_failureReasonFollowsALanguageSwitch() {
            var languages = ["en", "zh_cn"]
            var reasons = { en: "Download error: Connection closed", zh_cn: "下载出错: 连接已关闭" }
            var ends = { en: "Failure reason:%1. You can try updating the client again or contact customer service for help.",
                         zh_cn: "失败原因：%1。您可以尝试重新更新客户端，或联系客服获取帮助。" }
            for (var from = 0; from < 2; ++from) {
                var start = languages[from]
                var other = languages[1 - from]
                LanguageManager.switchLanguage(start)
                var d = make()
                UpdateManager.updateAvailable("2.0.0", "", false)
                tryVerify(function() { return d.opened }, TestSupport.waitBound)
                d.startDownload()
                UpdateManager.downloadFailed(qsTranslate("UpdateManager", "Download error: %1")
                                             .arg(qsTranslate("QHttp", "Connection closed")))
                compare(textOf(d, "resultText"), ends[start].arg(reasons[start]), "shown in " + start)
                LanguageManager.switchLanguage(other)
                compare(textOf(d, "resultText"), ends[other].arg(reasons[other]), "after the switch to " + other)
                d.destroy()
            }
        }

        function test_chineseTitle() {
            var d = make()
            d.phase = "failure"
            LanguageManager.switchLanguage("zh_cn")
            compare(d.title, "更新失败")
        }
    }
}
