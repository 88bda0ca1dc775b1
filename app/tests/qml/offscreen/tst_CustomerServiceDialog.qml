import QtQuick 2.15
import QtTest 1.15
import QtQuick.Controls 2.15
import Cindrel.Dialogs 1.0

Item {
    id: scene
    width: 1400
    height: 1000

    Component {
        id: chatComponent
        CustomerServiceDialog { parent: scene; x: 100; y: 100 }
    }

    TestCase {
        name: "CustomerServiceDialog"
        when: windowShown

        // Drags in window coordinates: the dragged part moves with the panel.
        function drag(item, x, y, dx, dy) {
            var p = item.mapToItem(scene, x, y)
            mouseDrag(scene, p.x, p.y, dx, dy)
        }

        function cleanup() {
            LanguageManager.switchLanguage("en")
        }

        function test_viewLivesOnlyWhileOpen() {
            AppConfig.values = { customerServiceUrl: "https://127.0.0.1:8443", customerServiceToken: "abcDEF123456789012345678" }
            var d = createTemporaryObject(chatComponent, scene)
            compare(d.width, 376)
            compare(d.height, 600)
            verify(!d.modal)
            compare(d.chatView, null, "no view while closed")
            d.open()
            tryVerify(function() { return d.opened }, TestSupport.waitBound)
            var first = d.chatView
            verify(first !== null)
            compare(first.baseUrl, "https://127.0.0.1:8443")
            verify(first.html.indexOf("abcDEF123456789012345678") >= 0)
            compare(first.pageLoadTimeoutMs, 30000, "the sign-in page's load bound")
            mouseClick(findChild(d.contentItem, "chatCloseButton"))
            tryVerify(function() { return !d.visible }, TestSupport.waitBound)
            compare(d.chatView, null, "closing destroys the view")
            d.open()
            tryVerify(function() { return d.opened }, TestSupport.waitBound)
            verify(d.chatView !== null && d.chatView !== first, "each opening makes a new view")
            d.close()
        }

        function test_resizeStaysInLimits() {
            var d = createTemporaryObject(chatComponent, scene)
            d.open()
            tryVerify(function() { return d.opened }, TestSupport.waitBound)
            var grip = findChild(d.contentItem, "cornerResize")
            drag(grip, 9, 9, 900, 900)
            compare(d.width, 580)
            compare(d.height, 780)
            drag(grip, 9, 9, -900, -900)
            compare(d.width, 320)
            compare(d.height, 400)
            drag(findChild(d.contentItem, "rightResize"), 3, 50, 60, 60)
            compare(d.width, 380)
            compare(d.height, 400, "the right edge changes only the width")
        }

        function test_dragMovesPanel() {
            var d = createTemporaryObject(chatComponent, scene)
            d.open()
            tryVerify(function() { return d.opened }, TestSupport.waitBound)
            var x0 = d.x, y0 = d.y
            drag(findChild(d.contentItem, "chatTitleBar"), 60, 20, 50, 30)
            verify(Math.abs(d.x - (x0 + 50)) <= 1)
            verify(Math.abs(d.y - (y0 + 30)) <= 1)
        }

        function test_loaderPage() {
            var d = createTemporaryObject(chatComponent, scene)
            var html = d.chatPageHtml("https://127.0.0.1:8443", "abcDEF123456789012345678")
            verify(html.indexOf("<meta charset=\"utf-8\">") >= 0)
            verify(html.indexOf("width=device-width,initial-scale=1") >= 0)
            verify(html.indexOf("var BASE_URL=\"https://127.0.0.1:8443\"") >= 0)
            verify(html.indexOf("/packs/js/sdk.js") >= 0)
            verify(html.indexOf("websiteToken:\"abcDEF123456789012345678\"") >= 0)
            verify(html.indexOf("chatwoot:ready") >= 0)
            // The page tells the view how it went through its title.
            verify(html.indexOf("g.onerror=function(){d.title=\"chat:failed\";}") >= 0)
            verify(html.indexOf("document.title=\"chat:ready\"") >= 0)
            // A configured value cannot end the script element or the string.
            var hostile = d.chatPageHtml("x\"</script><script>alert(1)//", "t")
            compare(hostile.indexOf("</script><script>alert"), -1)
            compare(hostile.split("</script>").length, 2)
        }

        function test_chineseTitle() {
            var d = createTemporaryObject(chatComponent, scene)
            LanguageManager.switchLanguage("zh_cn")
            compare(findChild(d.contentItem, "chatTitle").text, "联系客服")
        }
    }
}
