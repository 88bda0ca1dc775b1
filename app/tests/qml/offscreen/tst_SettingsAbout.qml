import QtQuick 2.15
import QtTest 1.15
import Cindrel.Pages 1.0

Item {
    id: scene
    width: 1000
    height: 700

    Component {
        id: settingsComponent
        SettingsPage { anchors.fill: parent; visible: false }
    }
    Component {
        id: aboutComponent
        AboutPage { anchors.fill: parent }
    }

    TestCase {
        name: "SettingsAbout"
        when: windowShown

        function init() {
            PathManager.clearCalls()
            LanguageManager.clearCalls()
            PathManager.setTempDirResult = true
            PathManager.openTempDirResult = true
            PathManager.clearCacheResult = 0
            TestSupport.clearOpenedUrls()
        }

        function cleanup() {
            LanguageManager.switchLanguage("en")
        }

        function settings() {
            var p = createTemporaryObject(settingsComponent, scene)
            p.visible = true
            return p
        }

        function test_showingRefreshesAndClearsStatus() {
            var p = settings()
            compare(PathManager.callCount("refreshCacheSize"), 1)
            p.statusText = "old"
            p.visible = false
            p.visible = true
            compare(p.statusText, "")
            compare(PathManager.callCount("refreshCacheSize"), 2)
        }

        function test_languageSwitchRetranslatesInPlace() {
            var p = settings()
            var zh = findChild(p, "language_zh_cn")
            compare(findChild(p, "settingsTitle").text, "Settings")
            mouseClick(findChild(p, "language_en"))
            compare(LanguageManager.callCount("switchLanguage"), 1)
            compare(LanguageManager.currentLanguage, "en", "the language in use stays")
            verify(!zh.current)
            mouseClick(zh)
            compare(LanguageManager.lastArgs("switchLanguage"), ["zh_cn"])
            compare(findChild(p, "settingsTitle").text, "设置")
            verify(zh.current)
            verify(findChild(p, "changePathLink").text === "更改路径")
            compare(findChild(p, "cacheSizeText").text, "(约 0 B)")
        }

        function test_openAndClearCache() {
            var p = settings()
            mouseClick(findChild(p, "openPathLink"))
            compare(PathManager.callCount("openTempDir"), 1)
            compare(p.statusText, "", "a folder that opens shows nothing")
            PathManager.openTempDirResult = false
            mouseClick(findChild(p, "openPathLink"))
            compare(p.statusText, "Failed to open directory, please check if path is accessible")

            mouseClick(findChild(p, "clearCacheLink"))
            compare(p.statusText, "Cache cleared: 0 B")
            PathManager.clearCacheResult = 3 * 1048576
            mouseClick(findChild(p, "clearCacheLink"))
            compare(p.statusText, "Cache cleared: 3.00 MB")
            verify(findChild(p, "statusLine").visible)
        }

        // The result line of the last action is read again in the new
        // language after a switch, as any other text of the page.
        function test_resultLineFollowsTheLanguage_data() {
            return [
                { tag: "cache cleared",
                  act: function(p) { PathManager.clearCacheResult = 43735; mouseClick(findChild(p, "clearCacheLink")) },
                  en: "Cache cleared: 42.71 KB", zh: "已清理缓存： 42.71 KB" },
                { tag: "folder not opened",
                  act: function(p) { PathManager.openTempDirResult = false; mouseClick(findChild(p, "openPathLink")) },
                  en: "Failed to open directory, please check if path is accessible",
                  zh: "打开目录失败，请检查路径是否可访问" },
                { tag: "folder changed",
                  act: function(p) { p.chooseCacheFolder("file:///home/u/cache") },
                  en: "Cache directory updated, new tasks will use it immediately",
                  zh: "缓存目录已更新，新任务将立即使用" },
                { tag: "folder refused",
                  act: function(p) { PathManager.setTempDirResult = false; p.chooseCacheFolder("file:///root/locked") },
                  en: "Failed to set path, please check directory permissions",
                  zh: "设置路径失败，请检查目录权限" },
            ]
        }

        function test_resultLineFollowsTheLanguage(data) {
            var p = settings()
            data.act(p)
            compare(p.statusText, data.en)
            mouseClick(findChild(p, "language_zh_cn"))
            compare(p.statusText, data.zh)
            compare(findChild(p, "statusLine").text, data.zh)
            mouseClick(findChild(p, "language_en"))
            compare(p.statusText, data.en)
        }

        function test_changeCacheFolder_data() {
            return [
                { tag: "three slashes", url: "file:///home/u/My%20Cache", path: "/home/u/My Cache" },
                { tag: "two slashes", url: "file://home/u/c", path: "/home/u/c" },
                { tag: "one slash", url: "file:/home/u/%E7%BC%93%E5%AD%98", path: "/home/u/缓存" },
            ]
        }

        function test_changeCacheFolder(data) {
            var p = settings()
            p.chooseCacheFolder(data.url)
            compare(PathManager.lastArgs("setTempDir"), [data.path])
            compare(p.statusText, "Cache directory updated, new tasks will use it immediately")
        }

        function test_changeCacheFolderRefusedOrEmpty() {
            var p = settings()
            p.chooseCacheFolder("")
            compare(PathManager.callCount("setTempDir"), 0, "an empty choice does nothing")
            PathManager.setTempDirResult = false
            p.chooseCacheFolder("file:///root/locked")
            compare(p.statusText, "Failed to set path, please check directory permissions")
        }

        function test_aboutPage() {
            var a = createTemporaryObject(aboutComponent, scene)
            compare(findChild(a, "versionText").text, "Current Version: " + UpdateManager.currentVersion)
            var requested = 0
            a.checkUpdateRequested.connect(function() { ++requested })
            mouseClick(findChild(a, "checkUpdateButton"))
            compare(requested, 1)

            mouseClick(findChild(a, "userAgreementLink"))
            compare(TestSupport.openedUrls, [], "an empty address opens nothing")
            a.userAgreementUrl = "https://127.0.0.1/agreement"
            a.historyVersionUrl = "https://127.0.0.1/history"
            mouseClick(findChild(a, "userAgreementLink"))
            mouseClick(findChild(a, "versionHistoryLink"))
            compare(TestSupport.openedUrls, ["https://127.0.0.1/agreement", "https://127.0.0.1/history"])

            LanguageManager.switchLanguage("zh_cn")
            compare(findChild(a, "versionText").text, "当前版本：" + UpdateManager.currentVersion)
        }
    }
}
