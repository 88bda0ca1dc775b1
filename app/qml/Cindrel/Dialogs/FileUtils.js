.pragma library

// Path and text helpers of the file-encryption dialogs.

function getFileName(path) {
    if (!path)
        return ""
    var text = String(path)
    return text.substring(Math.max(text.lastIndexOf("/"), text.lastIndexOf("\\")) + 1)
}

function getFileDir(path) {
    if (!path)
        return ""
    var text = String(path).replace(/\\/g, "/")
    var cut = text.lastIndexOf("/")
    return cut < 0 ? "" : text.substring(0, cut)
}

// A picker's URL as a local path: the URL's own conversion when it has one,
// else the "file:" URL (one, two or three slashes) without its scheme,
// percent-decoded, and on Windows without the slash before the drive letter.
function urlToLocalPath(url, platformOs) {
    if (url === undefined || url === null)
        return ""
    if (typeof url.toLocalFile === "function")
        return url.toLocalFile()
    var text = String(url)
    if (text.indexOf("file:") !== 0)
        return text
    text = text.replace(/^file:(\/\/)?/, "")
    try {
        text = decodeURIComponent(text)
    } catch (e) {
        return ""
    }
    if (platformOs === "windows")
        return text.replace(/^\/(?=[A-Za-z]:)/, "")
    return text.charAt(0) === "/" ? text : "/" + text
}

function isDirectory(path) {
    return false
}

function formatEncryptFailure(notification, fallback, resolver) {
    if (typeof resolver === "function") {
        var text = resolver(notification, fallback)
        if (text)
            return text
    }
    return fallback
}

// A page of a site given by its base address: the path is joined to the
// base with exactly one "/", whether or not the base ends in one.
function pageUrl(base, path) {
    var site = String(base === undefined || base === null ? "" : base).replace(/\/+$/, "")
    var page = String(path === undefined || path === null ? "" : path).replace(/^\/+/, "")
    return site + "/" + page
}

// Text safe to place into rich text.
function escapeHtml(text) {
    return String(text === undefined || text === null ? "" : text)
        .replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
        .replace(/"/g, "&quot;").replace(/'/g, "&#39;")
}

// A local folder as a "file:" URL; every character that is not plain in a
// URL path is percent-encoded, so "#", "?" and "%" in names stay part of the path.
function localFolderUrl(path) {
    if (!path)
        return ""
    var text = String(path).replace(/\\/g, "/")
    if (text.indexOf("file:") === 0)
        return text
    var encoded = text.split("/").map(function(part) { return encodeURIComponent(part) }).join("/")
    encoded = encoded.replace(/^([A-Za-z])%3A/, "$1:")
    return encoded.charAt(0) === "/" ? "file://" + encoded : "file:///" + encoded
}
