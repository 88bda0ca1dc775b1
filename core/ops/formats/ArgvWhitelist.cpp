/*
 * Turns an argv whitelist specification into the forms that other code shows, checks, signs and
 * stores. Validation measures the same display text that is shown, and validation, hashing and
 * JSON output all take their file indexes from SortedFileIndexes, so they agree on which arguments
 * name files. For a spec hash, HashArgFiles first fills the map of file digests, then ArgvSpecHash
 * runs SHA-256 over the canonical bytes built from the specification and that map. Reading JSON
 * does not validate: it marks bad entries with values that the later checks refuse.
 */
#include "ops/formats/ArgvWhitelist.h"

#include "ops/formats/InstanceApplyFiles.h"
#include "ops/formats/JsonWholeNumbers.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonValue>

#include <algorithm>

namespace cdrc {

namespace {

// Compares UTF-16 units with ASCII ranges, independent of locale. A letter such as é is not in
// them, so an argument that holds it gets quoted.
bool IsShellSafe(QChar ch) {
    const char16_t c = ch.unicode();
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) return true;
    switch (c) {
    case u'%':
    case u'+':
    case u',':
    case u'-':
    case u'.':
    case u'/':
    case u':':
    case u'=':
    case u'@':
    case u'_': return true;
    default: return false;
    }
}

// Every mode but 1 reads as "exact", and refusing modes other than 0 and 1 is left to
// ValidateArgvWhitelistSpec. The words go into both the display and the canonical bytes, so
// changing one changes every spec hash that contains it.
const char* ModeName(int32_t matchMode) { return matchMode == 1 ? "prefix" : "exact"; }

Notification Error(Notification::NotificationCode code, std::initializer_list<Notification::Param> params = {}) {
    return Notification(code, Notification::kError, params);
}

// Returns false so that a check can report and leave in one statement; with a null `error` only
// the details are lost.
bool Fail(Notification* error, const Notification& notification) {
    if (error) *error = notification;
    return false;
}

}  // namespace

