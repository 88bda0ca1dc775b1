/*
 * Turns the absolute expiry times of a server reply into the relative lifetimes the guard takes.
 * The two parsers read the clock and the per-file expiries, and the resolvers combine them into a
 * status and a number of seconds. File codes are trimmed both when stored and when looked up, so
 * the two sides match.
 */
#include "ops/audit/WhitelistTtl.h"

#include "cdrc/JsonFieldReaders.h"

#include <QJsonValue>

#include <limits>

namespace cdrc {

namespace {

// Checked before rounding: 999 ms left counts as expired, although rounding up would have made it
// 1 second.
constexpr long long kMinimumRemainingMs = 1000;
constexpr uint32_t kMaxTtlSeconds = std::numeric_limits<uint32_t>::max();
// The largest remaining time whose rounded-up seconds still fit in uint32.
constexpr long long kMaxUnclampedRemainingMs = static_cast<long long>(kMaxTtlSeconds) * 1000 - 1;

// Unsigned values of 2^63 or more do not fit a signed millisecond count.
std::optional<long long> AsSignedMs(uint64_t value) {
    // Tested before the cast, which would otherwise turn such a value negative, and a negative
    // expiry reads as no limit.
    if (value > static_cast<uint64_t>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(value);
}

}  // namespace

std::optional<long long> ParseServerTimeMs(const QJsonObject& root) {
    const std::optional<uint64_t> parsed = ParseUInt64Value(root.value(QLatin1String("serverTime")));
    if (!parsed) return std::nullopt;
    const std::optional<long long> serverTime = AsSignedMs(*parsed);
    if (!serverTime || *serverTime <= 0) return std::nullopt;
    return serverTime;
}

QHash<QString, long long> ParseExpireTimesByFileCode(const QJsonArray& items) {
    QHash<QString, long long> expireMap;
    for (const QJsonValue& item : items) {
        if (!item.isObject()) continue;
        const QJsonObject object = item.toObject();
        const QString code = object.value(QLatin1String("fileCode")).toString().trimmed();
        if (code.isEmpty()) continue;
        uint64_t expireMs = 0;
        // An unreadable expiry leaves the file out of the map, so it resolves to kNotRefreshed and
        // not to an unlimited lifetime.
        if (!ParseOptionalExpireTimeMs(object.value(QLatin1String("expireTime")), &expireMs)) continue;
        const std::optional<long long> expiry = AsSignedMs(expireMs);
        if (!expiry) continue;
        expireMap.insert(code, *expiry);
    }
    return expireMap;
}

WhitelistTtlResolution ResolveWhitelistTtl(long long expireMs, std::optional<long long> serverTimeMs) {
    // Comes before the clock check, so an entry without a limit resolves even when the reply had
    // no usable server time.
    if (expireMs <= 0) return {WhitelistTtlStatus::kNoLimit, 0};
    if (!serverTimeMs) return {WhitelistTtlStatus::kNoServerTime, 0};
    long long remaining = 0;
    // Only a negative server time can overflow here, and then the true
    // difference lies beyond every limit.
    if (__builtin_sub_overflow(expireMs, *serverTimeMs, &remaining)) {
        return {WhitelistTtlStatus::kLimited, kMaxTtlSeconds};
    }
    if (remaining < kMinimumRemainingMs) return {WhitelistTtlStatus::kExpired, 0};
    if (remaining <= kMaxUnclampedRemainingMs) {
        // Adding 999 rounds up: 1000 ms gives 1 second, 1001 ms gives 2. The bound above keeps the
        // result within uint32.
        return {WhitelistTtlStatus::kLimited, static_cast<uint32_t>((remaining + 999) / 1000)};
    }
    return {WhitelistTtlStatus::kLimited, kMaxTtlSeconds};
}

WhitelistTtlResolution ResolveWhitelistTtlForFile(const QString& fileCode, const QHash<QString, long long>& expireMap,
                                                  std::optional<long long> serverTimeMs) {
    const auto found = expireMap.constFind(fileCode.trimmed());
    // A missing code is kept apart from a stored 0, which means no limit.
    if (found == expireMap.constEnd()) return {WhitelistTtlStatus::kNotRefreshed, 0};
    return ResolveWhitelistTtl(found.value(), serverTimeMs);
}

}  // namespace cdrc
