import QtQuick 2.15
import QtTest 1.15
import Cindrel.Dialogs 1.0
import "qrc:/Cindrel/Dialogs/RequestTexts.js" as RequestTexts

Item {
    id: scene
    width: 1100
    height: 900

    InstanceDetailDialog { id: instanceDialog }
    AppWhitelistDetailDialog { id: whitelistDialog }
    ExportDetailDialog { id: exportDialog }

    SignalSpy { id: approveSpy; signalName: "approveClicked" }
    SignalSpy { id: rejectSpy; signalName: "rejectClicked" }

    TextEdit { id: pasteTarget }
    SignalSpy { id: closedSpy; signalName: "closed" }

    TestCase {
        name: "RequestDetailDialogs"
        when: windowShown

        readonly property string pending: "待审核"

        function cleanup() {
            LanguageManager.switchLanguage("en")
            instanceDialog.close()
            whitelistDialog.close()
            exportDialog.close()
            tryCompare(instanceDialog, "visible", false, TestSupport.waitBound)
            tryCompare(whitelistDialog, "visible", false, TestSupport.waitBound)
            tryCompare(exportDialog, "visible", false, TestSupport.waitBound)
        }

        function field(dialog, name) {
            var f = findChild(dialog.contentItem, name)
            verify(f, name)
            return f
        }

        function show(dialog, props) {
            for (var key in props)
                dialog[key] = props[key]
            approveSpy.target = dialog
            rejectSpy.target = dialog
            approveSpy.clear()
            rejectSpy.clear()
            dialog.open()
            tryCompare(dialog, "opened", true, TestSupport.waitBound)
        }

        function buttons(dialog) {
            return {
                row: findChild(dialog.contentItem, "decisionButtons"),
                approve: findChild(dialog.contentItem, "approveButton"),
                reject: findChild(dialog.contentItem, "rejectButton")
            }
        }

        // --- the instance dialog ---

        function test_instanceFields_data() {
            return [
                { tag: "approver, 100 MB, permanent", props: { isApproverView: true, instanceSize: "100.00 MB", expireAt: 0 },
                  title: "Security Domain Instance Application Details", size: "100.00 Mb", expiry: "Permanent" },
                { tag: "viewer, no deadline", props: { isApproverView: false, instanceSize: "1.50 GB", expireAt: undefined },
                  title: "Security Domain Instance Details", size: "1.50 GB", expiry: "-" },
                { tag: "negative deadline is permanent", props: { isApproverView: false, instanceSize: "", expireAt: -5 },
                  title: "Security Domain Instance Details", size: "-", expiry: "Permanent" },
                { tag: "a deadline", props: { isApproverView: false, instanceSize: "512 B", expireAt: new Date(2030, 0, 2, 3, 4).getTime() },
                  title: "Security Domain Instance Details", size: "512 B", expiry: "2030-01-02 03:04" }
            ]
        }

        function test_instanceFields(data) {
            var props = { instanceId: "INS-0001", status: "已授权", creator: "alice", appliedTime: "2026-05-27 14:58" }
            for (var k in data.props)
                props[k] = data.props[k]
            show(instanceDialog, props)
            compare(instanceDialog.title, data.title)
            compare(field(instanceDialog, "sizeField").shownValue, data.size)
            compare(field(instanceDialog, "expiryField").shownValue, data.expiry)
            compare(field(instanceDialog, "instanceNoField").shownValue, "INS-0001")
            compare(field(instanceDialog, "creatorField").shownValue, "alice")
            compare(field(instanceDialog, "appliedTimeField").shownValue, "2026-05-27 14:58")
            var badge = findChild(field(instanceDialog, "statusField"), "fieldStatus")
            compare(badge.displayText, "Authorized")
            // The dialog colours by the common rule: authorised is green here.
            compare(String(badge.statusStyle.dot), "#00C950")
        }

        // Buttons show for a pending instance the page allows to decide on,
        // and react only while no instance decision is in flight.
        function test_instanceButtons_data() {
            return [
                { tag: "pending, allowed", show: true, status: pending, allow: true, shown: true, enabled: true },
                { tag: "pending, decision in flight", show: true, status: pending, allow: false, shown: true, enabled: false },
                { tag: "read-only domain", show: false, status: pending, allow: true, shown: false },
                { tag: "already authorised", show: true, status: "已授权", allow: true, shown: false },
                { tag: "rejected", show: true, status: "已拒绝", allow: true, shown: false }
            ]
        }

        function test_instanceButtons(data) {
            show(instanceDialog, { instanceId: "I1", status: data.status, showActionButtons: data.show,
                                   allowApproveReject: data.allow })
            var b = buttons(instanceDialog)
            compare(b.row.visible, data.shown)
            if (!data.shown)
                return
            compare(b.approve.active, data.enabled)
            compare(b.reject.active, data.enabled)
            if (data.enabled)
                return
            // Inert while an instance decision is in flight.
            mouseClick(b.approve)
            mouseClick(b.reject)
            compare(approveSpy.count, 0)
            compare(rejectSpy.count, 0)
            verify(instanceDialog.opened)
        }

        // --- decisions in every dialog: one signal, then the dialog closes ---

        function test_decisionClosesDialog_data() {
            return [
                { tag: "instance approve", dialog: instanceDialog, props: { status: pending, showActionButtons: true, allowApproveReject: true }, button: "approveButton" },
                { tag: "instance reject", dialog: instanceDialog, props: { status: pending, showActionButtons: true, allowApproveReject: true }, button: "rejectButton" },
                { tag: "whitelist approve", dialog: whitelistDialog, props: { status: pending, showActionButtons: true }, button: "approveButton" },
                { tag: "whitelist reject", dialog: whitelistDialog, props: { status: pending, showActionButtons: true }, button: "rejectButton" },
                { tag: "export approve", dialog: exportDialog, props: { status: pending, isCreator: true, allowApproveReject: true }, button: "approveButton" },
                { tag: "export reject", dialog: exportDialog, props: { status: pending, isCreator: true, allowApproveReject: true }, button: "rejectButton" }
            ]
        }

        function test_decisionClosesDialog(data) {
            show(data.dialog, data.props)
            closedSpy.target = data.dialog
            closedSpy.clear()
            var button = findChild(data.dialog.contentItem, data.button)
            verify(button.visible)
            mouseClick(button)
            var approved = data.button === "approveButton"
            compare(approveSpy.count, approved ? 1 : 0)
            compare(rejectSpy.count, approved ? 0 : 1)
            tryCompare(closedSpy, "count", 1, TestSupport.waitBound)
            verify(!data.dialog.visible)
        }

        // --- the whitelist dialog ---

        function test_whitelistAnchor_data() {
            var argv = { fileName: "/usr/bin/python3 /opt/train.py", isCmdline: true, cmdline: "/usr/bin/python3 /opt/train.py",
                         matchMode: "prefix", fileCode: "fc-argv", fileHash: "h-argv", isMaster: false }
            var lib = { fileName: "libfoo.so", fileCode: "fc-lib", fileHash: "h-lib", isMaster: false }
            var master = { fileName: "python3", masterFileName: "python3", fileCode: "fc-main", fileHash: "h-main", isMaster: true }
            return [
                { tag: "the main program is the anchor", processes: [argv, lib, master],
                  code: "fc-main", hash: "h-main", appName: "python3",
                  names: ["Command line: /usr/bin/python3 /opt/train.py", "libfoo.so", "Main program: python3"] },
                { tag: "without a main program the first entry", processes: [lib, { fileName: "", fileCode: "fc-2", fileHash: "" }],
                  code: "fc-lib", hash: "h-lib", appName: "libfoo.so", names: ["libfoo.so", "libfoo.so"] },
                { tag: "a command-line anchor keeps the app name", processes: [argv, { fileName: "", fileCode: "x" }],
                  code: "fc-argv", hash: "h-argv", appName: "Given Name",
                  names: ["Command line: /usr/bin/python3 /opt/train.py", "Given Name"] },
                { tag: "an anchor without a name keeps the app name", processes: [{ fileCode: "fc-n", fileHash: "h-n", isMaster: true }],
                  code: "fc-n", hash: "h-n", appName: "Given Name", names: ["Main program: -"] },
                { tag: "no entries", processes: [], code: "", hash: "", appName: "Given Name", names: [] }
            ]
        }

        function test_whitelistAnchor(data) {
            show(whitelistDialog, { applyCode: "W1", status: pending, processes: data.processes, appName: "Given Name" })
            compare(whitelistDialog.fileCode, data.code)
            compare(whitelistDialog.fileHash, data.hash)
            compare(whitelistDialog.appName, data.appName)
            compare(field(whitelistDialog, "appNameField").shownValue, data.appName)
            var list = findChild(whitelistDialog.contentItem, "fileRows")
            compare(list.count, data.names.length)
            for (var i = 0; i < data.names.length; ++i) {
                list.positionViewAtIndex(i, 0)
                var name = "fileRow_" + i
                tryVerify(function() { return findChild(list, name) !== null }, TestSupport.waitBound, name)
                compare(findChild(findChild(list, name), "fileName").value, data.names[i])
            }
            compare(findChild(whitelistDialog.contentItem, "noFilesText").visible, data.names.length === 0)
        }

        // The anchor follows the entries while the dialog is open, too.
        function test_whitelistAnchorFollowsProcesses() {
            show(whitelistDialog, { status: pending, processes: [{ fileName: "a", fileCode: "c1", fileHash: "h1" }] })
            compare(whitelistDialog.fileCode, "c1")
            whitelistDialog.processes = [{ fileName: "b", fileCode: "c2", fileHash: "h2", isMaster: true }]
            compare(whitelistDialog.fileCode, "c2")
            compare(whitelistDialog.fileHash, "h2")
            compare(whitelistDialog.appName, "b")
            whitelistDialog.processes = []
            compare(whitelistDialog.fileCode, "")
            compare(whitelistDialog.fileHash, "")
        }

        function test_whitelistTitleAndButtons_data() {
            return [
                { tag: "pending, may decide", status: pending, show: true, title: "App Whitelist Application", shown: true },
                { tag: "pending, decision in flight or read-only", status: pending, show: false, title: "App Whitelist Application", shown: false },
                { tag: "authorised", status: "已授权", show: true, title: "App Whitelist Details", shown: false },
                { tag: "expired", status: "已过期", show: true, title: "App Whitelist Details", shown: false }
            ]
        }

        function test_whitelistTitleAndButtons(data) {
            show(whitelistDialog, { status: data.status, showActionButtons: data.show, processes: [] })
            compare(whitelistDialog.title, data.title)
            compare(buttons(whitelistDialog).row.visible, data.shown)
        }

        function test_whitelistFieldsAndCommandLine_data() {
            var longCmd = "/usr/bin/python3 -u /opt/jobs/train_model_with_a_really_long_script_name.py --epochs 10 --data /srv/instances/inst-1/datasets/imagenet"
            return [
                { tag: "prefix", commandLine: longCmd, matchMode: "prefix", section: true,
                  mode: "Prefix match: the process may append further arguments." },
                { tag: "exact", commandLine: "/bin/ls -l", matchMode: "exact", section: true,
                  mode: "Exact match: the command line must match argument for argument." },
                { tag: "no command line", commandLine: "", matchMode: "", section: false }
            ]
        }

        function test_whitelistFieldsAndCommandLine(data) {
            show(whitelistDialog, { applyCode: "", status: "已拒绝", creator: "bob", instanceName: "", appliedTime: "2026-05-27 14:58",
                                    expireAt: 0, commandLine: data.commandLine, matchMode: data.matchMode, processes: [] })
            compare(field(whitelistDialog, "applyNoField").shownValue, "-")
            compare(field(whitelistDialog, "applicantField").shownValue, "bob")
            compare(field(whitelistDialog, "instanceNameField").shownValue, "-")
            compare(field(whitelistDialog, "appliedTimeField").shownValue, "2026-05-27 14:58")
            compare(field(whitelistDialog, "expiryField").shownValue, "Permanent")
            compare(findChild(field(whitelistDialog, "statusField"), "fieldStatus").displayText, "Rejected")
            var section = findChild(whitelistDialog.contentItem, "commandLineSection")
            compare(section.visible, data.section)
            if (!data.section)
                return
            var cmd = findChild(section, "commandLineText")
            // Shown whole, wrapped rather than elided.
            compare(cmd.text, data.commandLine)
            verify(cmd.contentWidth <= cmd.width + 0.5)
            compare(findChild(section, "matchModeText").text, data.mode)
        }

        // Five rows are visible; more scroll inside the table.
        function test_whitelistFileTableHeight_data() {
            return [{ tag: "empty", n: 0, rows: 1 }, { tag: "three", n: 3, rows: 3 }, { tag: "five", n: 5, rows: 5 }, { tag: "eight", n: 8, rows: 5 }]
        }

        function test_whitelistFileTableHeight(data) {
            var procs = []
            for (var i = 0; i < data.n; ++i)
                procs.push({ fileName: "f" + i, fileCode: "c" + i, fileHash: "h" + i })
            show(whitelistDialog, { status: pending, processes: procs })
            var table = findChild(whitelistDialog.contentItem, "fileTable")
            tryCompare(table, "height", 36 + 36 * data.rows + 2, TestSupport.waitBound)
            var list = findChild(table, "fileRows")
            compare(list.count, data.n)
            compare(list.contentHeight > list.height, data.n > 5)
        }

        function test_whitelistHashCopyAndBubble() {
            var hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"
            show(whitelistDialog, { status: pending, processes: [{ fileName: "python3", fileCode: "c", fileHash: hash, isMaster: true },
                                                                 { fileName: "nohash.py", fileCode: "d" }] })
            var list = findChild(whitelistDialog.contentItem, "fileRows")
            tryVerify(function() { return findChild(list, "fileRow_1") !== null }, TestSupport.waitBound)
            var first = findChild(list, "fileRow_0")
            var second = findChild(list, "fileRow_1")
            compare(findChild(second, "fileHash").text, "-")
            verify(!findChild(second, "copyHash").visible, "no copy control without a hash")

            var hashText = findChild(first, "fileHash")
            verify(hashText.truncated, "a long hash is cut in the middle")
            var bubble = findChild(whitelistDialog.contentItem, "hashBubble")
            verify(!bubble.visible)
            mouseMove(hashText, hashText.width - 4, hashText.height / 2)
            tryCompare(bubble, "visible", true, TestSupport.waitBound)
            compare(bubble.hash, hash)
            // Above the pointer and inside the dialog.
            var pos = bubble.mapToItem(whitelistDialog.contentItem, 0, 0)
            var pointer = hashText.mapToItem(whitelistDialog.contentItem, hashText.width - 4, hashText.height / 2)
            verify(pos.y + bubble.height <= pointer.y, "bubble above the pointer")
            verify(pos.x >= -0.5 && pos.x + bubble.width <= whitelistDialog.availableWidth + 0.5, "bubble inside the dialog")
            mouseMove(findChild(second, "fileHash"), 2, 2)
            tryCompare(bubble, "visible", false, TestSupport.waitBound)

            var copy = findChild(first, "copyHash")
            verify(String(copy.source).indexOf("icon-copy.svg") >= 0)
            mouseClick(copy)
            verify(String(copy.source).indexOf("icon-check-success.svg") >= 0)
            pasteTarget.text = ""
            pasteTarget.paste()
            compare(pasteTarget.text, hash)
            tryVerify(function() { return String(copy.source).indexOf("icon-copy.svg") >= 0 }, TestSupport.waitBound)
        }

        // --- the export dialog ---

        function test_exportFields_data() {
            return [
                { tag: "texts and maps", files: ["/data/a.csv", { fileName: "b.csv", filePath: "/x/b.csv" }, { filePath: "/data/c.csv" }, { name: "d.csv" }],
                  lines: ["/data/a.csv", "b.csv", "/data/c.csv", "d.csv"], size: 7331, sizeText: "7.16 kb",
                  applyTime: "2026-05-27T14:58:03.120+08:00", time: "2026-05-27 14:58" },
                { tag: "no files, bytes", files: [], lines: [], size: 512, sizeText: "512 b",
                  applyTime: "2026-05-27 14:58:03", time: "2026-05-27 14:58" },
                { tag: "invalid size, odd time", files: ["only.txt"], lines: ["only.txt"], size: -1, sizeText: "-",
                  applyTime: "yesterday", time: "yesterday" }
            ]
        }

        function test_exportFields(data) {
            show(exportDialog, { exportId: "EXP-1", applicant: "carol", fileSize: data.size, status: pending,
                                 applyTime: data.applyTime, files: data.files })
            compare(exportDialog.title, "File Export Details")
            compare(field(exportDialog, "applyNoField").shownValue, "EXP-1")
            compare(field(exportDialog, "applicantField").shownValue, "carol")
            compare(field(exportDialog, "applyTimeField").shownValue, data.time)
            compare(field(exportDialog, "fileCountField").shownValue, String(data.lines.length))
            compare(field(exportDialog, "fileSizeField").shownValue, data.sizeText)
            var list = findChild(exportDialog.contentItem, "fileList")
            compare(list.count, data.lines.length)
            for (var i = 0; i < data.lines.length; ++i) {
                var name = "fileLine_" + i
                tryVerify(function() { return findChild(list, name) !== null }, TestSupport.waitBound, name)
                compare(findChild(list, name).value, data.lines[i])
            }
        }

        // 20 per line, 8 between lines, 26 of margins, at least one line, at most 158.
        function test_exportFileBoxHeight_data() {
            return [{ tag: "none", n: 0, h: 46 }, { tag: "one", n: 1, h: 46 }, { tag: "three", n: 3, h: 102 },
                    { tag: "four", n: 4, h: 130 }, { tag: "five", n: 5, h: 158 }, { tag: "nine", n: 9, h: 158 }]
        }

        function test_exportFileBoxHeight(data) {
            var files = []
            for (var i = 0; i < data.n; ++i)
                files.push("file" + i + ".bin")
            show(exportDialog, { status: pending, files: files })
            tryCompare(findChild(exportDialog.contentItem, "fileListBox"), "height", data.h, TestSupport.waitBound)
            var list = findChild(exportDialog.contentItem, "fileList")
            compare(list.contentHeight > list.height + 0.5, data.n > 5)
        }

        function test_exportButtons_data() {
            return [
                { tag: "creator, allowed, pending", allow: true, creator: true, status: pending, shown: true },
                { tag: "not the creator", allow: true, creator: false, status: pending, shown: false },
                { tag: "decision in flight or read-only", allow: false, creator: true, status: pending, shown: false },
                { tag: "authorised", allow: true, creator: true, status: "已授权", shown: false }
            ]
        }

        function test_exportButtons(data) {
            show(exportDialog, { status: data.status, isCreator: data.creator, allowApproveReject: data.allow, files: [] })
            compare(buttons(exportDialog).row.visible, data.shown)
        }

        function test_minuteForm_data() {
            return [
                { tag: "blank between", v: "2026-05-27 14:58:03", r: "2026-05-27 14:58" },
                { tag: "T, fraction and zone", v: "2026-05-27T14:58:03.120+08:00", r: "2026-05-27 14:58" },
                { tag: "no seconds", v: "2026-05-27 14:58", r: "2026-05-27 14:58" },
                { tag: "several blanks", v: "2026-05-27   14:58:03", r: "2026-05-27 14:58" },
                { tag: "trimmed", v: "  2026-05-27 14:58:03 ", r: "2026-05-27 14:58" },
                { tag: "blank then zone", v: "2026-05-27 14:58:03Z", r: "2026-05-27 14:58" },
                { tag: "date alone unchanged", v: "2026-05-27", r: "2026-05-27" },
                { tag: "other text unchanged", v: "27/05/2026 14:58", r: "27/05/2026 14:58" },
                { tag: "empty", v: "", r: "" },
                { tag: "missing", v: undefined, r: "" }
            ]
        }

        function test_minuteForm(data) {
            compare(RequestTexts.minuteForm(data.v), data.r)
        }

        function test_chineseTexts() {
            LanguageManager.switchLanguage("zh_cn")
            show(whitelistDialog, { status: pending, showActionButtons: true, commandLine: "/bin/ls", matchMode: "exact",
                                    processes: [{ isCmdline: true, cmdline: "/bin/ls", fileName: "/bin/ls" }] })
            compare(whitelistDialog.title, "应用白名单申请")
            compare(findChild(field(whitelistDialog, "statusField"), "fieldStatus").displayText, "待审核")
            tryVerify(function() { return findChild(whitelistDialog.contentItem, "fileRow_0") !== null }, TestSupport.waitBound)
            compare(findChild(findChild(whitelistDialog.contentItem, "fileRow_0"), "fileName").value, "命令行: /bin/ls")
            compare(findChild(whitelistDialog.contentItem, "approveButton").text, "批准")
            compare(findChild(whitelistDialog.contentItem, "rejectButton").text, "拒绝")
            whitelistDialog.close()
            show(instanceDialog, { isApproverView: false, expireAt: 0 })
            compare(instanceDialog.title, "安全域实例详情")
            compare(field(instanceDialog, "expiryField").shownValue, "永久")
        }
    }
}
