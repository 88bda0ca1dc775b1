pragma Singleton
import QtQuick 2.15

// Formatting helpers shared by the screens.
QtObject {
    function isMissing(value) {
        return value === undefined || value === null || value === ""
    }

    // Volumes arrive in MiB (older local records) or in bytes (synchronised
    // records); anything of at least 1 GiB is taken as bytes already.
    function normalizeVolumeToBytes(size) {
        var n = Number(size)
        if (isMissing(size) || typeof size === "boolean" || !isFinite(n) || n <= 0)
            return 0
        if (n >= 1073741824)
            return n
        return n * 1048576
    }

    function formatSize(bytes) {
        if (isMissing(bytes) || typeof bytes === "boolean")
            return "-"
        var n = Number(bytes)
        if (!isFinite(n) || n < 0)
            return "-"
        var units = ["PB", "TB", "GB", "MB", "KB"]
        for (var i = 0; i < units.length; ++i) {
            var step = Math.pow(1024, units.length - i)
            if (n >= step)
                return (n / step).toFixed(2) + " " + units[i]
        }
        return Math.floor(n) + " B"
    }

    function pad2(n) {
        return n < 10 ? "0" + n : String(n)
    }

    function formatDateTime(value) {
        if (isMissing(value))
            return "-"
        var date
        if (value instanceof Date)
            date = value
        else if (typeof value === "number")
            date = new Date(value)
        else {
            var text = String(value).trim()
            date = new Date(text.indexOf("T") < 0 ? text.replace(" ", "T") : text)
        }
        if (isNaN(date.getTime()))
            return value
        return date.getFullYear() + "-" + pad2(date.getMonth() + 1) + "-" + pad2(date.getDate())
                + " " + pad2(date.getHours()) + ":" + pad2(date.getMinutes())
    }

    // An authorisation deadline in epoch milliseconds; 0 or less is permanent.
    function formatExpiry(value) {
        if (isMissing(value))
            return "-"
        var n = Number(value)
        if (typeof value === "boolean" || !isFinite(n))
            return "-"
        if (n <= 0)
            return qsTr("Permanent")
        return formatDateTime(n)
    }

    function isWideCodePoint(c) {
        return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303F)
                || (c >= 0x3040 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7AF)
                || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE10 && c <= 0xFE1F)
                || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60)
                || (c >= 0xFFE0 && c <= 0xFFE6)
    }

    // The characters of a text as code points (a surrogate pair is one character).
    function characters(text) {
        var s = isMissing(text) ? "" : String(text)
        var out = []
        for (var i = 0; i < s.length; ) {
            var c = s.codePointAt(i)
            var len = c > 0xFFFF ? 2 : 1
            out.push(s.substr(i, len))
            i += len
        }
        return out
    }

    function charWidth(ch) {
        return isWideCodePoint(ch.codePointAt(0)) ? 2 : 1
    }

    function displayWidth(text) {
        var chars = characters(text)
        var width = 0
        for (var i = 0; i < chars.length; ++i)
            width += charWidth(chars[i])
        return width
    }

    function truncateText(text, maxLen, headLen, tailLen) {
        var s = isMissing(text) ? "" : String(text)
        if (displayWidth(s) <= maxLen)
            return s
        var chars = characters(s)
        var head = "", used = 0, i
        for (i = 0; i < chars.length; ++i) {
            var w = charWidth(chars[i])
            if (used + w > headLen)
                break
            head += chars[i]
            used += w
        }
        var tail = ""
        used = 0
        for (i = chars.length - 1; i >= 0; --i) {
            var tw = charWidth(chars[i])
            if (used + tw > tailLen)
                break
            tail = chars[i] + tail
            used += tw
        }
        return head + "..." + tail
    }
}
