import QtQuick 2.15
import QtTest 1.15
import Cindrel.Components 1.0

Item {
    id: scene
    width: 800
    height: 600

    Component { id: buttonComponent; PrimaryButton { x: 100; y: 100; text: "Save" } }
    Component { id: badgeComponent; BadgeIndicator {} }
    Component { id: statusComponent; StatusBadge {} }
    Component { id: cellComponent; CenteredTooltipText { x: 100; y: 200; width: 400; height: 30 } }
    Component { id: pagerComponent; PaginationControl { x: 10; y: 10 } }
    Component {
        id: pageWithDialogComponent
        Item {
            property alias dialog: pageDialog
            anchors.fill: parent
            BaseDialog {
                id: pageDialog
                modal: false
                title: "Dialog of a page"
                Text { text: "content" }
            }
        }
    }

    SignalSpy { id: clickSpy; signalName: "clicked" }
    SignalSpy { id: pageSpy; signalName: "pageChanged" }

    TestCase {
        name: "Components"
        when: windowShown

        function cleanup() {
            clickSpy.clear()
            pageSpy.clear()
            mouseMove(scene, 790, 590)
        }

        function test_pageDialogHidesWithItsPageAndReturnsOpen() {
            var page = createTemporaryObject(pageWithDialogComponent, scene)
            page.dialog.open()
            tryCompare(page.dialog, "opened", true, TestSupport.waitBound)
            compare(page.dialog.opacity, 1)

            page.visible = false  // another page is shown
            compare(page.dialog.opacity, 0, "not seen over the other page")
            verify(!page.dialog.enabled, "not reachable over the other page")
            verify(page.dialog.opened, "still open: its work goes on")

            page.visible = true
            compare(page.dialog.opacity, 1)
            verify(page.dialog.enabled)
            verify(page.dialog.opened)
        }

        function test_buttonStates_data() {
            return [
                { tag: "active", props: {}, clicks: 1, opacity: 1, label: "Save" },
                { tag: "loading", props: { loading: true }, clicks: 0, opacity: 1, label: "Loading..." },
                { tag: "inactive", props: { inactive: true }, clicks: 0, opacity: 0.5, label: "Save" },
                { tag: "disabled", props: { enabled: false }, clicks: 0, opacity: 0.5, label: "Save" },
            ]
        }

        function test_buttonStates(data) {
            var b = createTemporaryObject(buttonComponent, scene, data.props)
            clickSpy.target = b
            compare(b.shownText, data.label)
            compare(b.opacity, data.opacity)
            verify(b.width >= 88)
            compare(b.height, 36)
            mouseClick(b)
            compare(clickSpy.count, data.clicks)
        }

        function test_inactiveButtonExplainsOnHover() {
            var b = createTemporaryObject(buttonComponent, scene,
                                          { inactive: true, disabledTooltipText: "Domain is deactivated" })
            clickSpy.target = b
            mouseMove(b, b.width / 2, b.height / 2)
            tryCompare(b, "tooltipShown", true, TestSupport.waitBound)
            mouseClick(b)
            compare(clickSpy.count, 0)
            mouseMove(scene, 790, 590)
            tryCompare(b, "tooltipShown", false, TestSupport.waitBound)

            // A disabled button shows nothing, whatever its tooltip text.
            var d = createTemporaryObject(buttonComponent, scene,
                                          { enabled: false, inactive: true, disabledTooltipText: "x" })
            mouseMove(d, d.width / 2, d.height / 2)
            wait(300)
            compare(d.tooltipShown, false)
        }

        function test_badge_data() {
            return [
                { tag: "0 hidden", count: 0, visible: false, width: 16, text: "0" },
                { tag: "9", count: 9, visible: true, width: 16, text: "9" },
                { tag: "10", count: 10, visible: true, width: 24, text: "10" },
                { tag: "99", count: 99, visible: true, width: 24, text: "99" },
                { tag: "100", count: 100, visible: true, width: 32, text: "99+" },
                { tag: "120", count: 120, visible: true, width: 32, text: "99+" },
            ]
        }

        function test_badge(data) {
            var b = createTemporaryObject(badgeComponent, scene, { count: data.count })
            compare(b.visible, data.visible)
            compare(b.width, data.width)
            compare(b.height, 16)
            compare(b.shownText, data.text)
        }

        function test_statusBadge() {
            var s = createTemporaryObject(statusComponent, scene, { status: "已拒绝" })
            compare(s.displayText, "Rejected")
            compare(s.color, "#ffe2e2")
            compare(s.height, 24)
            verify(Math.abs(s.width - (s.implicitWidth)) < 0.5)
            compare(s.truncated, false)
            s.width = 20
            verify(s.truncated, "a pill narrower than its text elides it")
        }

        function test_fixedTruncationCell() {
            var c = createTemporaryObject(cellComponent, scene,
                                          { value: "abcdefghijkl", beforeChars: 6, afterChars: 4 })
            compare(c.displayedText, "abcdef\u2026ijkl")
            verify(c.truncated)
            mouseMove(c, 30, c.height / 2)
            tryCompare(c, "tooltipShown", true, TestSupport.waitBound)
            mouseMove(scene, 790, 590)
            tryCompare(c, "tooltipShown", false, TestSupport.waitBound)

            c.value = "abcdefghij"
            compare(c.displayedText, "abcdefghij")
            verify(!c.truncated)
            mouseMove(c, 30, c.height / 2)
            wait(200)
            verify(!c.tooltipShown)

            // Wide characters count two units each.
            c.value = "安全域名称测试数据"
            compare(c.displayedText, "安全域\u2026数据")

            // A cut still wider than a narrow column ends at the cell's edge
            // instead of running into the next column, and says it is cut.
            c.value = "DEMO-APL-0004"
            c.beforeChars = 4
            c.afterChars = 4
            c.width = 60
            compare(c.displayedText, "DEMO\u20260004")
            var label = c.children[0]
            verify(label.truncated, "elided to the cell")
            verify(label.contentWidth <= c.width - c.leftMargin, "drawn inside the cell")
            verify(c.truncated)
        }

        function test_elidedCell() {
            var c = createTemporaryObject(cellComponent, scene, { value: "short" })
            verify(!c.truncated)
            c.value = "a long value that certainly does not fit into a cell this narrow at all"
            c.width = 120
            verify(c.truncated)
            c.value = ""
            verify(!c.truncated)
        }

        function test_pagination_data() {
            return [
                { tag: "7 pages: all", total: 7, page: 3, list: [1, 2, 3, 4, 5, 6, 7] },
                { tag: "page 4 of 10", total: 10, page: 4, list: [1, 2, 3, 4, 5, -1, 10] },
                { tag: "page 7 of 10", total: 10, page: 7, list: [1, -1, 6, 7, 8, 9, 10] },
                { tag: "page 5 of 10", total: 10, page: 5, list: [1, -1, 4, 5, 6, -1, 10] },
                { tag: "last page", total: 10, page: 10, list: [1, -1, 6, 7, 8, 9, 10] },
                { tag: "no pages", total: 0, page: 1, list: [] },
            ]
        }

        function test_pagination(data) {
            var p = createTemporaryObject(pagerComponent, scene, { totalPages: data.total, currentPage: data.page })
            compare(p.pageList, data.list)
            compare(p.visible, data.total > 1)
        }

        function test_paginationRequests() {
            var p = createTemporaryObject(pagerComponent, scene, { totalPages: 10, currentPage: 5 })
            pageSpy.target = p
            waitForRendering(p)
            mouseClick(findChild(p, "page_5"))
            mouseClick(findChild(p, "previousPage"))
            compare(pageSpy.count, 0, "emitted on the next turn of the event loop, not inside the click")
            tryCompare(pageSpy, "count", 1, TestSupport.waitBound)
            compare(pageSpy.signalArguments[0][0], 4)
            compare(p.currentPage, 5, "the owner changes the page, not the control")

            pageSpy.clear()
            p.requestPage(0)
            p.requestPage(11)
            p.requestPage(2.5)
            p.requestPage("3")
            p.requestPage(5)
            wait(50)
            compare(pageSpy.count, 0)

            p.currentPage = 1
            waitForItemPolished(p)
            mouseClick(findChild(p, "previousPage"))
            p.currentPage = 10
            waitForItemPolished(p)
            mouseClick(findChild(p, "nextPage"))
            wait(50)
            compare(pageSpy.count, 0, "the arrows are inert at the ends")
        }
    }
}
