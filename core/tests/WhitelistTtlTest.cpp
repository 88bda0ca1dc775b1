/*
 * Tests of turning a server reply into the time a whitelist entry may live. One function reads the
 * server's clock from the reply, another maps file codes to expiry times, and the lookup combines
 * both into a status and a number of seconds. The functions are called with plain values and share
 * no state, so each test is a table of inputs and expected results.
 */
#include "ops/audit/WhitelistTtl.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <optional>

namespace {

using cdrc::WhitelistTtlResolution;
using cdrc::WhitelistTtlStatus;

constexpr long long kNow = 1715000000000;  // any server clock reading
constexpr uint32_t kMaxSeconds = 4294967295u;

// The order of decisions matters: an expiry of 0 or less means no limit even without a clock, then
// a missing clock is reported, and only then is the remaining time measured. Seconds are 0 for
// every status but kLimited, so a caller must read the status and not take 0 alone as unlimited or
// expired.
TEST(WhitelistTtlTest, ResolvesExpiryAgainstServerTime) {
    // With 1001 ms left the result is 2 seconds, but 999 ms counts as expired instead of rounding
    // up to 1. With 4294967295001 ms left, rounding up gives 4294967296, which would wrap to 0 in
    // a uint32, hence the clamp. In the row with clock 1, adding 999 to the difference before
    // dividing would already overflow a signed 64-bit value.
    const struct {
        long long expiry;
        std::optional<long long> serverTime;
        WhitelistTtlStatus status;
        uint32_t ttl;
    } cases[] = {
        // No limit, whether or not the server sent its clock.
        {0, std::nullopt, WhitelistTtlStatus::kNoLimit, 0},
        {0, kNow, WhitelistTtlStatus::kNoLimit, 0},
        {-5, kNow, WhitelistTtlStatus::kNoLimit, 0},
        {-5, std::nullopt, WhitelistTtlStatus::kNoLimit, 0},
        // A limit but no clock to measure it against.
        {5, std::nullopt, WhitelistTtlStatus::kNoServerTime, 0},
        {kNow + 60000, std::nullopt, WhitelistTtlStatus::kNoServerTime, 0},
        // Less than a second left, or already past.
        {kNow + 999, kNow, WhitelistTtlStatus::kExpired, 0},
        {kNow, kNow, WhitelistTtlStatus::kExpired, 0},
        {kNow - 1, kNow, WhitelistTtlStatus::kExpired, 0},
        {1, kNow, WhitelistTtlStatus::kExpired, 0},
        // Rounded up to whole seconds, never 0.
        {kNow + 1000, kNow, WhitelistTtlStatus::kLimited, 1},
        {kNow + 1001, kNow, WhitelistTtlStatus::kLimited, 2},
        {kNow + 1999, kNow, WhitelistTtlStatus::kLimited, 2},
        {kNow + 2000, kNow, WhitelistTtlStatus::kLimited, 2},
        {kNow + 3600000, kNow, WhitelistTtlStatus::kLimited, 3600},
        // Clamped to the largest uint32.
        {kNow + 4294967294000, kNow, WhitelistTtlStatus::kLimited, 4294967294u},
        {kNow + 4294967294001, kNow, WhitelistTtlStatus::kLimited, kMaxSeconds},
        {kNow + 4294967294999, kNow, WhitelistTtlStatus::kLimited, kMaxSeconds},
        {kNow + 4294967295000, kNow, WhitelistTtlStatus::kLimited, kMaxSeconds},
        {kNow + 4294967295001, kNow, WhitelistTtlStatus::kLimited, kMaxSeconds},
        {9223372036854775807, 1, WhitelistTtlStatus::kLimited, kMaxSeconds},
        // A negative clock (never parsed from a reply) must not overflow.
        {9223372036854775807, -9223372036854775807 - 1, WhitelistTtlStatus::kLimited, kMaxSeconds},
    };
    for (const auto& c : cases) {
        const WhitelistTtlResolution r = cdrc::ResolveWhitelistTtl(c.expiry, c.serverTime);
        // A missing clock is printed as -1, a value that no row uses as its clock.
        EXPECT_EQ(r.status, c.status) << c.expiry << " at " << c.serverTime.value_or(-1);
        EXPECT_EQ(r.ttl_seconds, c.ttl) << c.expiry << " at " << c.serverTime.value_or(-1);
    }
}

// Numbers and decimal text are both accepted, but a fraction is dropped only from a number: "12.5"
// as text is refused. The double 2^63 has to be refused before it is converted, since converting a
// double out of range to long long is undefined in C++.
TEST(WhitelistTtlTest, ServerTimeIsAPositiveSignedMillisecondCount) {
    const struct {
        QJsonValue value;
        std::optional<long long> expected;
    } cases[] = {
        {QJsonValue(1715000000123.0), 1715000000123},
        {QJsonValue(1715000000123.9), 1715000000123},  // fraction dropped
        {QJsonValue("1715000000123"), 1715000000123},
        {QJsonValue(" 42 "), 42},
        {QJsonValue(1.0), 1},
        {QJsonValue("9223372036854775807"), 9223372036854775807},
        {QJsonValue(9223372036854774784.0), 9223372036854774784},  // largest double below 2^63
        {QJsonValue(0.0), std::nullopt},
        {QJsonValue("0"), std::nullopt},
        {QJsonValue(-5.0), std::nullopt},
        {QJsonValue("-5"), std::nullopt},
        {QJsonValue("12.5"), std::nullopt},
        {QJsonValue("soon"), std::nullopt},
        {QJsonValue(""), std::nullopt},
        {QJsonValue("9223372036854775808"), std::nullopt},  // 2^63
        {QJsonValue("18446744073709551615"), std::nullopt},
        {QJsonValue(9223372036854775808.0), std::nullopt},
        {QJsonValue(QJsonObject{{"ms", 5}}), std::nullopt},
        {QJsonValue(QJsonArray{5}), std::nullopt},
        {QJsonValue(true), std::nullopt},
        {QJsonValue(QJsonValue::Null), std::nullopt},
    };
    for (const auto& c : cases) {
        const QJsonObject root{{"resultCode", 200}, {"serverTime", c.value}};
        EXPECT_EQ(cdrc::ParseServerTimeMs(root), c.expected)
            << QJsonDocument(root).toJson(QJsonDocument::Compact).toStdString();
    }
    // A reply without the field gives no clock, just like an unreadable value.
    EXPECT_EQ(cdrc::ParseServerTimeMs(QJsonObject{{"resultCode", 200}}), std::nullopt);
}

// A missing or null expiry is stored as 0, meaning no limit, while an unreadable or negative one
// leaves the file out of the map. The difference matters later, because the lookup reports a file
// that is not in the map as not refreshed.
TEST(WhitelistTtlTest, ExpireMapKeepsReadableExpiriesByTrimmedCode) {
    const QJsonArray items = QJsonDocument::fromJson(R"([
        {"fileCode": "no-expiry"},
        {"fileCode": "null-expiry", "expireTime": null},
        {"fileCode": " padded\t", "expireTime": 1715000060000},
        {"fileCode": "text", "expireTime": " 1715000060000 "},
        {"fileCode": "zero", "expireTime": 0},
        {"fileCode": "fraction", "expireTime": 1500.7},
        {"fileCode": "words", "expireTime": "tomorrow"},
        {"fileCode": "negative", "expireTime": -1},
        {"fileCode": "huge", "expireTime": "9223372036854775808"},
        {"fileCode": "object", "expireTime": {}},
        {"fileCode": 17, "expireTime": 5},
        {"fileCode": "   ", "expireTime": 5},
        {"expireTime": 5},
        "not an object",
        {"fileCode": "twice", "expireTime": 10},
        {"fileCode": "twice", "expireTime": 20},
        {"fileCode": "kept", "expireTime": 30},
        {"fileCode": "kept", "expireTime": "unreadable"}
    ])")
                                 .array();
    // Eight entries remain of the eighteen items. For a repeated code the last readable expiry
    // wins: "twice" ends at 20, and "kept" stays at 30 because its second value cannot be read.
    const QHash<QString, long long> expected{
        {"no-expiry", 0},        {"null-expiry", 0}, {"padded", 1715000060000},
        {"text", 1715000060000}, {"zero", 0},        {"fraction", 1500},
        {"twice", 20},           {"kept", 30},
    };
    // The whole map is compared, so an item that should have been dropped fails the test as well.
    EXPECT_EQ(cdrc::ParseExpireTimesByFileCode(items), expected);
    EXPECT_TRUE(cdrc::ParseExpireTimesByFileCode(QJsonArray()).isEmpty());
}

