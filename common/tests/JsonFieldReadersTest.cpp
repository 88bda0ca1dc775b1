/*
 * Tests the readers that turn JSON members into ints, unsigned 64-bit numbers, texts and UTC
 * seconds, and the Notifications reported for missing or invalid fields. Most tests are tables
 * pairing an input with its expected result, where nullopt means the value is refused. JSON inputs
 * go through Qt's parser first, because what it keeps of a number decides some of the results.
 * Output parameters start with a sentinel, so the tests also show whether a failed read writes to
 * them. Tests that depend on the local zone change it for the whole process through
 * ScopedTimeZone.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>

#include "cdrc/JsonFieldReaders.h"

using cdrc::Notification;

namespace {

// Values as the server sends them, parsed from JSON text.
QJsonValue Json(const char* text) {
    // A QJsonDocument holds an object or an array, so the brackets let a bare value be parsed: 42
    // becomes [42] and element 0 is the result. Text that does not parse records a failure and
    // yields an undefined value.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("[") + text + "]");
    EXPECT_TRUE(doc.isArray()) << text;
    return doc.array().at(0);
}

// QJsonObject returns this same undefined value for a key it does not hold, which is distinct from
// a JSON null.
const QJsonValue kAbsent = QJsonValue(QJsonValue::Undefined);

// Runs the body with the process's local time zone set to `zone`.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        // Copied into a string because the pointer from getenv may no longer be valid once setenv
        // changes the variable.
        if (const char* old = std::getenv("TZ")) previous_ = old;
        setenv("TZ", zone, 1);
        // The C library keeps the zone it has read; tzset makes it read TZ again.
        tzset();
    }
    // Runs on each way out of the scope, including the early return of a failed ASSERT, so a
    // changed zone does not leak into later tests.
    ~ScopedTimeZone() {
        // An unset TZ must be unset again, not set to empty: unset means the system's default
        // zone, while an empty value is commonly read as UTC.
        if (previous_)
            setenv("TZ", previous_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> previous_;
};

}  // namespace

// Numbers and strings follow different rules. A JSON number that is no int, such as 4.5 or 1e12,
// reads as 0, while a string that is no int, such as "17a" or "2147483648" (one above the largest
// int), is refused. Blanks around the digits in a string are ignored.
TEST(JsonFieldReadersTest, ParseIntValue) {
    struct Case {
        QJsonValue value;
        std::optional<int> expected;
    };
    const Case cases[] = {
        {Json("42"), 42},
        {Json("-7"), -7},
        {Json("4.5"), 0},
        {Json("1e12"), 0},
        {Json("\" 17 \""), 17},
        {Json("\"-3\""), -3},
        {Json("\"17a\""), std::nullopt},
        {Json("\"\""), std::nullopt},
        {Json("\"2147483648\""), std::nullopt},
        {Json("\"2147483647\""), 2147483647},
        {Json("true"), std::nullopt},
        {Json("null"), std::nullopt},
        {Json("[1]"), std::nullopt},
        {Json("{}"), std::nullopt},
        {kAbsent, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cdrc::ParseIntValue(c.value), c.expected) << QJsonDocument(QJsonArray{c.value}).toJson().constData();
}

// A fraction is cut off a JSON number, so 1.9 gives 1, but the string "1.5" is refused. Negative
// values and 2^64, the first number too large, are refused in either form.
TEST(JsonFieldReadersTest, ParseUInt64Value) {
    struct Case {
        QJsonValue value;
        std::optional<uint64_t> expected;
    };
    const Case cases[] = {
        {Json("0"), 0},
        {Json("-1"), std::nullopt},
        {Json("1.9"), 1},
        {Json("1700000000123"), 1700000000123ull},
        {Json("18446744073709551616"), std::nullopt},  // 2^64
        {Json("\"18446744073709551615\""), 18446744073709551615ull},
        {Json("\" 5 \""), 5},
        {Json("\"-1\""), std::nullopt},
        {Json("\"18446744073709551616\""), std::nullopt},
        {Json("\"1.5\""), std::nullopt},
        {Json("null"), std::nullopt},
        {Json("false"), std::nullopt},
        {kAbsent, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cdrc::ParseUInt64Value(c.value), c.expected)
            << QJsonDocument(QJsonArray{c.value}).toJson().constData();
}

// Sizes and times at the edges of what a double and a signed 64-bit integer
// hold, as the server sends them: a string is read exactly; a number is read
// exactly as far as Qt's JSON parser keeps it (whole numbers below 2^63; from
// there it holds the nearest double, and 2^64 - 1 becomes 2^64, refused).
TEST(JsonFieldReadersTest, ParseUInt64ValueKeepsWholeNumbersExact) {
    struct Case {
        const char* json;
        std::optional<uint64_t> expected;
    };
    // 2^53 + 1 is the first whole number a double cannot hold, so it shows whether a reader goes
    // through one. The row for -0.5 expects a refusal although cutting off the fraction would
    // leave 0: the sign counts before the cut.
    const Case cases[] = {
        {"0", 0},
        {"\"0\"", 0},
        {"9007199254740993", 9007199254740993ull},  // 2^53 + 1
        {"\"9007199254740993\"", 9007199254740993ull},
        {"9223372036854775807", 9223372036854775807ull},  // 2^63 - 1
        {"\"9223372036854775807\"", 9223372036854775807ull},
        {"9223372036854775808", 9223372036854775808ull},  // 2^63
        {"\"9223372036854775808\"", 9223372036854775808ull},
        {"9223372036854775809", 9223372036854775808ull},  // 2^63 + 1 parsed by Qt as a double
        {"\"9223372036854775809\"", 9223372036854775809ull},
        {"18446744073709551615", std::nullopt},  // 2^64 - 1 parsed by Qt as 2^64
        {"\"18446744073709551615\"", 18446744073709551615ull},
        {"-9007199254740993", std::nullopt},
        {"\"-9007199254740993\"", std::nullopt},
        {"\"18446744073709551616\"", std::nullopt},
        {"\"99999999999999999999\"", std::nullopt},
        {"4096.75", 4096},  // a fraction is cut off
        {"\"4096.75\"", std::nullopt},
        {"\"1e3\"", std::nullopt},
        {"-0.5", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(cdrc::ParseUInt64Value(Json(c.json)), c.expected) << c.json;
}

// The one writer of unsigned 64-bit numbers into stored JSON and request
// bodies: a JSON number below 2^63 (what the server and older files hold),
// the decimal text from there; either reads back to the value written.
TEST(JsonFieldReadersTest, UInt64JsonValueReadsBackExactly) {
    struct Case {
        uint64_t value;
        const char* text;
    };
    // The form changes between 2^63 - 1, the largest signed 64-bit value, and 2^63:
    // 9223372036854775807 is written bare and 9223372036854775808 in quotes.
    const Case cases[] = {
        {0, "[0]"},
        {1, "[1]"},
        {9007199254740993ull, "[9007199254740993]"},
        {9223372036854775807ull, "[9223372036854775807]"},
        {9223372036854775808ull, "[\"9223372036854775808\"]"},
        {9223372036854775809ull, "[\"9223372036854775809\"]"},
        {10000000000000000000ull, "[\"10000000000000000000\"]"},
        {18446744073709551615ull, "[\"18446744073709551615\"]"},
    };
    for (const Case& c : cases) {
        // Compact output has no blanks or line breaks, so it can be compared with the expected
        // text as it stands.
        const QByteArray text =
            QJsonDocument(QJsonArray{cdrc::UInt64JsonValue(c.value)}).toJson(QJsonDocument::Compact);
        EXPECT_EQ(text.toStdString(), c.text) << c.value;
        // Parses the written text again instead of reusing the value in memory, so digits lost in
        // writing or parsing would show up here.
        const QJsonDocument back = QJsonDocument::fromJson(text);
        ASSERT_TRUE(back.isArray()) << text.constData();
        EXPECT_EQ(cdrc::ParseUInt64Value(back.array().at(0)), c.value) << text.constData();
    }
}

// An absent or null expiry is valid and reads as 0; text that is no number, or a negative number,
// is an error.
TEST(JsonFieldReadersTest, ParseOptionalExpireTimeMs) {
    struct Case {
        QJsonValue value;
        bool ok;
        uint64_t out;
    };
    const Case cases[] = {
        {kAbsent, true, 0},         {Json("null"), true, 0},   {Json("1700000000000"), true, 1700000000000ull},
        {Json("\"25\""), true, 25}, {Json("\"x\""), false, 0}, {Json("-5"), false, 0},
    };
    for (const auto& c : cases) {
        // Starts at 99, a value no row expects, so the rows that fail with 0 prove that the output
        // is reset on failure and not left alone.
        uint64_t out = 99;
        EXPECT_EQ(cdrc::ParseOptionalExpireTimeMs(c.value, &out), c.ok);
        EXPECT_EQ(out, c.out);
    }
}

// Null reads as a present but empty text, while an absent member or another type gives nothing.
// Blanks are kept here; GetRequiredString is the one that trims.
TEST(JsonFieldReadersTest, ParseStringValue) {
    EXPECT_EQ(cdrc::ParseStringValue(Json("null")), QString());
    EXPECT_TRUE(cdrc::ParseStringValue(Json("null")).has_value());
    EXPECT_EQ(cdrc::ParseStringValue(Json("\"  a b  \"")), QString("  a b  "));
    EXPECT_EQ(cdrc::ParseStringValue(Json("5")), std::nullopt);
    EXPECT_EQ(cdrc::ParseStringValue(Json("{}")), std::nullopt);
    EXPECT_EQ(cdrc::ParseStringValue(kAbsent), std::nullopt);
}

TEST(JsonFieldReadersTest, ParseDateTimeStringInEveryZone) {
    struct Case {
        const char* text;
        std::optional<int64_t> utc;       // result when the process runs in UTC
        std::optional<int64_t> shanghai;  // UTC+8, no daylight saving
        std::optional<int64_t> newYork;   // UTC-5, daylight saving from 10 March 2024
    };
    // The rows for one instant share this value; the ones with .678 seconds expect it too, because
    // the milliseconds are dropped.
    const int64_t t = 1704164645;  // 2024-01-02T03:04:05Z
    // For ISO text without an offset, 03:04:05 in Shanghai is eight hours earlier in UTC, hence t
    // - 8 * 3600, and in New York five hours later. The last second of 1969 expects -1, so -1 is a
    // real result and cannot stand for failure; that is what nullopt is for.
    const Case cases[] = {
        // The server's zone-less form is UTC wherever the console runs.
        {"2024-01-02 03:04:05", t, t, t},
        {"2024-01-02 03:04:05.678", t, t, t},
        {"  2024-01-02 03:04:05  ", t, t, t},
        // 02:30 does not exist in New York that night; the UTC reading must not care.
        {"2024-03-10 02:30:00", 1710037800, 1710037800, 1710037800},
        // ISO texts keep their own offset.
        {"2024-01-02T03:04:05Z", t, t, t},
        {"2024-01-02T11:04:05+08:00", t, t, t},
        {"2024-01-02T03:04:05.678Z", t, t, t},
        // ISO without an offset is local time.
        {"2024-01-02T03:04:05", t, t - 8 * 3600, t + 5 * 3600},
        {"", std::nullopt, std::nullopt, std::nullopt},
        {"   ", std::nullopt, std::nullopt, std::nullopt},
        {"yesterday", std::nullopt, std::nullopt, std::nullopt},
        {"2024-13-02 03:04:05", std::nullopt, std::nullopt, std::nullopt},
        {"2024-01-02 25:04:05", std::nullopt, std::nullopt, std::nullopt},
        // Calendar edges of the zone-less form (reference values from Python's calendar.timegm).
        {"2024-02-29 23:59:59", 1709251199, 1709251199, 1709251199},
        {"1969-12-31 23:59:59", -1, -1, -1},
        {"2000-01-01 00:00:00", 946684800, 946684800, 946684800},
        {"2023-02-29 00:00:00", std::nullopt, std::nullopt, std::nullopt},
        {"2024-01-02 03:60:05", std::nullopt, std::nullopt, std::nullopt},
        {"2024-01-02 03:04:05.6x8", std::nullopt, std::nullopt, std::nullopt},
    };
    struct Zone {
        const char* tz;
        // A pointer to member picks the column of expected results for the zone, so one table
        // serves the three runs.
        std::optional<int64_t> Case::*expected;
    };
    for (const Zone zone :
         {Zone{"UTC", &Case::utc}, Zone{"Asia/Shanghai", &Case::shanghai}, Zone{"America/New_York", &Case::newYork}}) {
        // Lives for one pass of the loop, so the former zone is back before the next one is set.
        ScopedTimeZone scoped(zone.tz);
        for (const auto& c : cases)
            EXPECT_EQ(cdrc::ParseDateTimeString(c.text), c.*zone.expected) << zone.tz << ": '" << c.text << "'";
    }
}

// Some fields have codes of their own and the rest share 273 for missing and 274 for invalid. A
// field can have just one of its own: fileCode gives 258 when missing but 274 when invalid. Names
// are matched by case, so "DomainCode" gets the shared codes while "domainCode" gets 250 and 251.
TEST(JsonFieldReadersTest, FieldNotifications) {
    struct Case {
        const char* field;
        int missingCode;
        int invalidCode;
        bool generic;  // the field name travels as the `field` parameter
    };
    const Case cases[] = {
        {"fileCode", 258, 274, false},   {"applyCode", 243, 274, false},    {"applyType", 248, 249, false},
        {"domainCode", 250, 251, false}, {"authUserId", 254, 255, false},   {"instanceCode", 252, 253, false},
        {"extra", 273, 272, false},      {"remarks", 273, 262, false},      {"fileList", 273, 256, false},
        {"isDeleted", 273, 244, false},  {"createTime", 273, 263, false},   {"updateTime", 273, 264, false},
        {"volumnSize", 273, 271, false}, {"domainPriKey", 273, 261, false}, {"DomainCode", 273, 274, true},
        {"totalSize", 273, 274, true},
    };
    for (const auto& c : cases) {
        const Notification missing = cdrc::MissingRequiredFieldNotification(c.field);
        const Notification invalid = cdrc::InvalidFieldValueNotification(c.field);
        EXPECT_EQ(missing.code, c.missingCode) << c.field;
        EXPECT_EQ(invalid.code, c.invalidCode) << c.field;
        EXPECT_EQ(missing.type, Notification::kError);
        EXPECT_EQ(invalid.type, Notification::kError);
        // The generic codes name the field in their text; the specific ones need no parameter.
        for (const Notification& n : {missing, invalid}) {
            // Decided by the code and not by the field, since one field can give a specific code
            // for one fault and a shared one for the other.
            if (n.code == 273 || n.code == 274)
                EXPECT_EQ(n.params.value("field").toString(), c.field) << c.field;
            else
                EXPECT_TRUE(n.params.isEmpty()) << c.field;
        }
    }
    // Covers the path from parameter to text: DefaultText puts the field name into the English
    // template at its placeholder.
    EXPECT_EQ(cdrc::MissingRequiredFieldNotification("totalSize").DefaultText(), "Updater error: missing totalSize.");
    EXPECT_EQ(cdrc::InvalidFieldValueNotification("fileCode").DefaultText(), "Updater error: invalid fileCode.");

    // A null name is accepted and shown as empty text. The parameter still has to be passed,
    // because the Notification constructor throws when a placeholder of the template has no
    // parameter.
    const Notification nullMissing = cdrc::MissingRequiredFieldNotification(nullptr);
    EXPECT_EQ(nullMissing.code, 273);
    EXPECT_EQ(nullMissing.DefaultText(), "Updater error: missing .");
    EXPECT_EQ(cdrc::InvalidFieldValueNotification(nullptr).code, 274);
}

// Absent, null and blank texts count as missing (250), while a value of another type is invalid
// (251). Success trims the text, so "  D1 " gives "D1"; failure leaves the output as it was.
TEST(JsonFieldReadersTest, GetRequiredString) {
    struct Case {
        const char* object;
        bool ok;
        const char* out;  // expected output, or the untouched sentinel
        int errorCode;    // 0: error untouched
    };
    const Case cases[] = {
        {"{}", false, "keep", 250},
        {"{\"domainCode\": 12}", false, "keep", 251},
        {"{\"domainCode\": {}}", false, "keep", 251},
        {"{\"domainCode\": null}", false, "keep", 250},
        {"{\"domainCode\": \"   \"}", false, "keep", 250},
        {"{\"domainCode\": \"  D1 \"}", true, "D1", 0},
    };
    for (const auto& c : cases) {
        const QJsonObject object = QJsonDocument::fromJson(c.object).object();
        QString out = "keep";
        // Made anew for each row, so an error left by an earlier row cannot satisfy a later one.
        Notification error;
        EXPECT_EQ(cdrc::GetRequiredString(object, "domainCode", &out, &error), c.ok) << c.object;
        EXPECT_EQ(out, c.out) << c.object;
        EXPECT_EQ(error.code, c.errorCode) << c.object;
        // Null out and error pointers are allowed.
        EXPECT_EQ(cdrc::GetRequiredString(object, "domainCode", nullptr, nullptr), c.ok) << c.object;
    }
}

// Null differs from the text reader here: it gives the invalid code 249, and only an absent member
// gives the missing code 248. A string holding an int is accepted, so "2" reads as 2.
TEST(JsonFieldReadersTest, GetRequiredInt) {
    struct Case {
        const char* object;
        bool ok;
        int out;
        int errorCode;
    };
    const Case cases[] = {
        {"{}", false, -99, 248},
        {"{\"applyType\": null}", false, -99, 249},
        {"{\"applyType\": \"2\"}", true, 2, 0},
        {"{\"applyType\": 1}", true, 1, 0},
        {"{\"applyType\": \"two\"}", false, -99, 249},
        {"{\"applyType\": [2]}", false, -99, 249},
    };
    for (const auto& c : cases) {
        const QJsonObject object = QJsonDocument::fromJson(c.object).object();
        // No row expects -99 from a successful read, so finding it afterwards means the output was
        // not written.
        int out = -99;
        Notification error;
        EXPECT_EQ(cdrc::GetRequiredInt(object, "applyType", &out, &error), c.ok) << c.object;
        EXPECT_EQ(out, c.out) << c.object;
        EXPECT_EQ(error.code, c.errorCode) << c.object;
        EXPECT_EQ(cdrc::GetRequiredInt(object, "applyType", nullptr, nullptr), c.ok) << c.object;
    }
}

// The zone-less form is read by hand for speed; Qt's own format parser is the
// reference it must agree with, across the calendar and the clock.
TEST(JsonFieldReadersTest, ZoneLessFormAgreesWithQtParser) {
    // A zone with daylight saving and an offset from UTC makes any slip into local time visible:
    // the result would be hours away from the reference.
    ScopedTimeZone scoped("America/New_York");
    // The fixed seed repeats the same dates on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(20241214);
    // The years lie on both sides of 1970, so negative results are covered, and 1900 and 2100 are
    // century years without a leap day.
    std::uniform_int_distribution<int> year(1900, 2199), month(1, 12), day(1, 31), hour(0, 23), minute(0, 59),
        second(0, 59), millis(0, 999), withMillis(0, 1);
    for (int i = 0; i < 20000; ++i) {
        const QDate date(year(random), month(random), day(random));
        // Days are drawn from 1 to 31 whatever the month, so dates such as 31 April turn up and
        // are skipped.
        if (!date.isValid()) continue;
        const QTime time(hour(random), minute(random), second(random), millis(random));
        const bool ms = withMillis(random) == 1;
        const QString text = date.toString(QStringLiteral("yyyy-MM-dd ")) +
                             time.toString(ms ? QStringLiteral("HH:mm:ss.zzz") : QStringLiteral("HH:mm:ss"));
        // The text is split by position: ten characters of date, a blank at index 10, and the time
        // from index 11. Building the reference in UTC keeps the zone set above out of it.
        const QDateTime reference(
            QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd")),
            QTime::fromString(text.mid(11), ms ? QStringLiteral("HH:mm:ss.zzz") : QStringLiteral("HH:mm:ss")), Qt::UTC);
        ASSERT_TRUE(reference.isValid()) << text.toStdString();
        ASSERT_EQ(cdrc::ParseDateTimeString(text), reference.toSecsSinceEpoch()) << text.toStdString();
    }
}