QString ShellQuoteArgument(const QString& argument) {
    // Without the quotes an empty argument would leave no visible trace in the joined display.
    if (argument.isEmpty()) return QStringLiteral("''");
    if (std::all_of(argument.begin(), argument.end(), IsShellSafe)) return argument;
    QString quoted = argument;
    // A single quote cannot be escaped inside single quotes, so each one closes the string, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'.
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString FormatArgvWhitelistDisplay(const ArgvWhitelistSpec& spec) {
    if (spec.argv.isEmpty()) return {};
    QStringList quoted;
    quoted.reserve(spec.argv.size());
    for (const QString& argument : spec.argv) quoted.append(ShellQuoteArgument(argument));
    // Both values go into one arg() call, which replaces the markers in a single pass. With
    // chained calls a "%2" inside an argument, which passes unquoted, could be taken for a marker.
    return QStringLiteral("argv[%1]: %2").arg(QLatin1String(ModeName(spec.match_mode)), quoted.join(QLatin1Char(' ')));
}

bool ValidateArgvWhitelistSpec(const ArgvWhitelistSpec& spec, Notification* error) {
    using namespace instance_apply;
    if (spec.argv.isEmpty()) return Fail(error, Error(Notification::kWhitelistArgvEmpty));
    if (spec.match_mode != 0 && spec.match_mode != 1) {
        return Fail(error, Error(Notification::kSarnixArgvInvalidMatchMode));
    }
    const qsizetype argc = spec.argv.size();
    if (argc > kArgvMaxArguments) {
        return Fail(error, Error(Notification::kWhitelistArgvTooMany,
                                 {{"argc", static_cast<qlonglong>(argc)}, {"limit", kArgvMaxArguments}}));
    }
    qint64 bytes = 0;
    // Counts UTF-8 bytes plus the terminating zero, not characters: "ls" and "-l" make 3 + 3 = 6,
    // and "é" alone makes 3.
    for (const QString& argument : spec.argv) bytes += argument.toUtf8().size() + 1;
    if (bytes > kArgvMaxBytes) {
        return Fail(error, Error(Notification::kWhitelistArgvTooLong,
                                 {{"bytes", static_cast<qlonglong>(bytes)}, {"limit", kArgvMaxBytes}}));
    }
    const QList<int32_t> indexes = SortedFileIndexes(spec);
    // Repeated indexes count once, so 2, 2, 1 are two references.
    if (indexes.size() > kArgvMaxFileRefs) {
        return Fail(error, Error(Notification::kWhitelistArgvTooManyFileRefs,
                                 {{"count", static_cast<qlonglong>(indexes.size())}, {"limit", kArgvMaxFileRefs}}));
    }
    for (int32_t index : indexes) {
        // Has to come before at(), which requires a valid position. With three arguments 0 to 2
        // pass; the -1 that ReadArgvSpecJson stores for an unreadable index is refused here.
        if (index < 0 || index >= argc) {
            return Fail(error, Error(Notification::kWhitelistArgvFileRefOutOfRange, {{"index", index}}));
        }
        const QString& argument = spec.argv.at(index);
        // The argument text itself is later opened as a path by HashArgFiles, and a relative one
        // would depend on the working directory.
        if (!argument.startsWith(QLatin1Char('/'))) {
            return Fail(error,
                        Error(Notification::kWhitelistArgvFileRefNotAbsolute, {{"index", index}, {"path", argument}}));
        }
    }
    // Needs its own limit because the prefix and the quoting add bytes: the single argument "a b"
    // counts 4 bytes above, but its display in exact mode takes 13 + 5 = 18.
    const qsizetype displayBytes = FormatArgvWhitelistDisplay(spec).toUtf8().size();
    if (displayBytes > kArgvMaxDisplayBytes) {
        return Fail(error, Error(Notification::kWhitelistArgvDisplayTooLong,
                                 {{"bytes", static_cast<qlonglong>(displayBytes)}, {"limit", kArgvMaxDisplayBytes}}));
    }
    return true;
}

namespace instance_apply {

QList<int32_t> SortedFileIndexes(const ArgvWhitelistSpec& spec) {
    QList<int32_t> indexes = spec.arg_file_indexes;
    // std::unique drops only neighbouring duplicates, so the sort must come first: 3, 1, 3 becomes
    // 1, 3. It also keeps the spec hash independent of the order in which the indexes were listed.
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    return indexes;
}

// The token order and spelling are part of the signed form, so any change here gives new hashes
// for old specifications. Program /bin/ls with the one argument "ls" in exact mode gives qvargv1,
// exec, /bin/ls, mode, exact, argc, 1, a, 0, 2, ls.
QByteArray CanonicalArgvSpec(const QString& executablePath, const ArgvWhitelistSpec& spec,
                             const QMap<int32_t, QString>& fileHashes) {
    QByteArray out;
    auto token = [&out](const QByteArray& bytes) {
        out.append(bytes);
        out.append('\0');
    };
    token("qvargv1");
    token("exec");
    token(executablePath.toUtf8());
    token("mode");
    token(ModeName(spec.match_mode));
    token("argc");
    token(QByteArray::number(spec.argv.size()));
    for (qsizetype i = 0; i < spec.argv.size(); ++i) {
        const QByteArray argument = spec.argv.at(i).toUtf8();
        token("a");
        token(QByteArray::number(i));
        // The length is that of the UTF-8 bytes, and it marks where an argument ends even if the
        // argument contains a zero itself.
        token(QByteArray::number(argument.size()));
        token(argument);
    }
    for (int32_t index : SortedFileIndexes(spec)) {
        token("f");
        token(QByteArray::number(index));
        // Fill the map with HashArgFiles for the same specification first; only then does the spec
        // hash change when the content of a named file changes.
        token(fileHashes.value(index).toUtf8());
    }
    return out;
}

QString ArgvSpecHash(const QString& executablePath, const ArgvWhitelistSpec& spec,
                     const QMap<int32_t, QString>& fileHashes) {
    const QByteArray digest =
        QCryptographicHash::hash(CanonicalArgvSpec(executablePath, spec, fileHashes), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toHex());
}

bool HashArgFiles(const ArgvWhitelistSpec& spec, QMap<int32_t, QString>* fileHashes, Notification* error) {
    if (!fileHashes) return Fail(error, Error(Notification::kInstanceApplyNullOutput));
    // Cleared first so that digests of an earlier specification cannot remain under the same
    // indexes.
    fileHashes->clear();
    for (int32_t index : SortedFileIndexes(spec)) {
        // Checked here as well, so that at() below stays in range even when the specification was
        // not validated before.
        if (index < 0 || index >= spec.argv.size()) {
            return Fail(error, Error(Notification::kWhitelistArgvFileRefOutOfRange, {{"index", index}}));
        }
        const QString& path = spec.argv.at(index);
        const QString digest = Sha256File(path);
        if (digest.isEmpty()) return Fail(error, Error(Notification::kInstanceApplyHashFailed, {{"path", path}}));
        fileHashes->insert(index, digest);
    }
    return true;
}

void WriteArgvSpecJson(QJsonObject* object, const ArgvWhitelistSpec& spec, const QString& specHash) {
    if (!object) return;
    if (spec.argv.isEmpty()) {
        // Removing the key keeps an object that is filled a second time from carrying its former
        // specification.
        object->remove(QLatin1String(kArgvSpecJsonKey));
        return;
    }
    QJsonArray indexes;
    for (int32_t index : SortedFileIndexes(spec)) indexes.append(index);
    QJsonObject json;
    json.insert(QStringLiteral("argv"), QJsonArray::fromStringList(spec.argv));
    json.insert(QStringLiteral("match_mode"), spec.match_mode);
    json.insert(QStringLiteral("arg_file_indexes"), indexes);
    json.insert(QStringLiteral("spec_hash"), specHash);
    object->insert(QLatin1String(kArgvSpecJsonKey), json);
}

void ReadArgvSpecJson(const QJsonObject& object, ArgvWhitelistSpec* spec, QString* specHash) {
    // Both outputs are reset before anything is read, so the early return leaves an empty
    // specification and an empty hash instead of old values.
    if (spec) *spec = ArgvWhitelistSpec{};
    if (specHash) specHash->clear();
    const QJsonValue value = object.value(QLatin1String(kArgvSpecJsonKey));
    if (!value.isObject()) return;
    const QJsonObject json = value.toObject();
    if (spec) {
        for (const QJsonValue& argument : json.value(QLatin1String("argv")).toArray()) {
            // An element that is not a string becomes an empty argument rather than being skipped,
            // because the file indexes count positions: in "a", 5, "c" index 2 must still mean
            // "c".
            spec->argv.append(argument.isString() ? argument.toString() : QString());
        }
        int32_t mode = 0;
        // An unreadable mode becomes 0, exact matching; a readable one outside 0 and 1 is kept for
        // validation to refuse.
        spec->match_mode = ReadWholeInt32(json.value(QLatin1String("match_mode")), &mode) ? mode : 0;
        for (const QJsonValue& element : json.value(QLatin1String("arg_file_indexes")).toArray()) {
            int32_t index = -1;
            // An unreadable index is kept as -1, so the range checks fail on it instead of the
            // file reference silently disappearing.
            spec->arg_file_indexes.append(ReadWholeInt32(element, &index) ? index : -1);
        }
    }
    // The stored hash is handed back as text and is not compared with the specification just read.
    if (specHash) {
        const QJsonValue hash = json.value(QLatin1String("spec_hash"));
        *specHash = hash.isString() ? hash.toString() : QString();
    }
}

}  // namespace instance_apply

}  // namespace cdrc