// A file the reply did not mention must not pass for one without a limit, so it gets a status of
// its own.
TEST(WhitelistTtlTest, FileLookupTrimsTheCodeAndRefusesFilesMissingFromTheReply) {
    // The 5500 ms left for "f-limited" round up to 6 seconds. Codes are matched with case, so
    // "F-LIMITED" is not found.
    const QHash<QString, long long> expireMap{{"f-limited", kNow + 5500}, {"f-open", 0}, {"f-past", kNow - 10}};
    const struct {
        const char* code;
        std::optional<long long> serverTime;
        WhitelistTtlResolution expected;
    } cases[] = {
        {"f-limited", kNow, {WhitelistTtlStatus::kLimited, 6}},
        {"  f-limited ", kNow, {WhitelistTtlStatus::kLimited, 6}},
        {"f-limited", std::nullopt, {WhitelistTtlStatus::kNoServerTime, 0}},
        {"f-open", std::nullopt, {WhitelistTtlStatus::kNoLimit, 0}},
        {"f-past", kNow, {WhitelistTtlStatus::kExpired, 0}},
        {"f-other", kNow, {WhitelistTtlStatus::kNotRefreshed, 0}},
        {"F-LIMITED", kNow, {WhitelistTtlStatus::kNotRefreshed, 0}},
        {"", kNow, {WhitelistTtlStatus::kNotRefreshed, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cdrc::ResolveWhitelistTtlForFile(c.code, expireMap, c.serverTime), c.expected) << c.code;
    }
    // An empty map makes every file not refreshed, even when the clock is known.
    EXPECT_EQ(cdrc::ResolveWhitelistTtlForFile("f", {}, kNow),
              (WhitelistTtlResolution{WhitelistTtlStatus::kNotRefreshed, 0}));
}

}  // namespace
