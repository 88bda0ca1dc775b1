import QtQuick 2.15
import QtTest 1.15
import Cindrel.Theme 1.0 as Theme

TestCase {
    name: "Theme"

    function cleanup() {
        LanguageManager.switchLanguage("en")
    }

    function test_statusStyles_data() {
        var green = "#00C950", amber = "#F0B100", red = "#D4183D", slate = "#90A1B9"
        return [
            { tag: "normal", status: "正常", dot: green, text: "Normal" },
            { tag: "running", status: "运行中", dot: green, text: "Running" },
            { tag: "authorized", status: "已授权", dot: green, text: "Authorized" },
            { tag: "pending", status: "待审核", dot: amber, text: "Pending Review" },
            { tag: "rejected", status: "已拒绝", dot: red, text: "Rejected" },
            { tag: "creation failed", status: "创建失败", dot: red, text: "Creation Failed" },
            { tag: "suspended", status: "停用", dot: red, text: "Suspended" },
            { tag: "already suspended, padded", status: "  已停用 ", dot: red, text: "Suspended" },
            { tag: "suspending takes the default", status: "停用中", dot: slate, text: "Suspended" },
            { tag: "closed", status: "已关闭", dot: slate, text: "Closed" },
            { tag: "ended", status: "已结束", dot: slate, text: "Ended" },
            { tag: "paused", status: "已暂停", dot: slate, text: "Paused" },
            { tag: "expired", status: "已过期", dot: slate, text: "Expired" },
            { tag: "unknown, trimmed", status: "  something else ", dot: slate, text: "something else" },
            { tag: "empty", status: "", dot: slate, text: "" },
        ]
    }

    function test_statusStyles(data) {
        compare(Theme.Colors.getStatusColor(data.status).dot, data.dot)
        compare(Theme.Colors.translateStatus(data.status), data.text)
    }

    function test_statusEdges() {
        compare(Theme.Colors.translateStatus(undefined), "")
        compare(Theme.Colors.translateStatus(null), "")
        compare(Theme.Colors.getStatusColor(undefined).bg, "#f1f5f9")
        var green = Theme.Colors.getStatusColor("正常")
        compare([green.bg, green.border, green.text], ["#dcfce7", "#b9f8cf", "#008236"])
        // Instance lists show authorised instances in blue, everything else as usual.
        compare(Theme.Colors.getInstanceStatusColor("已授权").dot, "#2B7FFF")
        compare(Theme.Colors.getInstanceStatusColor("已授权").bg, "#dbeafe")
        compare(Theme.Colors.getStatusColor("已授权").dot, "#00C950")
        compare(Theme.Colors.getInstanceStatusColor("已拒绝").dot, "#D4183D")
    }

    function test_statusTranslatedInChinese() {
        LanguageManager.switchLanguage("zh_cn")
        compare(Theme.Colors.translateStatus(" 已停用 "), "已停用")
        compare(Theme.Colors.translateStatus("待审核"), "待审核")
        compare(Theme.Colors.translateStatus("unknown"), "unknown")
        compare(Theme.Utils.formatExpiry(0), "永久")
    }

    function test_normalizeVolume_data() {
        return [
            { tag: "MiB", v: 100, r: 104857600 },
            { tag: "bytes at 2 GiB", v: 2147483648, r: 2147483648 },
            { tag: "exactly 1 GiB is bytes", v: 1073741824, r: 1073741824 },
            { tag: "MiB as text", v: "2", r: 2097152 },
            { tag: "negative", v: -5, r: 0 },
            { tag: "zero", v: 0, r: 0 },
            { tag: "not a number", v: "abc", r: 0 },
            { tag: "missing", v: undefined, r: 0 },
            { tag: "null", v: null, r: 0 },
        ]
    }

    function test_normalizeVolume(data) {
        compare(Theme.Utils.normalizeVolumeToBytes(data.v), data.r)
    }

    function test_formatSize_data() {
        return [
            { tag: "zero", v: 0, r: "0 B" },
            { tag: "bytes", v: 1023, r: "1023 B" },
            { tag: "KB", v: 1536, r: "1.50 KB" },
            { tag: "exactly 1 MB", v: 1048576, r: "1.00 MB" },
            { tag: "GB", v: 1.5 * 1073741824, r: "1.50 GB" },
            { tag: "TB", v: 2 * Math.pow(1024, 4), r: "2.00 TB" },
            { tag: "PB", v: 3 * Math.pow(1024, 5), r: "3.00 PB" },
            { tag: "beyond PB stays PB", v: 2048 * Math.pow(1024, 5), r: "2048.00 PB" },
            { tag: "text number", v: "2048", r: "2.00 KB" },
            { tag: "negative", v: -1, r: "-" },
            { tag: "not a number", v: "x", r: "-" },
            { tag: "missing", v: undefined, r: "-" },
        ]
    }

    function test_formatSize(data) {
        compare(Theme.Utils.formatSize(data.v), data.r)
    }

    function test_formatDateTime() {
        var local = new Date(2025, 2, 1, 4, 5, 9)
        compare(Theme.Utils.formatDateTime(local), "2025-03-01 04:05")
        compare(Theme.Utils.formatDateTime(local.getTime()), "2025-03-01 04:05")
        compare(Theme.Utils.formatDateTime("2025-03-01 14:05:09"), "2025-03-01 14:05")
        compare(Theme.Utils.formatDateTime("2025-12-31T23:59:00"), "2025-12-31 23:59")
        compare(Theme.Utils.formatDateTime(undefined), "-")
        compare(Theme.Utils.formatDateTime(null), "-")
        compare(Theme.Utils.formatDateTime("not a date"), "not a date")
    }

    function test_formatExpiry() {
        var t = new Date(2030, 0, 2, 3, 4).getTime()
        compare(Theme.Utils.formatExpiry(t), "2030-01-02 03:04")
        compare(Theme.Utils.formatExpiry(0), "Permanent")
        compare(Theme.Utils.formatExpiry(-1), "Permanent")
        compare(Theme.Utils.formatExpiry(""), "-")
        compare(Theme.Utils.formatExpiry(undefined), "-")
        compare(Theme.Utils.formatExpiry(null), "-")
        compare(Theme.Utils.formatExpiry(Infinity), "-")
        compare(Theme.Utils.formatExpiry("abc"), "-")
    }

    function test_displayWidth_data() {
        return [
            { tag: "ascii", v: "abc", r: 3 },
            { tag: "han", v: "安全域", r: 6 },
            { tag: "mixed", v: "a安b", r: 4 },
            { tag: "hangul", v: "한", r: 2 },
            { tag: "full-width letter", v: "Ａ", r: 2 },
            { tag: "half-width katakana is narrow", v: "ｱ", r: 1 },
            { tag: "full-width won sign", v: "￦", r: 2 },
            { tag: "outside the ranges", v: "é", r: 1 },
            { tag: "astral character counts once", v: "😀", r: 1 },
            { tag: "empty", v: "", r: 0 },
            { tag: "missing", v: undefined, r: 0 },
        ]
    }

    function test_displayWidth(data) {
        compare(Theme.Utils.displayWidth(data.v), data.r)
    }

    function test_truncateText_data() {
        return [
            { tag: "fits", v: "abcdef", max: 6, head: 2, tail: 2, r: "abcdef" },
            { tag: "ascii", v: "abcdefghij", max: 6, head: 3, tail: 2, r: "abc...ij" },
            { tag: "wide head stops before the budget", v: "安全域名称很长", max: 6, head: 3, tail: 4, r: "安...很长" },
            { tag: "mixed tail", v: "abcdef安", max: 4, head: 2, tail: 3, r: "ab...f安" },
            { tag: "zero budgets", v: "abcdef", max: 3, head: 0, tail: 0, r: "..." },
        ]
    }

    function test_truncateText(data) {
        compare(Theme.Utils.truncateText(data.v, data.max, data.head, data.tail), data.r)
    }

    function test_dataManagerLogout() {
        var dm = Theme.DataManager
        var seen = []
        function onOut() { seen.push(dm.isLoggedIn) }
        dm.currentUser = { userName: "alice" }
        verify(dm.isLoggedIn)
        dm.userLoggedOut.connect(onOut)
        dm.logoutUser()
        dm.userLoggedOut.disconnect(onOut)
        compare(seen, [false])
        compare(dm.currentUser, null)
    }
}
