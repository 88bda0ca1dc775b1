.pragma library

// Rules by which the domain pages read the bridge's domain, instance and
// request maps. Pure functions, no state.
//
// "a, else b" takes the first value that is not empty (missing, null, the
// empty text, 0 and false count as empty); "a when present" takes a as soon as
// the key exists.

function isEmptyValue(v) {
    return v === undefined || v === null || v === "" || v === 0 || v === false
}

function firstOf(values) {
    for (var i = 0; i < values.length; ++i) {
        if (!isEmptyValue(values[i]))
            return values[i]
    }
    return ""
}

function has(obj, key) {
    return obj !== undefined && obj !== null && typeof obj === "object" && (key in obj)
}

function trimText(value) {
    if (value === undefined || value === null)
        return ""
    return String(value).trim()
}

function toJsArray(value) {
    if (isEmptyValue(value))
        return []
    if (Array.isArray(value))
        return value.slice()
    if (typeof value !== "object")
        return []
    var len = value.length
    if (typeof len === "number" && isFinite(len) && len >= 0) {
        var out = []
        for (var i = 0; i < len; ++i)
            out.push(value[i])
        return out
    }
    return []
}

var instanceStatusTexts = ["待审核", "已授权", "已拒绝", "运行中", "已结束", "已暂停", "已过期"]

function normalizeInstanceStatus(value) {
    var text = trimText(value)
    if (text === "")
        return ""
    if (/^[0-9]+$/.test(text)) {
        if (text.length === 1 && Number(text) < instanceStatusTexts.length)
            return instanceStatusTexts[Number(text)]
        return "未知状态(" + text + ")"
    }
    return String(value)
}

function normalizeInstance(raw) {
    var src = (raw !== null && typeof raw === "object") ? raw : {}
    var out = {}
    for (var key in src)
        out[key] = src[key]
    out.id = firstOf([src.id, src.instanceCode, src.instance_code])
    out.instanceCode = firstOf([src.instanceCode, out.id])
    out.name = firstOf([src.name, src.instanceName, src.instance_name])
    out.instanceName = firstOf([src.instanceName, out.name])
    out.status = normalizeInstanceStatus(has(src, "status") ? src.status : src.instanceStatus)
    out.size = has(src, "size") ? src.size : src.volumnSize
    out.creatorUserId = firstOf([src.creatorUserId, src.authUserId, src.creator, src.userId])
    out.creatorUserName = firstOf([src.creatorUserName, src.creatorName, src.authUserName])
    out.authUserId = firstOf([src.authUserId])
    out.applicantAccount = firstOf([src.applicantAccount, out.creatorUserName, src.account, src.authUserName])
    out.user = firstOf([src.user, out.creatorUserName, out.applicantAccount, out.creatorUserId])
    out.duration = has(src, "duration") ? src.duration : src.totalRunTime
    return out
}

function normalizeInstances(list) {
    return toJsArray(list).map(normalizeInstance)
}

function nonEmptyTrimmed(obj, keys) {
    var out = []
    for (var i = 0; i < keys.length; ++i) {
        var t = trimText(obj[keys[i]])
        if (t !== "")
            out.push(t)
    }
    return out
}

function anyEqual(a, b) {
    for (var i = 0; i < a.length; ++i) {
        if (b.indexOf(a[i]) >= 0)
            return true
    }
    return false
}

var visibleUserKeys = ["authUserId", "account", "authUserName", "displayName", "user_id", "user_name"]
var instanceUserKeys = ["creatorUserId", "creatorUserName", "authUserId", "applicantAccount",
                        "applicantUserId", "applicantUserName", "user"]

function visibleUserMatchesInstance(user, instance) {
    if (!user || !instance)
        return false
    return anyEqual(nonEmptyTrimmed(user, visibleUserKeys), nonEmptyTrimmed(instance, instanceUserKeys))
}

function visibleUserText(user, fallback) {
    var u = user || {}
    var text = trimText(u.authUserName)
    if (text === "")
        text = trimText(u.user_name)
    if (text === "")
        text = fallback === undefined || fallback === null ? "" : String(fallback)
    return text
}

function resolveInstanceApplicantText(instance, visibleUsers) {
    var inst = instance || {}
    var candidates = nonEmptyTrimmed(inst, ["creatorUserName", "applicantUserName", "creatorUserId",
                                            "authUserId", "applicantUserId", "user"])
    var fallback = candidates.length > 0 ? candidates[0] : ""
    var users = toJsArray(visibleUsers)
    for (var i = 0; i < users.length; ++i) {
        if (visibleUserMatchesInstance(users[i], inst))
            return visibleUserText(users[i], fallback)
    }
    return fallback
}

function isInstanceCreatorVisibleUser(instance, visibleUsers) {
    var users = toJsArray(visibleUsers)
    for (var i = 0; i < users.length; ++i) {
        if (visibleUserMatchesInstance(users[i], instance))
            return true
    }
    return false
}

