#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <optional>

#include "cdrc/Notification.h"

namespace cdrc {

// Lenient readers of server JSON: numbers may arrive as JSON numbers or as
// decimal strings, texts may be null. Absence is the only failure signal.

// Number: its int conversion (0 when not a whole number in range, still present).
// String: trimmed base-10 int, present only if all of it converts in range.
std::optional<int> ParseIntValue(const QJsonValue& value);

// Number d with 0 <= d < 2^64: d truncated (a whole number below 2^63
// exactly, as Qt's parser keeps it). String: trimmed base-10 uint64.
std::optional<uint64_t> ParseUInt64Value(const QJsonValue& value);

// The one writer of an unsigned 64-bit value into JSON, stored or sent: a
// JSON number below 2^63, from there its decimal text (no JSON number that
// Qt writes or reads holds those exactly). ParseUInt64Value reads either
// back to the value written.
QJsonValue UInt64JsonValue(uint64_t value);

// Sets *out to 0; undefined or null gives true (no expiry); otherwise true with
// the ParseUInt64Value result, or false when that is absent.
bool ParseOptionalExpireTimeMs(const QJsonValue& value, uint64_t* out);

// Null gives an empty string, a string itself (untrimmed), anything else nothing.
std::optional<QString> ParseStringValue(const QJsonValue& value);

// Seconds since the epoch. "yyyy-MM-dd HH:mm:ss[.zzz]" is taken as UTC; other
// ISO 8601 texts use their own offset, or local time when they name none.
std::optional<int64_t> ParseDateTimeString(const QString& text);

// The updaters' reports for a missing or unusable field of a server object.
Notification MissingRequiredFieldNotification(const char* field);
Notification InvalidFieldValueNotification(const char* field);

// A string field, trimmed and non-empty (null counts as empty, so as missing).
bool GetRequiredString(const QJsonObject& object, const char* key, QString* out, Notification* error);
// An int field read with ParseIntValue (null counts as invalid).
bool GetRequiredInt(const QJsonObject& object, const char* key, int* out, Notification* error);

}  // namespace cdrc
