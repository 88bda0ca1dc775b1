/*
 * Checks the rules for text that users and services supply, and the waiting times between volume
 * reclaim attempts. Most tests walk a table of cases and label each row, so that a failure names
 * its input. The validators return their verdict and describe a refusal in an optional
 * Notification, which stays untouched on success; the tests check both, and also that a null
 * pointer is accepted. Lengths are counted in code points, not in UTF-16 units or bytes, and many
 * rows sit right at a limit or one step past it.
 */
#include "ops/domain/DomainKeyText.h"
#include "ops/domain/InputValidators.h"
#include "ops/instance/VolumeReclaimBackoff.h"

#include <gtest/gtest.h>

#include <climits>

using cdrc::Notification;

namespace {

// Builds a text from code points, so that the tests say exactly which
// characters they hold (the UTF-16 form of U+20000 is a surrogate pair).
QString FromCodePoints(std::initializer_list<char32_t> codePoints, int repeat = 1) {
    QString text;
    for (int i = 0; i < repeat; ++i) {
        // The length of 1 is needed because a lone char32_t has no terminator. A code point above
        // U+FFFF appends two units, so {0x20000, 'a'} repeated twice gives 4 code points in 6
        // units.
        for (const char32_t c : codePoints) text += QString::fromUcs4(&c, 1);
    }
    return text;
}

QString Repeat(const QString& unit, int count) { return unit.repeated(count); }

TEST(InputValidatorsTest, CodePointCountAndMaxLength) {
    // QString keeps unpaired surrogates as they are. The row below puts 'x' between the high and
    // the low one, since side by side they would form one character; a low followed by a high is
    // no pair, so the count is 4.
    const QChar loneHigh(char16_t(0xD800));
    const QChar loneLow(char16_t(0xDC00));
    // `codePoints` is used twice: as the expected count, and as the tightest limit that must still
    // accept the text.
    struct Case {
        const char* what;
        QString text;
        uint64_t codePoints;
    };
    const Case cases[] = {
        {"empty", QString(), 0},
        {"ASCII", QStringLiteral("abc"), 3},
        {"BMP ideographs", FromCodePoints({0x4E00, 0x9FFF}), 2},
        {"outside the BMP", FromCodePoints({0x20000, U'a', 0x1F600}), 3},
        {"unpaired surrogates", QString(loneHigh) + QLatin1Char('x') + QString(loneLow) + QString(loneHigh), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cdrc::ops::Utf8CodePointCount(c.text), c.codePoints);
        // A fresh object for each row, so that an error left by the row before cannot pass for a
        // result of this one.
        Notification error;
        EXPECT_TRUE(cdrc::ops::ValidateMaxLength(c.text, static_cast<unsigned long>(c.codePoints),
                                                 QStringLiteral("domain description"), &error));
        EXPECT_EQ(error.code, Notification::kEmptyNotification);  // untouched on success
        // The empty text has no smaller limit to try: 0 - 1 would wrap round to the largest
        // unsigned value, which accepts everything.
        if (c.codePoints == 0) continue;
        EXPECT_FALSE(cdrc::ops::ValidateMaxLength(c.text, static_cast<unsigned long>(c.codePoints - 1),
                                                  QStringLiteral("domain description"), &error));
        EXPECT_EQ(error.code, Notification::kTextTooLong);
        EXPECT_EQ(error.type, Notification::kError);
        EXPECT_EQ(error.params.value(QStringLiteral("field")).toString(), QStringLiteral("domain description"));
        // The notification carries the limit that was passed in, not the length of the text.
        EXPECT_EQ(error.params.value(QStringLiteral("max")).toULongLong(), c.codePoints - 1);
        EXPECT_FALSE(cdrc::ops::ValidateMaxLength(c.text, static_cast<unsigned long>(c.codePoints - 1),
                                                  QStringLiteral("x"), nullptr));
    }
    // 500 characters outside the BMP are 1000 UTF-16 units and 2000 UTF-8
    // bytes, and still pass the 500 limit.
    const QString emoji = FromCodePoints({0x1F600}, 500);
    EXPECT_TRUE(cdrc::ops::ValidateMaxLength(emoji, 500, QStringLiteral("audit reason"), nullptr));
    // One ASCII letter more makes 501 code points, just past the limit.
    EXPECT_FALSE(cdrc::ops::ValidateMaxLength(emoji + QLatin1Char('a'), 500, QStringLiteral("audit reason"), nullptr));
}

TEST(InputValidatorsTest, DomainNameRules) {
    // The order matters: length is judged before characters. A single space breaks both rules and
    // is reported as kLength, while 17 ideographs outside the BMP take 34 units, count as 17, pass
    // the length rule and fail only as kChars.
    enum Result { kOk, kLength, kChars };
    struct Case {
        const char* what;
        QString name;
        Result result;
    };
    const Case cases[] = {
        {"2 characters", QStringLiteral("ab"), kOk},
        {"32 characters", Repeat(QStringLiteral("a"), 32), kOk},
        {"digits, hyphens and underscores", QStringLiteral("-_09AZaz"), kOk},
        {"only hyphens and underscores", QStringLiteral("--__"), kOk},
        {"32 ideographs at both edges", FromCodePoints({0x4E00, 0x9FFF}, 16), kOk},
        {"empty", QString(), kLength},
        {"1 character", QStringLiteral("a"), kLength},
        {"33 characters", Repeat(QStringLiteral("a"), 33), kLength},
        {"one forbidden character is a length failure first", QStringLiteral(" "), kLength},
        {"33 ideographs", FromCodePoints({0x4E00}, 33), kLength},
        // 16 characters outside the BMP are 32 UTF-16 units but 16 code points.
        {"outside the BMP counts once (16)", FromCodePoints({0x20000}, 16), kChars},
        {"outside the BMP counts once (17 of 34 units)", FromCodePoints({0x20000}, 17), kChars},
        {"one below U+4E00", FromCodePoints({0x4DFF, U'a'}), kChars},
        {"one above U+9FFF", FromCodePoints({U'a', 0xA000}), kChars},
        {"extension A ideograph among 31 valid ones", FromCodePoints({0x4E00}, 31) + FromCodePoints({0x3400}), kChars},
        {"compatibility ideograph", FromCodePoints({U'a', 0xF900}), kChars},
        {"space", QStringLiteral("a b"), kChars},
        {"full stop", QStringLiteral("a.b"), kChars},
        {"accented Latin letter", FromCodePoints({U'a', 0xE9}), kChars},
        {"full-width Latin letter", FromCodePoints({U'a', 0xFF21}), kChars},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Notification error;
        EXPECT_EQ(cdrc::ops::ValidateDomainName(c.name, &error), c.result == kOk);
        // The verdict must not depend on whether the caller asks for the reason.
        EXPECT_EQ(cdrc::ops::ValidateDomainName(c.name, nullptr), c.result == kOk);
        switch (c.result) {
        case kOk: EXPECT_EQ(error.code, Notification::kEmptyNotification); break;
        case kLength:
            EXPECT_EQ(error.code, Notification::kDomainNameLengthInvalid);
            // A length failure carries both bounds, whichever of them was broken, so the message
            // can state the whole range.
            EXPECT_EQ(error.params.value(QStringLiteral("min")).toULongLong(), 2u);
            EXPECT_EQ(error.params.value(QStringLiteral("max")).toULongLong(), 32u);
            break;
        case kChars:
            EXPECT_EQ(error.code, Notification::kDomainNameCharsInvalid);
            // A character failure carries no parameters, not even the offending character.
            EXPECT_TRUE(error.params.isEmpty());
            break;
        }
    }
}

TEST(InputValidatorsTest, ManagerComparison) {
    // Ids are compared without the white space around them but with letter case: " u-1" matches
    // "u-1\t", while "U-1" does not match "u-1". Two blank ids never match, so a missing manager
    // and a missing user are not taken for the same person.
    struct Case {
        QString a;
        QString b;
        bool same;
    };
    const Case cases[] = {
        {QStringLiteral("u-1"), QStringLiteral("u-1"), true},  {QStringLiteral(" u-1"), QStringLiteral("u-1\t"), true},
        {QStringLiteral("U-1"), QStringLiteral("u-1"), false}, {QString(), QString(), false},
        {QStringLiteral("  "), QStringLiteral(" \n"), false},  {QStringLiteral("u-1"), QStringLiteral("u-2"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a.toStdString() + "|" + c.b.toStdString());
        EXPECT_EQ(cdrc::ops::IsDomainManager(c.a, c.b), c.same);
        // Both checks run on the same rows, so a change to the rule for domains alone or instances
        // alone fails here.
        EXPECT_EQ(cdrc::ops::IsInstanceManager(c.a, c.b), c.same);
    }
}

TEST(InputValidatorsTest, KeyServiceCiphertextAndForwardingSeed) {
    EXPECT_TRUE(cdrc::LooksLikeOpenBaoCiphertext(QStringLiteral("vault:v1:abc")));
    // White space in front is skipped, but the prefix must then come first and in lower case;
    // "vault:" further on in the text does not count.
    EXPECT_TRUE(cdrc::LooksLikeOpenBaoCiphertext(QStringLiteral(" \tvault:v1:abc")));
    EXPECT_FALSE(cdrc::LooksLikeOpenBaoCiphertext(QStringLiteral("Vault:v1:abc")));
    EXPECT_FALSE(cdrc::LooksLikeOpenBaoCiphertext(QStringLiteral("ab vault:")));
    EXPECT_FALSE(cdrc::LooksLikeOpenBaoCiphertext(QString()));

    cdrc::db::Domain domain;
    domain.domain_code = " D-7 ";
    // The seed is the trimmed user id followed directly by the trimmed domain code, with no
    // separator: " user-1 " and " D-7 " give "user-1D-7".
    EXPECT_EQ(cdrc::DomainKeySeedAuthUserId(QStringLiteral(" user-1 "), domain), QStringLiteral("user-1D-7"));
    EXPECT_EQ(cdrc::DomainKeySeedAuthUserId(QStringLiteral("  "), domain), QString());
    // A blank on either side gives an empty seed rather than one made from the remaining half; the
    // line above blanks the user id, this one the domain code.
    domain.domain_code = "  ";
    EXPECT_EQ(cdrc::DomainKeySeedAuthUserId(QStringLiteral("user-1"), domain), QString());
}

TEST(InputValidatorsTest, VolumeReclaimBackoffSchedule) {
    // From attempt 1 the delay is 30000 ms doubled for each further attempt, so attempt 6 waits
    // 30000 * 32 = 960000. Attempt 7 would come to 1920000 and is held at 1800000, half an hour.
    // Zero and negative attempts wait as long as the first. INT_MIN and INT_MAX are there because
    // subtracting from the one, or doubling as often as the other asks, would overflow.
    const std::pair<int, int64_t> schedule[] = {
        {INT_MIN, 30000}, {-1, 30000}, {0, 30000},  {1, 30000},   {2, 60000},   {3, 120000},
        {4, 240000},      {5, 480000}, {6, 960000}, {7, 1800000}, {8, 1800000}, {INT_MAX, 1800000},
    };
    for (const auto& [attempt, delay] : schedule) {
        EXPECT_EQ(cdrc::NextVolumeReclaimBackoffMs(attempt), delay) << "attempt " << attempt;
    }
}

}  // namespace