function parseArgvDisplay(fileName) {
    var m = /^argv\[(exact|prefix)\]:\s([\s\S]*)$/.exec(fileName === undefined || fileName === null ? "" : String(fileName))
    return m ? { matchMode: m[1], cmdline: m[2] } : null
}

function resolveWhitelistProcessesByRow(row) {
    var r = row || {}
    var entries = toJsArray(firstOf([r.processes, r.rawFiles, r.filePaths]))
    var argvEntries = []
    var others = []
    for (var i = 0; i < entries.length; ++i) {
        var e = entries[i] || {}
        var path = firstOf([e.filePath, e.path])
        var base = firstOf([e.fileName, e.masterFileName, e.appName])
        if (base === "" && path !== "") {
            var slashed = String(path).replace(/\\/g, "/")
            var segment = slashed.substring(slashed.lastIndexOf("/") + 1)
            base = segment !== "" ? segment : String(path)
        }
        var argv = parseArgvDisplay(base)
        var fileName = argv ? argv.cmdline : String(base)
        var entry = {
            fileName: fileName,
            masterFileName: firstOf([e.masterFileName, fileName]),
            filePath: path,
            fileCode: firstOf([e.fileCode]),
            fileHash: firstOf([e.fileHash, e.hash]),
            status: firstOf([e.status]),
            isMaster: !!e.isMaster,
            isCmdline: argv !== null,
            cmdline: argv ? argv.cmdline : "",
            matchMode: argv ? argv.matchMode : ""
        }
        if (argv)
            argvEntries.push(entry)
        else
            others.push(entry)
    }
    return argvEntries.concat(others)
}

function whitelistCommandLine(procs) {
    var list = toJsArray(procs)
    for (var i = 0; i < list.length; ++i) {
        if (list[i] && list[i].isCmdline)
            return { cmdline: list[i].cmdline, matchMode: list[i].matchMode }
    }
    return { cmdline: "", matchMode: "" }
}

function dedupeBy(list, keyOf) {
    var seen = {}
    var out = []
    var rows = toJsArray(list)
    for (var i = 0; i < rows.length; ++i) {
        var key = keyOf(rows[i] || {})
        if (seen.hasOwnProperty(key))
            continue
        seen[key] = true
        out.push(rows[i])
    }
    return out
}

function applyCodeOf(row) {
    return trimText(firstOf([row.applyCode, row.id]))
}

function dedupeWhitelistAudits(list) {
    return dedupeBy(list, function(row) {
        var code = applyCodeOf(row)
        if (code !== "")
            return "a\u0001" + code
        return "p\u0001" + trimText(row.instanceId) + "\u0001" + trimText(row.appName)
    })
}

function dedupeExportAudits(list) {
    return dedupeBy(list, function(row) {
        var code = applyCodeOf(row)
        if (code !== "")
            return "a\u0001" + code + "\u0001" + trimText(row.fileCode)
        return "t\u0001" + trimText(row.instanceId) + "\u0001" + trimText(row.fileCode)
                + "\u0001" + trimText(row.fileHash)
    })
}

var inactiveDomainStatuses = ["已关闭", "创建失败", "停用", "已停用", "停用中"]

function isDomainInactiveStatus(status) {
    return inactiveDomainStatuses.indexOf(trimText(status)) >= 0
}

function isCurrentUserDomainCreator(currentUser, detail) {
    if (!currentUser || !detail)
        return false
    return anyEqual(nonEmptyTrimmed(currentUser, ["userName", "authUserId"]),
                    nonEmptyTrimmed(detail, ["creatorUserId", "authUserId", "userId", "creatorUserName", "creator"]))
}

function domainCreatorDisplayText(detail) {
    var d = detail || {}
    var text = trimText(d.creatorUserName)
    if (text === "")
        text = trimText(d.creator)
    if (text === "")
        text = trimText(firstOf([d.creatorUserId, d.authUserId, d.userId]))
    return text
}

function emptyDomainDetail(name, pubKey) {
    return {
        name: name === undefined || name === null ? "" : name,
        creator: "", status: "", createdAt: "", payer: "", description: "",
        visibleUsers: [], instances: [], appWhitelistAudits: [], exportAudits: [],
        pubKey: pubKey === undefined || pubKey === null ? "" : pubKey,
        isInactive: false
    }
}

function formatPayerText(payer, creatorLabel, userLabel, emptyLabel) {
    var p = trimText(payer)
    if (p === "")
        return isEmptyValue(emptyLabel) ? "-" : emptyLabel
    if (p === "创建方" || p === "安全域创建方" || p === "创建者")
        return isEmptyValue(creatorLabel) ? "Creator" : creatorLabel
    if (p === "使用方" || p === "安全域使用方" || p === "使用者")
        return isEmptyValue(userLabel) ? "User" : userLabel
    return String(payer)
}
