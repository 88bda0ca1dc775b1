import QtQuick 2.15
import QtTest 1.15
import Cindrel.Pages 1.0

Item {
    id: scene
    width: 1200
    height: 900

    Component {
        id: instancesCard
        DomainInstancesCard { width: 1000 }
    }
    Component {
        id: whitelistCard
        DomainWhitelistAuditCard { width: 1000 }
    }
    Component {
        id: exportCard
        DomainExportAuditCard { width: 1000 }
    }

    SignalSpy { id: viewSpy }

    TestCase {
        name: "AuditCards"
        when: windowShown

        readonly property var blueDot: "#2B7FFF"
        readonly property var greenDot: "#00C950"
        readonly property var amberDot: "#F0B100"
        readonly property var slateDot: "#90A1B9"

        function cleanup() {
            LanguageManager.switchLanguage("en")
        }

        function make(component, props, signalName) {
            var card = createTemporaryObject(component, scene, props)
            verify(card)
            viewSpy.signalName = ""
            viewSpy.target = card
            viewSpy.signalName = signalName
            viewSpy.clear()
            return card
        }

        function cell(card, row, key) {
            var c = findChild(card, "cell_" + row + "_" + key)
            verify(c, "cell " + row + " " + key)
            return c
        }

        function rowsOf(n, prefix) {
            var out = []
            for (var i = 0; i < n; ++i)
                out.push({ applyCode: prefix + i, applicantUserName: "user" + i, status: "待审核" })
            return out
        }

        // --- what each column shows, from the keys and their fallbacks ---

        function test_instanceRow_data() {
            var users = [
                { authUserId: "u-1", account: "alice", authUserName: "alice.zhang", displayName: "Alice" },
                { authUserId: "u-2", account: "bob", authUserName: "", user_name: "bob.li", displayName: "Bob" }
            ]
            return [
                { tag: "creator id matched to a visible user's name", users: users,
                  row: { instanceCode: "i1", instanceName: "alpha", creatorUserId: "u-1", createdAt: "2026-05-27 14:58:03", status: "已授权" },
                  applicant: "alice.zhang", name: "alpha", time: "2026-05-27 14:58", dot: blueDot },
                { tag: "matched user without authUserName gives user_name", users: users,
                  row: { id: "i2", name: "beta", user: "bob", appliedTime: "2026-01-02T03:04:05", status: "运行中" },
                  applicant: "bob.li", name: "beta", time: "2026-01-02 03:04", dot: greenDot },
                { tag: "no visible match keeps the row's own name", users: users,
                  row: { instanceName: "gamma", name: "ignored", creatorUserName: "carol", creatorUserId: "u-9", status: "待审核" },
                  applicant: "carol", name: "gamma", time: "-", dot: amberDot },
                { tag: "creation time before applied time", users: [],
                  row: { name: "delta", creatorUserId: "u-7", createdAt: "2026-02-01T10:00:00", appliedTime: "2025-01-01T00:00:00", status: "已结束" },
                  applicant: "u-7", name: "delta", time: "2026-02-01 10:00", dot: slateDot }
            ]
        }

        function test_instanceRow(data) {
            var card = make(instancesCard, { instances: [data.row], visibleUsers: data.users }, "viewInstanceRequested")
            compare(cell(card, 0, "applicant").value, data.applicant)
            compare(cell(card, 0, "name").value, data.name)
            compare(cell(card, 0, "createdAt").value, data.time)
            var badge = findChild(card, "status_0")
            compare(badge.status, data.row.status)
            compare(String(badge.statusStyle.dot), data.dot)
        }

        // "已授权" is blue among instances and green among requests.
        function test_authorizedColours() {
            var inst = make(instancesCard, { instances: [{ name: "x", status: "已授权" }] }, "viewInstanceRequested")
            compare(findChild(inst, "status_0").statusStyle.dot, blueDot)
            var wl = make(whitelistCard, { audits: [{ applyCode: "a", status: "已授权" }] }, "viewAuditRequested")
            compare(findChild(wl, "status_0").statusStyle.dot, greenDot)
            var ex = make(exportCard, { audits: [{ applyCode: "a", status: "已授权" }] }, "viewExportRequested")
            compare(findChild(ex, "status_0").statusStyle.dot, greenDot)
            compare(findChild(ex, "status_0").displayText, "Authorized")
            LanguageManager.switchLanguage("zh_cn")
            compare(findChild(ex, "status_0").displayText, "已授权")
            compare(findChild(ex, "status_0").displayText, findChild(ex, "status_0").status)
        }

        function test_whitelistRow_data() {
            var argv = { fileName: "argv[prefix]: /usr/bin/python3 /opt/jobs/train.py", fileCode: "c0" }
            return [
                { tag: "command line names the app", row: { applyCode: "A1", applicantUserName: "alice", appName: "python3",
                      instanceName: "inst", applyTime: "2026-05-27T14:58:03", processes: [{ fileName: "python3", isMaster: true }, argv] },
                  code: "A1", applicant: "alice", app: "/usr/bin/python3 /opt/jobs/train.py", instance: "inst", time: "2026-05-27 14:58" },
                { tag: "fallbacks: id, applicant, appName, createdAt", row: { id: "7", applicant: "bob", appName: "vim",
                      createdAt: "2026-03-04 05:06:07", processes: [{ fileName: "vim" }] },
                  code: "7", applicant: "bob", app: "vim", instance: "", time: "2026-03-04 05:06" },
                { tag: "nothing at all", row: {}, code: "", applicant: "", app: "", instance: "", time: "-" }
            ]
        }

        function test_whitelistRow(data) {
            var card = make(whitelistCard, { audits: [data.row] }, "viewAuditRequested")
            compare(cell(card, 0, "applyCode").value, data.code)
            compare(cell(card, 0, "applicant").value, data.applicant)
            compare(cell(card, 0, "appName").value, data.app)
            compare(cell(card, 0, "instance").value, data.instance)
            compare(cell(card, 0, "applyTime").value, data.time)
        }

        function test_exportRow_data() {
            return [
                { tag: "kilobytes", row: { applyCode: "E1", applicantUserName: "alice", fileName: "q3.xlsx", fileSize: 7331, instanceName: "i", applyTime: "2026-05-27 14:58:03" },
                  code: "E1", applicant: "alice", file: "q3.xlsx", size: "7.16 kb", time: "2026-05-27 14:58" },
                { tag: "bytes, fallbacks", row: { id: "E2", applicant: "bob", fileName: "a", fileSize: 512, createdAt: "2026-01-01T08:09:00" },
                  code: "E2", applicant: "bob", file: "a", size: "512 b", time: "2026-01-01 08:09" },
                { tag: "megabytes", row: { applyCode: "E3", fileSize: 104857600 }, code: "E3", applicant: "", file: "", size: "100.00 mb", time: "-" },
                { tag: "petabytes keep their unit", row: { applyCode: "E4", fileSize: 1125899906842624 }, code: "E4", applicant: "", file: "", size: "1.00 PB", time: "-" },
                { tag: "no size", row: { applyCode: "E5" }, code: "E5", applicant: "", file: "", size: "-", time: "-" },
                { tag: "size not a number", row: { applyCode: "E6", fileSize: "big" }, code: "E6", applicant: "", file: "", size: "-", time: "-" }
            ]
        }

        function test_exportRow(data) {
            var card = make(exportCard, { audits: [data.row] }, "viewExportRequested")
            compare(cell(card, 0, "applyCode").value, data.code)
            compare(cell(card, 0, "applicant").value, data.applicant)
            compare(cell(card, 0, "fileName").value, data.file)
            compare(cell(card, 0, "fileSize").value, data.size)
            compare(cell(card, 0, "applyTime").value, data.time)
        }

        // --- middle cuts by width units ---

        function test_cuts_data() {
            return [
                { tag: "4+4: five CJK characters", card: whitelistCard, key: "instance", row: { instanceName: "一二三四五" }, shown: "一二\u2026四五" },
                { tag: "4+4: four CJK characters whole", card: whitelistCard, key: "instance", row: { instanceName: "一二三四" }, shown: "一二三四" },
                { tag: "4+4: nine ASCII characters", card: whitelistCard, key: "applyCode", row: { applyCode: "APPLY0001" }, shown: "APPL\u20260001" },
                { tag: "4+4: eight ASCII characters whole", card: whitelistCard, key: "applyCode", row: { applyCode: "APPLY001" }, shown: "APPLY001" },
                { tag: "4+3: size text", card: exportCard, key: "fileSize", row: { fileSize: 1073741824000 }, shown: "1000\u2026 gb" },
                { tag: "6+6: seven CJK characters", card: instancesCard, key: "name", row: { name: "一二三四五六七" }, shown: "一二三\u2026五六七" },
                { tag: "6+6: six CJK characters whole", card: instancesCard, key: "name", row: { name: "一二三四五六" }, shown: "一二三四五六" },
                { tag: "6+6: mixed", card: instancesCard, key: "applicant", row: { creatorUserName: "ab一二三cd四五" }, shown: "ab一二\u2026cd四五" }
            ]
        }

        function test_cuts(data) {
            var props = {}
            props[data.card === instancesCard ? "instances" : "audits"] = [data.row]
            var card = make(data.card, props, "")
            var c = cell(card, 0, data.key)
            compare(c.displayedText, data.shown)
            compare(c.truncated, data.shown.indexOf("\u2026") >= 0)
        }

        // --- paging and the empty state ---

        function test_paging() {
            var card = make(whitelistCard, { audits: rowsOf(7, "P") }, "viewAuditRequested")
            compare(card.pageCount, 3)
            verify(findChild(card, "pagination").visible)
            verify(!findChild(card, "emptyState").visible)
            compare(cell(card, 0, "applyCode").value, "P0")

            mouseClick(findChild(card, "page_3"))
            tryCompare(card, "currentPage", 3, TestSupport.waitBound)
            compare(card.pageRows.length, 1)
            compare(cell(card, 0, "applyCode").value, "P6")
            compare(findChild(card, "requestRow_1"), null)

            // The View link of a later page hands over that page's row.
            mouseClick(findChild(card, "view_0"))
            compare(viewSpy.count, 1)
            compare(viewSpy.signalArguments[0][0].applyCode, "P6")

            // A shrinking list pulls the page back into range.
            card.audits = rowsOf(4, "Q")
            compare(card.currentPage, 2)
            compare(cell(card, 0, "applyCode").value, "Q3")

            card.audits = rowsOf(3, "R")
            compare(card.currentPage, 1)
            verify(!findChild(card, "pagination").visible, "one page shows no page buttons")
            compare(card.pageRows.length, 3)

            card.audits = []
            compare(card.currentPage, 1)
            compare(card.pageCount, 0)
            verify(findChild(card, "emptyState").visible)
            verify(!findChild(card, "requestTable").visible)
            verify(!findChild(card, "pagination").visible)
        }

        function test_emptyStates_data() {
            return [
                { tag: "instances", card: instancesCard, props: { instances: undefined } },
                { tag: "whitelist", card: whitelistCard, props: { audits: [] } },
                { tag: "export", card: exportCard, props: { audits: null } }
            ]
        }

        function test_emptyStates(data) {
            var card = make(data.card, data.props, "")
            verify(findChild(card, "emptyState").visible)
            compare(findChild(card, "emptyState").message, "No Data")
            verify(!findChild(card, "requestTable").visible)
        }

        // --- the View link ---

        function test_instanceApprover_data() {
            var domain = { creatorUserId: "u-owner", creatorUserName: "owner" }
            var users = [{ authUserId: "u-1", account: "alice", authUserName: "alice" }]
            var row = { instanceCode: "I1", creatorUserId: "u-1", status: "待审核" }
            return [
                { tag: "creator viewing a visible user's instance", user: { userName: "owner", authUserId: "u-owner" }, users: users, row: row, approver: true },
                { tag: "creator matched by id alone", user: { userName: "x", authUserId: "u-owner" }, users: users, row: row, approver: true },
                { tag: "not the creator", user: { userName: "alice", authUserId: "u-1" }, users: users, row: row, approver: false },
                { tag: "applicant not a visible user", user: { userName: "owner", authUserId: "u-owner" }, users: [], row: row, approver: false },
                { tag: "nobody signed in", user: null, users: users, row: row, approver: false }
            ].map(function(c) { c.domain = domain; return c })
        }

        function test_instanceApprover(data) {
            var card = make(instancesCard, { instances: [data.row], visibleUsers: data.users, currentUser: data.user,
                                             domainData: data.domain }, "viewInstanceRequested")
            mouseClick(findChild(card, "view_0"))
            compare(viewSpy.count, 1)
            compare(viewSpy.signalArguments[0][0].instanceCode, "I1")
            compare(viewSpy.signalArguments[0][1], data.approver)
        }

        // The link is there for every status, and hands over the whole row.
        function test_viewOnEveryStatus_data() {
            return [
                { tag: "whitelist", card: whitelistCard, signal: "viewAuditRequested" },
                { tag: "export", card: exportCard, signal: "viewExportRequested" }
            ]
        }

        function test_viewOnEveryStatus(data) {
            var rows = ["待审核", "已授权", "已拒绝"].map(function(s, i) {
                return { applyCode: "C" + i, status: s, processes: [{ fileCode: "f" + i }] }
            })
            var card = make(data.card, { audits: rows }, data.signal)
            for (var i = 0; i < 3; ++i) {
                var link = findChild(card, "view_" + i)
                verify(link.visible)
                mouseClick(link)
            }
            compare(viewSpy.count, 3)
            for (i = 0; i < 3; ++i)
                compare(viewSpy.signalArguments[i][0], rows[i])
        }

        // --- the request cards' status column ---

        // Every known label fits the column whole in both languages; a longer
        // status text is shortened and shows itself whole on hover.
        function test_statusColumnFitsLabels_data() {
            return [
                { tag: "whitelist en", card: whitelistCard, lang: "en", statuses: ["待审核", "已授权", "已拒绝", "已过期"] },
                { tag: "whitelist zh", card: whitelistCard, lang: "zh_cn", statuses: ["待审核", "已授权", "已拒绝", "已过期"] },
                { tag: "export en", card: exportCard, lang: "en", statuses: ["待审核", "已授权", "已拒绝"] },
                { tag: "export zh", card: exportCard, lang: "zh_cn", statuses: ["待审核", "已授权", "已拒绝"] }
            ]
        }

        function test_statusColumnFitsLabels(data) {
            LanguageManager.switchLanguage(data.lang)
            var rows = data.statuses.map(function(s, i) { return { applyCode: "S" + i, status: s } })
            var card = make(data.card, { audits: rows }, "")
            for (var page = 1; page <= card.pageCount; ++page) {
                card.currentPage = page
                for (var i = 0; i < card.pageRows.length; ++i) {
                    var badge = findChild(card, "status_" + i)
                    verify(!badge.truncated, badge.displayText)
                    verify(badge.width >= badge.implicitWidth - 0.5)
                }
            }

            card.audits = [{ applyCode: "X", status: "未知状态(1234567890123)" }]
            var longBadge = findChild(card, "status_0")
            verify(longBadge.truncated)
            var tip = findChild(longBadge, "statusTooltip")
            verify(!tip.bubbleVisible)
            mouseMove(longBadge, longBadge.width / 2, longBadge.height / 2)
            tryCompare(tip, "bubbleVisible", true, TestSupport.waitBound)
            compare(tip.text, "未知状态(1234567890123)")
        }
    }
}
