/*
 * Converts the file records of an application to and from a JSON array, and reads and writes
 * single values in a separate JSON object of extra data. Text that cannot be parsed counts as
 * empty, so the readers return defaults instead of errors. The argv part of each record is left to
 * WriteArgvSpecJson and ReadArgvSpecJson. The With functions return new text and leave their input
 * as it is.
 */
#include "ops/formats/InstanceJson.h"

#include "ops/formats/ArgvWhitelist.h"
#include "ops/formats/JsonWholeNumbers.h"

#include "cdrc/JsonFieldReaders.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

namespace cdrc::instance_apply {

namespace {

const QLatin1String kSarnixDomainIdKey("sarnix_domain_id");
const QLatin1String kForwardedSkeyKey("forwarded_skey");

QString Compact(const QJsonDocument& document) { return QString::fromUtf8(document.toJson(QJsonDocument::Compact)); }

// Empty and malformed text both give a null document, which fails the isObject and isArray tests
// of the callers just as a wrong type does.
QJsonDocument Parse(const QString& text) {
    if (text.isEmpty()) return {};
    QJsonParseError error{};
    QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    return error.error == QJsonParseError::NoError ? document : QJsonDocument();
}

QJsonObject ReadExtra(const QString& extraJson) {
    const QJsonDocument document = Parse(extraJson);
    return document.isObject() ? document.object() : QJsonObject();
}

QString WithExtraValue(const QString& extraJson, QLatin1String key, const QJsonValue& value) {
    QJsonObject extra = ReadExtra(extraJson);
    // Replaces an older value of the key and keeps the other members: {"a":1} with domain id 3
    // becomes {"a":1,"sarnix_domain_id":3}. Text that is not an object, such as [1], is replaced
    // by an object with this key alone.
    extra.insert(key, value);
    return Compact(QJsonDocument(extra));
}

// Does not convert: a member holding the number 5 gives an empty string, the same as a missing
// one.
QString StringMember(const QJsonObject& object, QLatin1String key) {
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

}  // namespace

QString BuildAclJson(const QList<InstanceApplyFileInfo>& files) {
    QJsonArray array;
    for (const InstanceApplyFileInfo& file : files) {
        QJsonObject object;
        object.insert(QLatin1String("file_code"), file.file_code);
        object.insert(QLatin1String("file_name"), file.file_name);
        object.insert(QLatin1String("file_path"), file.file_path);
        object.insert(QLatin1String("file_hash"), file.file_hash);
        // ParseAclFiles reads this back with ParseUInt64Value, so the two conversions must change
        // together.
        object.insert(QLatin1String("file_size"), UInt64JsonValue(file.file_size));
        object.insert(QLatin1String("is_master"), file.is_master);
        WriteArgvSpecJson(&object, file.argv_spec, file.spec_hash);
        array.append(object);
    }
    return Compact(QJsonDocument(array));
}

QList<InstanceApplyFileInfo> ParseAclFiles(const QString& aclJson) {
    QList<InstanceApplyFileInfo> files;
    const QJsonDocument document = Parse(aclJson);
    if (!document.isArray()) return files;
    for (const QJsonValue& element : document.array()) {
        if (!element.isObject()) continue;
        const QJsonObject object = element.toObject();
        InstanceApplyFileInfo file;
        file.file_code = StringMember(object, QLatin1String("file_code"));
        file.file_name = StringMember(object, QLatin1String("file_name"));
        file.file_path = StringMember(object, QLatin1String("file_path"));
        file.file_hash = StringMember(object, QLatin1String("file_hash"));
        file.file_size = ParseUInt64Value(object.value(QLatin1String("file_size"))).value_or(0);
        int32_t isMaster = -1;
        // A missing or unreadable flag becomes -1, so it can be told apart from a stored 0.
        file.is_master = ReadWholeInt32(object.value(QLatin1String("is_master")), &isMaster) ? isMaster : -1;
        ReadArgvSpecJson(object, &file.argv_spec, &file.spec_hash);
        // Elements that are not objects and records without a path are left out, so positions in
        // the result may differ from those in the array.
        if (!file.file_path.isEmpty()) files.append(file);
    }
    return files;
}

int32_t ParseSarnixDomainId(const QString& extraJson) {
    const QJsonValue value = ReadExtra(extraJson).value(kSarnixDomainIdKey);
    int32_t id = 0;
    // The id may be stored as a number or as decimal text: 7 and "7" both give 7, while "0x10" and
    // a missing key give 0. A stored 0 thus looks the same as no id.
    if (value.isDouble()) return ReadWholeInt32(value, &id) ? id : 0;
    if (value.isString()) {
        bool ok = false;
        const int parsed = value.toString().toInt(&ok, 10);
        return ok ? parsed : 0;
    }
    return 0;
}

QString WithSarnixDomainId(const QString& extraJson, int32_t domainId) {
    return WithExtraValue(extraJson, kSarnixDomainIdKey, domainId);
}

QString ParseForwardedSkey(const QString& extraJson) { return StringMember(ReadExtra(extraJson), kForwardedSkeyKey); }

QString WithForwardedSkey(const QString& extraJson, const QString& forwardedSkey) {
    // An empty value is still stored under the key, but ParseForwardedSkey reads it the same as a
    // missing one.
    return WithExtraValue(extraJson, kForwardedSkeyKey, forwardedSkey);
}

}  // namespace cdrc::instance_apply
