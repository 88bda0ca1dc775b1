#include "cdrc/JsonFieldReaders.h"

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <QTimeZone>

#include <cmath>
#include <cstring>
#include <limits>

namespace cdrc {

namespace {

struct FieldCodes {
    const char* name;
    Notification::NotificationCode missing;  // kEmptyNotification: the generic code
    Notification::NotificationCode invalid;
};

constexpr Notification::NotificationCode kGeneric = Notification::kEmptyNotification;

constexpr FieldCodes kFieldCodes[] = {
    {"fileCode", Notification::kUpdaterMissingFileCode, kGeneric},
    {"applyCode", Notification::kUpdaterMissingApplyCode, kGeneric},
    {"applyType", Notification::kUpdaterMissingApplyType, Notification::kUpdaterInvalidApplyType},
    {"domainCode", Notification::kUpdaterMissingDomainCode, Notification::kUpdaterInvalidDomainCode},
    {"authUserId", Notification::kUpdaterMissingAuthUserId, Notification::kUpdaterInvalidAuthUserId},
    {"instanceCode", Notification::kUpdaterMissingInstanceCode, Notification::kUpdaterInvalidInstanceCode},
    {"extra", kGeneric, Notification::kUpdaterInvalidExtra},
    {"remarks", kGeneric, Notification::kUpdaterInvalidRemarks},
    {"fileList", kGeneric, Notification::kUpdaterInvalidFileList},
    {"isDeleted", kGeneric, Notification::kUpdaterInvalidIsDeleted},
    {"createTime", kGeneric, Notification::kUpdaterInvalidCreateTime},
    {"updateTime", kGeneric, Notification::kUpdaterInvalidUpdateTime},
    {"volumnSize", kGeneric, Notification::kUpdaterInvalidVolumnSize},
    {"domainPriKey", kGeneric, Notification::kUpdaterInvalidDomainPriKey},
};

const FieldCodes* FindField(const char* field) {
    if (field == nullptr) return nullptr;
    for (const auto& entry : kFieldCodes) {
        if (std::strcmp(entry.name, field) == 0) return &entry;
    }
    return nullptr;
}

Notification FieldNotification(Notification::NotificationCode specific, Notification::NotificationCode generic,
                               const char* field) {
    if (specific != kGeneric) return Notification(specific, Notification::kError);
    return Notification(generic, Notification::kError,
                        {{QStringLiteral("field"), field ? QString::fromLatin1(field) : QString()}});
}

// 2^64 as a double, exactly representable.
constexpr double kTwoTo64 = 18446744073709551616.0;

}  // namespace

std::optional<int> ParseIntValue(const QJsonValue& value) {
    if (value.isDouble()) return value.toInt(0);
    if (value.isString()) {
        bool ok = false;
        const int parsed = value.toString().trimmed().toInt(&ok, 10);
        if (ok) return parsed;
    }
    return std::nullopt;
}

std::optional<uint64_t> ParseUInt64Value(const QJsonValue& value) {
    if (value.isDouble()) {
        // Qt keeps a whole number below 2^63 as an integer; its double would
        // round from 2^53 up.
        const qint64 whole = value.toInteger(-1);
        if (whole >= 0) return static_cast<uint64_t>(whole);
        const double d = value.toDouble();
        if (d >= 0.0 && d < kTwoTo64) return static_cast<uint64_t>(d);
        return std::nullopt;
    }
    if (value.isString()) {
        const QString text = value.toString().trimmed();
        bool ok = false;
        const qulonglong parsed = text.toULongLong(&ok, 10);
        if (ok) return static_cast<uint64_t>(parsed);
    }
    return std::nullopt;
}

QJsonValue UInt64JsonValue(uint64_t value) {
    if (value <= static_cast<uint64_t>(std::numeric_limits<qint64>::max())) {
        return QJsonValue(static_cast<qint64>(value));
    }
    return QJsonValue(QString::number(value));
}

bool ParseOptionalExpireTimeMs(const QJsonValue& value, uint64_t* out) {
    *out = 0;
    if (value.isUndefined() || value.isNull()) return true;
    const auto parsed = ParseUInt64Value(value);
    if (!parsed) return false;
    *out = *parsed;
    return true;
}

std::optional<QString> ParseStringValue(const QJsonValue& value) {
    if (value.isNull()) return QString();
    if (value.isString()) return value.toString();
    return std::nullopt;
}

namespace {

// Reads `count` ASCII digits at `pos`; false when any is not a digit.
bool ReadDigits(const QString& text, qsizetype pos, int count, int* out) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
        const char16_t c = text.at(pos + i).unicode();
        if (c < u'0' || c > u'9') return false;
        value = value * 10 + (c - u'0');
    }
    *out = value;
    return true;
}

