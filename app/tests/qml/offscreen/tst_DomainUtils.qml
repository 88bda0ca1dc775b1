import QtQuick 2.15
import QtTest 1.15
import "qrc:/Cindrel/Pages/DomainUtils.js" as DU
import "qrc:/Cindrel/Pages/DateTimeUtils.js" as DT

TestCase {
    name: "DomainScripts"

    function test_toJsArray() {
        compare(DU.toJsArray(undefined), [])
        compare(DU.toJsArray(0), [])
        compare(DU.toJsArray("abc"), [])
        compare(DU.toJsArray(5), [])
        compare(DU.toJsArray({ length: 2, 0: "a", 1: "b" }), ["a", "b"])
        compare(DU.toJsArray({ a: 1 }), [])
        var src = [1, 2]
        var copy = DU.toJsArray(src)
        copy.push(3)
        compare(src, [1, 2])
    }

    function test_instanceStatus_data() {
        return [
            { tag: "number 3", v: 3, r: "运行中" },
            { tag: "text 0", v: "0", r: "待审核" },
            { tag: "6", v: 6, r: "已过期" },
            { tag: "7 unknown", v: 7, r: "未知状态(7)" },
            { tag: "text 12 unknown", v: "12", r: "未知状态(12)" },
            { tag: "leading zero is not a known code", v: "01", r: "未知状态(01)" },
            { tag: "text passes", v: "已结束", r: "已结束" },
            { tag: "blanks", v: "   ", r: "" },
            { tag: "missing", v: undefined, r: "" },
        ]
    }

    function test_instanceStatus(data) {
        compare(DU.normalizeInstanceStatus(data.v), data.r)
    }

    function test_normalizeInstance() {
        var raw = { instance_code: "i-1", instanceName: "vm", instanceStatus: 1, volumnSize: 10,
                    authUserName: "bob", authUserId: "u-9", totalRunTime: 42, extra: "kept" }
        var n = DU.normalizeInstance(raw)
        compare(n.id, "i-1")
        compare(n.instanceCode, "i-1")
        compare(n.name, "vm")
        compare(n.instanceName, "vm")
        compare(n.status, "已授权")
        compare(n.size, 10)
        compare(n.creatorUserId, "u-9")
        compare(n.creatorUserName, "bob")
        compare(n.authUserId, "u-9")
        compare(n.applicantAccount, "bob")
        compare(n.user, "bob")
        compare(n.duration, 42)
        compare(n.extra, "kept")
        verify(raw.id === undefined, "the raw record is not changed")

        // "when present": an existing status key wins even when empty, and a
        // zero size or duration is kept.
        var p = DU.normalizeInstance({ status: "", instanceStatus: 2, size: 0, volumnSize: 5, duration: 0, totalRunTime: 9 })
        compare(p.status, "")
        compare(p.size, 0)
        compare(p.duration, 0)
        // "else": an empty value falls through to the next key.
        var q = DU.normalizeInstance({ id: "", instanceCode: "c", creatorUserId: 0, creator: "carol" })
        compare(q.id, "c")
        compare(q.creatorUserId, "carol")
        compare(q.user, "carol")
        compare(DU.normalizeInstances([{ id: "a" }, { id: "b" }]).map(function(i) { return i.id }), ["a", "b"])
        compare(DU.normalizeInstances(null), [])
    }

    function test_visibleUsers() {
        var inst = { creatorUserId: " u-1 ", user: "" }
        var users = [{ authUserName: "nobody", account: "x" },
                     { user_id: "u-1", authUserName: "  Alice  " },
                     { authUserId: "u-1", user_name: "second" }]
        verify(DU.visibleUserMatchesInstance(users[1], inst))
        verify(!DU.visibleUserMatchesInstance(users[0], inst))
        verify(!DU.visibleUserMatchesInstance(null, inst))
        verify(!DU.visibleUserMatchesInstance({ account: "" }, { user: "" }), "empty keys never match")
        compare(DU.resolveInstanceApplicantText(inst, users), "Alice")
        compare(DU.resolveInstanceApplicantText({ applicantUserName: " zed ", authUserId: "q" }, users), "zed")
        compare(DU.resolveInstanceApplicantText({}, users), "")
        compare(DU.visibleUserText({ user_name: " n " }, "fb"), "n")
        compare(DU.visibleUserText({}, "fb"), "fb")
        verify(DU.isInstanceCreatorVisibleUser(inst, users))
        verify(!DU.isInstanceCreatorVisibleUser({ user: "other" }, users))
    }

    function test_whitelistProcesses() {
        var row = { rawFiles: [
            { path: "C:\\Program Files\\App\\app.exe", hash: "h1", isMaster: 1 },
            { fileName: "argv[prefix]: /usr/bin/tool --flag\nsecond line", fileCode: "f2" },
            { filePath: "/opt/dir/", status: "ok" },
            { appName: "named" } ] }
        var procs = DU.resolveWhitelistProcessesByRow(row)
        compare(procs.length, 4)
        compare(procs[0].isCmdline, true)
        compare(procs[0].fileName, "/usr/bin/tool --flag\nsecond line")
        compare(procs[0].matchMode, "prefix")
        compare(procs[0].fileCode, "f2")
        var byName = {}
        for (var i = 1; i < procs.length; ++i)
            byName[procs[i].fileName] = procs[i]
        var exe = byName["app.exe"]
        verify(exe !== undefined)
        compare(exe.filePath, "C:\\Program Files\\App\\app.exe")
        compare(exe.fileHash, "h1")
        compare(exe.isMaster, true)
        compare(exe.masterFileName, "app.exe")
        compare(exe.isCmdline, false)
        compare(exe.cmdline, "")
        verify(byName["/opt/dir/"] !== undefined, "a path ending in a separator keeps the whole path")
        compare(byName["named"].filePath, "")
        compare(DU.whitelistCommandLine(procs), { cmdline: "/usr/bin/tool --flag\nsecond line", matchMode: "prefix" })
        compare(DU.whitelistCommandLine(undefined), { cmdline: "", matchMode: "" })
        compare(DU.resolveWhitelistProcessesByRow({ processes: [{ fileName: "p" }], rawFiles: [{ fileName: "r" }] })[0].fileName, "p")
        compare(DU.resolveWhitelistProcessesByRow({}), [])
        verify(DU.parseArgvDisplay("argv[exact]:x") === null, "a whitespace character must follow the colon")
        compare(DU.parseArgvDisplay("argv[exact]: a b").cmdline, "a b")
        verify(DU.parseArgvDisplay("argv[other]: a") === null)
    }

    function test_dedupe() {
        var wl = [{ applyCode: "A", n: 1 }, { applyCode: " A ", n: 2 }, { id: "A", n: 3 },
                  { instanceId: "i", appName: "x", n: 4 }, { instanceId: "i", appName: "x", n: 5 },
                  { n: 6 }, { n: 7 }, { instanceId: "i", appName: "y", n: 8 }]
        compare(DU.dedupeWhitelistAudits(wl).map(function(r) { return r.n }), [1, 4, 6, 8])
        var ex = [{ applyCode: "A", fileCode: "f1", n: 1 }, { applyCode: "A", fileCode: "f2", n: 2 },
                  { applyCode: "A", fileCode: " f1", n: 3 },
                  { instanceId: "i", fileCode: "f", fileHash: "h", n: 4 },
                  { instanceId: "i", fileCode: "f", fileHash: "h", n: 5 },
                  { instanceId: "i", fileCode: "f", fileHash: "g", n: 6 }]
        compare(DU.dedupeExportAudits(ex).map(function(r) { return r.n }), [1, 2, 4, 6])
    }

    function test_domainRules() {
        var inactive = ["已关闭", " 创建失败 ", "停用", "已停用", "停用中"]
        for (var i = 0; i < inactive.length; ++i)
            verify(DU.isDomainInactiveStatus(inactive[i]), inactive[i])
        verify(!DU.isDomainInactiveStatus("正常"))
        verify(!DU.isDomainInactiveStatus(undefined))

        // The creator test matches across keys.
        verify(DU.isCurrentUserDomainCreator({ userName: "alice" }, { creatorUserId: " alice " }))
        verify(DU.isCurrentUserDomainCreator({ authUserId: "u1" }, { creator: "u1" }))
        verify(!DU.isCurrentUserDomainCreator({ userName: "" }, { creator: "" }))
        verify(!DU.isCurrentUserDomainCreator(null, { creator: "x" }))
        verify(!DU.isCurrentUserDomainCreator({ userName: "bob" }, { creator: "alice" }))

        compare(DU.domainCreatorDisplayText({ creatorUserName: " ", creator: " c ", userId: "u" }), "c")
        compare(DU.domainCreatorDisplayText({ authUserId: "a", userId: "u" }), "a")
        compare(DU.domainCreatorDisplayText(undefined), "")

        var d = DU.emptyDomainDetail("n", undefined)
        compare(d.name, "n")
        compare(d.pubKey, "")
        compare(d.instances, [])
        compare(d.isInactive, false)
        compare(d.exportAudits, [])
    }

    function test_payer_data() {
        return [
            { tag: "user", p: "使用者", r: "User" },
            { tag: "user, service form", p: " 安全域使用方 ", r: "User" },
            { tag: "creator", p: "创建者", r: "Creator" },
            { tag: "creator side", p: "创建方", r: "Creator" },
            { tag: "empty", p: "  ", r: "-" },
            { tag: "other passes", p: "someone", r: "someone" },
        ]
    }

    function test_payer(data) {
        compare(DU.formatPayerText(data.p), data.r)
    }

    function test_payerLabels() {
        compare(DU.formatPayerText("使用方", "C", "U", "E"), "U")
        compare(DU.formatPayerText("创建者", "C", "U", "E"), "C")
        compare(DU.formatPayerText("", "C", "U", "E"), "E")
    }

    function test_sortableTime() {
        var blank = DT.toSortableTime("2025-03-01 14:05:09")
        verify(blank > 0)
        compare(DT.toSortableTime("2025-03-01T14:05:09"), blank)
        compare(DT.toSortableTime(" 2025-03-01T14:05:09 "), blank)
        compare(DT.toSortableTime(""), 0)
        compare(DT.toSortableTime(undefined), 0)
        compare(DT.toSortableTime("garbage"), 0)
        // A zone offset cut after its colon still reads as that offset.
        compare(DT.toSortableTime("2025-03-01T14:05:09+08:"), Date.UTC(2025, 2, 1, 6, 5, 9))
        // Not a valid date-time, but it starts with one: read as UTC.
        compare(DT.toSortableTime("2025-03-01 14:05 and more"), Date.UTC(2025, 2, 1, 14, 5, 0))
        compare(DT.toSortableTime("2025-3-1x"), Date.UTC(2025, 2, 1))
    }

    function test_sortByTimeDesc() {
        var list = [{ id: "old", t: "2024-01-01 00:00:00" }, { id: "none", t: "garbage" },
                    { id: "new", t: "2025-06-01 10:00:00" }, { id: "second", u: "2025-01-01T00:00:00" },
                    { id: "empty", t: "" }]
        var sorted = DT.sortByTimeDesc(list, "t", "u")
        compare(sorted.slice(0, 3).map(function(e) { return e.id }), ["new", "second", "old"])
        compare(sorted.slice(3).map(function(e) { return e.id }).sort(), ["empty", "none"])
        compare(list[0].id, "old", "the input keeps its order")
        compare(DT.sortByTimeDesc(list, "t").map(function(e) { return e.id }).indexOf("second") >= 2, true)
        compare(DT.sortByTimeDesc("not a list", "t"), [])
        compare(DT.sortByTimeDesc(undefined, "t"), [])
    }
}
