.pragma library

// Texts of the request views (review cards and request detail dialogs).
// Pure functions, no state.

// A size text of Utils.formatSize with its units in lower case ("7.16 KB" ->
// "7.16 kb", "512 B" -> "512 b"); "PB" stays as it is.
function lowerCaseSizeUnits(sizeText) {
    return String(sizeText === undefined || sizeText === null ? "" : sizeText)
        .replace(/\b(B|KB|MB|GB|TB)\b/g, function(unit) { return unit.toLowerCase() })
}

// An application time cut to the minute, as written (no time-zone
// conversion): "2026-05-27 14:58:03" and "2026-05-27T14:58:03.120+08:00" both
// give "2026-05-27 14:58". Other texts are shown unchanged.
function minuteForm(value) {
    var text = String(value === undefined || value === null ? "" : value).trim()
    if (text === "")
        return ""
    var m = /^(\d{4}-\d{2}-\d{2}) +(\d{2}:\d{2})(?::\d{2})?$/.exec(text)
    if (!m)
        m = /^(\d{4}-\d{2}-\d{2})[T ](\d{2}:\d{2})/.exec(text)
    return m ? m[1] + " " + m[2] : text
}

function nonEmpty(value) {
    return value !== undefined && value !== null && value !== "" && value !== 0 && value !== false
}

// One file of an export request: a text as it is, a map as its fileName,
// else filePath, else name.
function exportFileText(entry) {
    if (entry === undefined || entry === null)
        return ""
    if (typeof entry !== "object")
        return String(entry)
    var keys = ["fileName", "filePath", "name"]
    for (var i = 0; i < keys.length; ++i) {
        if (nonEmpty(entry[keys[i]]))
            return String(entry[keys[i]])
    }
    return ""
}