// The server's usual form, "yyyy-MM-dd HH:mm:ss" with optional ".zzz", read
// without Qt's general format parser, which dominates the cost of merging
// large replies. Only texts whose every field is in range are accepted here;
// anything else goes the general way, so the results are the same.
std::optional<int64_t> ParseCanonicalUtc(const QString& text) {
    const qsizetype length = text.size();
    if (length != 19 && length != 23) return std::nullopt;
    const auto at = [&](qsizetype pos, char16_t c) { return text.at(pos).unicode() == c; };
    if (!at(4, u'-') || !at(7, u'-') || !at(10, u' ') || !at(13, u':') || !at(16, u':')) return std::nullopt;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
    if (!ReadDigits(text, 0, 4, &year) || !ReadDigits(text, 5, 2, &month) || !ReadDigits(text, 8, 2, &day) ||
        !ReadDigits(text, 11, 2, &hour) || !ReadDigits(text, 14, 2, &minute) || !ReadDigits(text, 17, 2, &second))
        return std::nullopt;
    if (length == 23 && (!at(19, u'.') || !ReadDigits(text, 20, 3, &millis))) return std::nullopt;
    if (!QDate::isValid(year, month, day) || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    constexpr int64_t kUnixEpochJulianDay = 2440588;
    const int64_t days = QDate(year, month, day).toJulianDay() - kUnixEpochJulianDay;
    // Whole seconds as QDateTime gives them: milliseconds divided by 1000, truncated.
    return ((((days * 24 + hour) * 60 + minute) * 60 + second) * 1000 + millis) / 1000;
}

}  // namespace

std::optional<int64_t> ParseDateTimeString(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    if (const auto fast = ParseCanonicalUtc(trimmed)) return fast;

    // The server's zone-less form is UTC. Date and time are parsed apart and
    // joined in UTC: parsing the whole text as local time first would lose or
    // shift the times that fall in a daylight-saving gap of the local zone.
    const qsizetype space = trimmed.indexOf(QLatin1Char(' '));
    if (space > 0) {
        const QDate date = QDate::fromString(trimmed.left(space), QStringLiteral("yyyy-MM-dd"));
        const QString timeText = trimmed.mid(space + 1);
        for (const QString& format : {QStringLiteral("HH:mm:ss.zzz"), QStringLiteral("HH:mm:ss")}) {
            const QTime time = QTime::fromString(timeText, format);
            if (date.isValid() && time.isValid()) return QDateTime(date, time, Qt::UTC).toSecsSinceEpoch();
        }
    }

    const QDateTime iso = QDateTime::fromString(trimmed, Qt::ISODate);
    if (iso.isValid()) return iso.toSecsSinceEpoch();
    return std::nullopt;
}

Notification MissingRequiredFieldNotification(const char* field) {
    const FieldCodes* entry = FindField(field);
    return FieldNotification(entry ? entry->missing : kGeneric, Notification::kUpdaterMissingRequiredField, field);
}

Notification InvalidFieldValueNotification(const char* field) {
    const FieldCodes* entry = FindField(field);
    return FieldNotification(entry ? entry->invalid : kGeneric, Notification::kUpdaterInvalidFieldValue, field);
}

bool GetRequiredString(const QJsonObject& object, const char* key, QString* out, Notification* error) {
    // One look-up with the Latin-1 key itself: no string is built per field,
    // and an absent member is the only one that reads as undefined.
    const QJsonValue value = object.value(QLatin1String(key));
    const bool present = !value.isUndefined();

    QString text;
    if (value.isString()) {
        text = value.toString();
    } else if (!value.isNull()) {
        if (error) *error = present ? InvalidFieldValueNotification(key) : MissingRequiredFieldNotification(key);
        return false;
    }

    text = text.trimmed();
    if (text.isEmpty()) {
        if (error) *error = MissingRequiredFieldNotification(key);
        return false;
    }
    if (out) *out = text;
    return true;
}

bool GetRequiredInt(const QJsonObject& object, const char* key, int* out, Notification* error) {
    const QJsonValue value = object.value(QLatin1String(key));
    const bool present = !value.isUndefined();
    const auto parsed = ParseIntValue(value);
    if (parsed) {
        if (out) *out = *parsed;
        return true;
    }
    if (error) *error = present ? InvalidFieldValueNotification(key) : MissingRequiredFieldNotification(key);
    return false;
}

}  // namespace cdrc
