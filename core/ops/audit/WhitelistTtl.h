#pragma once

// How long an approved whitelist or export entry may live in the kernel
// guard. The server states an absolute expiry per file of an apply and its
// own clock in the reply envelope; the guard takes a relative lifetime in
// whole seconds. Pure functions: no logging, no database, no state.

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>

namespace cdrc {

enum class WhitelistTtlStatus : int32_t {
    kNoLimit = 0,       // expiry 0 or negative: pushed without a limit
    kLimited = 1,       // at least 1000 ms remain: pushed with ttl_seconds
    kExpired = 2,       // less than 1000 ms remain: not pushed, marked handled
    kNoServerTime = 3,  // an expiry is set but the reply had no usable clock
    kNotRefreshed = 4,  // the file is not in the reply's expire map
};

struct WhitelistTtlResolution {
    WhitelistTtlStatus status = WhitelistTtlStatus::kNoLimit;
    uint32_t ttl_seconds = 0;  // 0 for every status but kLimited; 0 means no limit to the guard

    friend bool operator==(const WhitelistTtlResolution&, const WhitelistTtlResolution&) = default;
};

// "serverTime" of a reply root, in milliseconds; absent unless it reads as an
// unsigned number that is above 0 and below 2^63.
std::optional<long long> ParseServerTimeMs(const QJsonObject& root);

// Expiry in milliseconds per trimmed "fileCode" of the reply's items: a
// missing or null "expireTime" maps to 0 (no limit), an unreadable one or one
// of 2^63 or more maps to nothing; a later item of the same code wins.
QHash<QString, long long> ParseExpireTimesByFileCode(const QJsonArray& items);

// The lifetime of an entry with this expiry, seen from the server's clock:
// the remaining time rounded up to whole seconds, clamped to the uint32 range.
WhitelistTtlResolution ResolveWhitelistTtl(long long expireMs, std::optional<long long> serverTimeMs);

// ResolveWhitelistTtl for the expiry stored under the trimmed file code;
// kNotRefreshed when the map has none.
WhitelistTtlResolution ResolveWhitelistTtlForFile(const QString& fileCode, const QHash<QString, long long>& expireMap,
                                                  std::optional<long long> serverTimeMs);

}  // namespace cdrc
