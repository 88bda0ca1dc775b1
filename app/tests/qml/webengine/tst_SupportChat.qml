import QtQuick 2.15
import QtTest 1.15
import Cindrel.Dialogs 1.0

// The support chat in a real web-engine view against a fake support service
// on 127.0.0.1: a chat that gets ready is shown; a service that refuses the
// connection, keeps silent, sends a header section without end or never gets
// the chat ready ends, within the load bound, in a failure the panel shows,
// in both languages.
Rectangle {
    id: scene
    width: 900
    height: 800
    color: "#f5f8fb"

    // The widget's script as the service would serve it, reduced to what
    // the loader page uses: run() makes the chat and reports it ready.
    readonly property string readyWidget: "window.chatwootSDK={run:function(o){"
        + "window.$chatwoot={toggle:function(){}};"
        + "setTimeout(function(){window.dispatchEvent(new Event(\"chatwoot:ready\"))},0)}};"
    readonly property var failureText: ({
        en: "Customer service could not be loaded. Please check your network, then close this window and open it again.",
        zh_cn: "客服加载失败，请检查网络后关闭此窗口并重新打开。"
    })
    readonly property var loadingText: ({ en: "Loading customer service...", zh_cn: "正在加载客服..." })

    Component {
        id: chatComponent
        CustomerServiceDialog { parent: scene; x: 260; y: 80 }
    }

    TestCase {
        name: "SupportChat"
        when: windowShown

        property string base: ""

        function init() {
            base = TestSupport.signOnBaseUrl()
            TestSupport.clearRequests()
            TestSupport.clearLog()
        }

        function cleanup() {
            LanguageManager.switchLanguage("en")
        }

        function openChat(serviceUrl, timeoutMs) {
            AppConfig.values = { customerServiceUrl: serviceUrl, customerServiceToken: "abcDEF123456789012345678" }
            var d = createTemporaryObject(chatComponent, scene, { pageLoadTimeoutMs: timeoutMs })
            d.open()
            tryVerify(function() { return d.opened && d.chatView !== null }, TestSupport.waitBound)
            return d
        }

        function statusText(d) {
            return findChild(d.chatView, "chatStatusText")
        }

        function saveShot(name) {
            var folder = TestSupport.screenshotFolder()
            if (folder === "")
                return
            waitForRendering(scene)
            wait(300)
            grabImage(scene).save(folder + "/" + name + ".png")
        }

        function test_readyChatIsShown() {
            TestSupport.routeScript("/packs/js/sdk.js", scene.readyWidget)
            var d = openChat(base, TestSupport.waitBound)
            tryCompare(d.chatView, "phase", "ready", TestSupport.waitBound)
            verify(d.chatView.webContentOnScreen)
            verify(!statusText(d).visible)
            compare(TestSupport.requestCount("/packs/js/sdk.js"), 1)
            // The bound is on getting ready: once ready, the chat stays.
            d.chatView.pageLoadTimeoutMs = 1000
            wait(1500)
            compare(d.chatView.phase, "ready")
            verify(TestSupport.logText().indexOf("[SupportChat]") < 0, TestSupport.logText())
        }

        function test_unreachableChatEndsInAFailure_data() {
            return [
                // The web engine gives up on these by itself: the script's
                // error ends the chat at once.
                { tag: "connection refused", refused: true, reason: "the chat's script could not be loaded" },
                { tag: "endless header section", endlessHeaders: true,
                  reason: "the chat's script could not be loaded" },
                // Nothing but the load bound ends these.
                { tag: "silent service", silent: true, reason: "not ready within 2 s" },
                { tag: "chat never ready", script: "window.chatwootSDK={run:function(){}};",
                  reason: "not ready within 2 s" }
            ]
        }

        function test_unreachableChatEndsInAFailure(data) {
            var sdk = "/packs/js/sdk.js"
            if (data.silent)
                TestSupport.routeSilent(sdk)
            else if (data.endlessHeaders)
                TestSupport.routeEndlessHeaders(sdk)
            else if (data.script)
                TestSupport.routeScript(sdk, data.script)
            var d = openChat(data.refused ? TestSupport.refusingUrl() : base, TestSupport.waitBound)
            if (data.silent || data.script) {
                // The bound, made short, runs from when the service has the
                // request, however long a busy machine takes to send it.
                tryVerify(function() { return TestSupport.requestCount(sdk) === 1 }, TestSupport.waitBound,
                          "the chat asked for its script")
                d.chatView.pageLoadTimeoutMs = 2000
            }
            tryCompare(d.chatView, "phase", "failed", TestSupport.waitBound)
            verify(!d.chatView.webContentOnScreen)
            verify(statusText(d).visible)
            compare(statusText(d).text, scene.failureText.en)
            verify(!findChild(d.chatView, "chatBusyIndicator").visible)
            verify(TestSupport.logText().indexOf("[SupportChat] the support chat did not load: " + data.reason) >= 0,
                   TestSupport.logText())
            if (!data.refused)
                tryVerify(function() { return TestSupport.replyEnded(sdk) }, TestSupport.waitBound,
                          "the failed chat let go of the service")

            // Opening the panel again tries again.
            var first = d.chatView
            d.close()
            tryVerify(function() { return !d.visible && d.chatView === null }, TestSupport.waitBound)
            d.open()
            tryVerify(function() { return d.opened && d.chatView !== null }, TestSupport.waitBound)
            verify(d.chatView !== first)
            if (!data.refused)
                tryVerify(function() { return TestSupport.requestCount(sdk) === 2 }, TestSupport.waitBound,
                          "the second opening asks for the chat again")
            d.close()
        }

        function test_panelTexts_data() {
            return [
                { tag: "loading, en", lang: "en", failing: false },
                { tag: "loading, zh_cn", lang: "zh_cn", failing: false },
                { tag: "failure, en", lang: "en", failing: true },
                { tag: "failure, zh_cn", lang: "zh_cn", failing: true }
            ]
        }

        function test_panelTexts(data) {
            LanguageManager.switchLanguage(data.lang)
            var d
            if (data.failing) {
                d = openChat(TestSupport.refusingUrl(), TestSupport.waitBound)
                tryCompare(d.chatView, "phase", "failed", TestSupport.waitBound)
            } else {
                TestSupport.routeSilent("/packs/js/sdk.js")
                d = openChat(base, TestSupport.waitBound)
                compare(d.chatView.phase, "loading")
                verify(findChild(d.chatView, "chatBusyIndicator").visible)
            }
            compare(statusText(d).text, data.failing ? scene.failureText[data.lang] : scene.loadingText[data.lang])
            saveShot("support-chat-" + (data.failing ? "failure" : "loading") + "-" + data.lang)
            d.close()
        }
    }
}
