.pragma library

// Date-time values as sortable numbers, and lists sorted newest first.

function toSortableTime(value) {
    var text = value === undefined || value === null ? "" : String(value).trim()
    if (text === "")
        return 0
    if (/[+-][0-9]{2}:$/.test(text))
        text += "00"
    if (text.indexOf("T") < 0)
        text = text.replace(" ", "T")
    var ms = Date.parse(text)
    if (!isNaN(ms))
        return ms
    var m = /^([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})(?:[T ]([0-9]{1,2})(?::([0-9]{1,2})(?::([0-9]{1,2}))?)?)?/.exec(text)
    if (!m)
        return 0
    return Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]),
                    Number(m[4] || 0), Number(m[5] || 0), Number(m[6] || 0))
}

function copyList(list) {
    if (Array.isArray(list))
        return list.slice()
    if (list !== null && typeof list === "object" && typeof list.length === "number" && list.length >= 0) {
        var out = []
        for (var i = 0; i < list.length; ++i)
            out.push(list[i])
        return out
    }
    return []
}

function sortByTimeDesc(list, primaryField, secondaryField) {
    var keyed = copyList(list).map(function(el) {
        var t = el ? toSortableTime(el[primaryField]) : 0
        if (t === 0 && el && secondaryField)
            t = toSortableTime(el[secondaryField])
        return { el: el, t: t }
    })
    keyed.sort(function(a, b) {
        if (a.t === 0 || b.t === 0)
            return (a.t === 0 ? 1 : 0) - (b.t === 0 ? 1 : 0)
        return b.t - a.t
    })
    return keyed.map(function(k) { return k.el })
}
