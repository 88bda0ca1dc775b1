import QtQuick 2.15
import QtTest 1.15
import QtQuick.Controls 2.15
import Cindrel.Components 1.0
import Cindrel.Dialogs 1.0

Item {
    id: scene
    width: 1100
    height: 800


    Component {
        id: sidebarComponent
        Sidebar { width: 232; height: 800 }
    }
    Component {
        id: addressComponent
        ServerAddressDialog { parent: scene }
    }

    SignalSpy { id: spy }

    TestCase {
        name: "Sidebar"
        when: windowShown

        readonly property var domains: [
            { domainCode: "a", pubKey: "ka", name: "Alpha", status: "正常", isArchived: false },
            { domainCode: "b", pubKey: "kb", name: "Beta", isArchived: true },
            { domainCode: "c", pubKey: "kc", name: "Gamma", isArchived: false },
        ]

        function args(i) {
            return Array.prototype.slice.call(spy.signalArguments[i])
        }

        function cleanup() {
            spy.clear()
            spy.signalName = ""
            spy.target = null
            LanguageManager.switchLanguage("en")
        }

        function make(props) {
            var s = createTemporaryObject(sidebarComponent, scene, props || {})
            waitForItemPolished(s)
            return s
        }

        function test_listsSplitAndArchiveSection() {
            var s = make({ domainList: domains })
            compare(s.activeDomainList.map(function(d) { return d.domainCode }), ["a", "c"])
            compare(s.archivedDomainList.map(function(d) { return d.domainCode }), ["b"])
            verify(findChild(s, "archiveSection").visible)
            compare(s.archiveSectionExpanded, false, "the archive starts collapsed")
            compare(s.domainSectionExpanded, true)

            s.domainList = [domains[0]]
            verify(!findChild(s, "archiveSection").visible, "no archived domain, no archive section")

            s.domainList = [domains[1]]
            compare(s.activeDomainList.length, 0)
            tryCompare(findChild(s, "domainSection"), "height", 36, TestSupport.waitBound)
            verify(findChild(s, "archiveSection").visible)
        }

        function test_rowSelectionAndStatusDot() {
            var s = make({ domainList: domains, selectedDomainCode: "c" })
            spy.signalName = "domainSelected"
            spy.target = s
            var row = findChild(s, "domainRow_c")
            verify(row !== null)
            compare(row.color, "#c2d8ef")
            compare(findChild(s, "domainRow_a").color, "#00000000")
            mouseClick(row)
            compare(spy.count, 1)
            compare(args(0), ["c", "kc", "Gamma"])
            // An entry without a status shows the dot of a running one.
            compare(findChild(row, "statusDot").color, "#00c950")
            compare(findChild(findChild(s, "domainRow_a"), "statusDot").color, "#00c950")
            s.domainList = [{ domainCode: "x", name: "Closed", status: "已关闭", isArchived: false }]
            compare(findChild(findChild(s, "domainRow_x"), "statusDot").color, "#90a1b9")
        }

        // Every row object of both sections that exists, shown or not.
        function rowsIn(item) {
            var found = []
            var kids = item.children || []
            for (var i = 0; i < kids.length; ++i) {
                if (String(kids[i].objectName).indexOf("domainRow_") === 0)
                    found.push(kids[i])
                found = found.concat(rowsIn(kids[i]))
            }
            return found
        }

        // A large account: only the rows in and near the visible part of the
        // list exist, whichever part is scrolled to, and every one of them
        // still shows and selects its own domain.
        function test_largeAccountBuildsOnlyTheVisibleRows() {
            var many = []
            for (var i = 0; i < 5000; ++i)
                many.push({ domainCode: "d" + i, pubKey: "k" + i, name: "Domain " + i, isArchived: i % 1000 === 7 })
            var s = make({ domainList: many })
            compare(s.activeDomainList.length, 4995)
            var flick = findChild(s, "domainLists")
            verify(flick, "the scrolling area")
            verify(flick.contentHeight > 4995 * 32, "the area is as tall as every row")

            var rows = rowsIn(s)
            verify(rows.length > 0, "some rows exist")
            verify(rows.length <= 100, rows.length + " row objects for a viewport of " + flick.height)
            var first = findChild(s, "domainRow_d0")
            verify(first && first.visible, "the first row")

            spy.target = s
            spy.signalName = "domainSelected"
            var targets = [["d2500", "k2500", "Domain 2500"], ["d4999", "k4999", "Domain 4999"]]
            for (var t = 0; t < targets.length; ++t) {
                var index = s.activeDomainList.findIndex(function(d) { return d.domainCode === targets[t][0] })
                // The row's top in the area: 12 above the section, its 36-high
                // header, then 32 per row.
                flick.contentY = Math.min(flick.contentHeight - flick.height, 12 + 36 + 32 * index - 100)
                waitForItemPolished(s)
                var row = findChild(s, "domainRow_" + targets[t][0])
                verify(row && row.visible, "row " + targets[t][0] + " after scrolling")
                var top = row.mapToItem(flick, 0, 0).y
                verify(top >= 0 && top + row.height <= flick.height, "row " + targets[t][0] + " at " + top)
                verify(rowsIn(s).length <= 100, rowsIn(s).length + " row objects after scrolling")
                mouseClick(row)
                compare(spy.count, t + 1)
                compare(args(t), targets[t])
            }
            s.selectedDomainCode = "d4999"
            tryCompare(findChild(s, "domainRow_d4999"), "color", "#c2d8ef", TestSupport.waitBound)
        }

        // A large account scrolled the way a user does, by the wheel or by
        // flicking with the mouse: once the list stands still, a click at a
        // place in the list opens the domain whose row is drawn there.
        function test_largeAccountClickAfterScrollingByHand_data() {
            return [
                { tag: "wheel", wheel: true },
                { tag: "flick", wheel: false },
            ]
        }

        function test_largeAccountClickAfterScrollingByHand(data) {
            var many = []
            for (var i = 0; i < 5000; ++i)
                many.push({ domainCode: "d" + i, pubKey: "k" + i, name: "Domain " + i, isArchived: false })
            var s = make({ domainList: many })
            var flick = findChild(s, "domainLists")
            verify(flick, "the scrolling area")
            spy.target = s
            spy.signalName = "domainSelected"

            for (var step = 0; step < 30; ++step) {
                if (data.wheel) {
                    mouseWheel(flick, 100, 300, 0, -120)
                } else {
                    mousePress(flick, 100, 500)
                    for (var y = 480; y >= 100; y -= 20)
                        mouseMove(flick, 100, y, -1, Qt.LeftButton)
                    mouseRelease(flick, 100, 100)
                }
                tryCompare(flick, "moving", false, TestSupport.waitBound)
            }
            verify(flick.contentY > 32 * 60, "scrolled past the first slots, to " + flick.contentY)
            compare(spy.count, 0, "scrolling selects nothing")

            // Rows start 12 + 36 below the top of the area, 32 high each.
            var places = [20, 300, 600]
            for (var p = 0; p < places.length; ++p) {
                var index = Math.floor((flick.contentY + places[p] - 48) / 32)
                var domain = many[index]
                var row = findChild(s, "domainRow_" + domain.domainCode)
                verify(row && row.visible, "the row of " + domain.domainCode + " exists and shows")
                var top = row.mapToItem(flick, 0, 0).y
                verify(top <= places[p] && places[p] < top + row.height,
                       domain.domainCode + " drawn at " + top + ", not at " + places[p])
                mouseClick(flick, 100, places[p])
                compare(spy.count, p + 1, "a click at " + places[p])
                compare(args(p), [domain.domainCode, domain.pubKey, domain.name])
            }
        }

        function test_refreshSpinsAtLeastOneTurn() {
            var s = make({ domainList: domains })
            spy.signalName = "refreshDomainsRequested"
            spy.target = s
            mouseClick(findChild(s, "refreshControl"))
            compare(spy.count, 1)
            verify(s.refreshSpinning, "spins although no refresh is in flight")
            tryCompare(s, "refreshSpinning", false, TestSupport.waitBound)

            s.domainRefreshing = true
            mouseClick(findChild(s, "refreshControl"))
            // Past the minimum turn, however late its timer fires.
            tryCompare(findChild(s, "minimumSpin"), "running", false, TestSupport.waitBound)
            verify(s.refreshSpinning, "keeps spinning while the refresh lasts")
            s.domainRefreshing = false
            verify(!s.refreshSpinning)
        }

        function test_userMenu() {
            var s = make({ currentUser: { userName: "alice", displayName: "Alice" }, unreadMessageCount: 120 })
            spy.signalName = "pageRequested"
            spy.target = s
            var badge = findChild(s, "userRowBadge")
            verify(badge.visible)
            compare(badge.shownText, "99+")
            mouseClick(findChild(s, "userRow"))
            var menu = findChild(s, "userMenu")
            verify(menu.visible)
            waitForItemPolished(menu)
            mouseClick(findChild(s, "menu_message"))
            compare(args(0), ["messageCenter"])
            verify(menu.visible, "Message leaves the menu open")
            mouseClick(findChild(s, "menu_settings"))
            compare(args(1), ["settings"])
            verify(!menu.visible, "Settings closes it")

            mouseClick(findChild(s, "userRow"))
            spy.clear()
            spy.signalName = "logoutRequested"
            mouseClick(findChild(s, "menu_logout"))
            compare(spy.count, 1)
            verify(!menu.visible)

            s.unreadMessageCount = 0
            verify(!badge.visible)
        }

        function test_widthFollowsTheVendorLine() {
            var s = make()
            var english = s.preferredWidth
            verify(english >= 232)
            var line = findChild(s, "vendorLine")
            compare(english, Math.max(232, line.implicitWidth + 32))
            LanguageManager.switchLanguage("zh_cn")
            compare(line.text, "托尔万科技有限公司")
            compare(s.preferredWidth, Math.max(232, line.implicitWidth + 32))
        }

        function test_addressDialogOk() {
            var d = createTemporaryObject(addressComponent, scene)
            d.open()
            var ok = findChild(d.contentItem, "okButton")
            spy.signalName = "confirmed"
            spy.target = d
            d.address = "   "
            verify(!ok.enabled, "blanks only keep OK disabled")
            d.address = "  http://127.0.0.1:8080 "
            verify(ok.enabled)
            d.hasError = true
            ok.clicked()
            compare(args(0), ["http://127.0.0.1:8080"])
            verify(d.opened, "the window closes it, not the dialog")
            var input = findChild(d.contentItem, "addressInput")
            input.forceActiveFocus()
            keyClick(Qt.Key_A)
            verify(!d.hasError, "an edit clears the error")
            d.hasError = true
            d.close()
            verify(!d.hasError, "closing clears the error")
        }
    }
}
