/*
 * Checks which received tokens HeaderToken lets into a header. Each row names a received text and
 * the expected header bytes, and one parameterised test runs over the rows. Blanks around a token
 * are dropped, but a blank, control character or non-ASCII character inside it makes the result
 * empty: the whole text is refused, not cut or cleaned. So " \t t.ab \r\n" gives "t.ab", while
 * "t.a b" gives nothing.
 */
#include "cdrc/HeaderToken.h"

#include <gtest/gtest.h>

namespace {

// Received texts and what may go into a header for them (nullptr: nothing,
// the value counts as missing).
struct TokenCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    QString received;
    const char* header;
};

// GoogleTest finds this by argument lookup and prints the row's name in messages; without it a
// struct is shown as raw bytes.
void PrintTo(const TokenCase& c, std::ostream* out) { *out << c.name; }

class HeaderTokenTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(HeaderTokenTest, OnlyVisibleAsciiReachesAHeader) {
    const TokenCase& c = GetParam();
    const QByteArray header = cdrc::HeaderToken(c.received);
    // A null expectation needs its own branch, because a QByteArray built from a null pointer
    // would not say that refusal was meant.
    if (c.header == nullptr) {
        EXPECT_TRUE(header.isEmpty()) << header.toStdString();
    } else {
        EXPECT_EQ(header, QByteArray(c.header));
    }
}

// The accepted rows come first, then the empty ones, then refusals by kind. The line-break rows
// matter most: a CR or LF that got through would end the header and let the rest of the token be
// read as another one.
INSTANTIATE_TEST_SUITE_P(
    Tokens, HeaderTokenTest,
    ::testing::Values(TokenCase{"Jwt", QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig-_"),
                                "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig-_"},
                      TokenCase{"KeyServiceToken", QStringLiteral("hvs.CAESIJ+/=~!#$%&'*"), "hvs.CAESIJ+/=~!#$%&'*"},
                      TokenCase{"EveryVisibleCharacter", QStringLiteral("!\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~"),
                                "!\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~"},
                      TokenCase{"BlanksAroundAreDropped", QStringLiteral(" \t t.ab \r\n"), "t.ab"},
                      TokenCase{"Empty", QString(), nullptr},
                      TokenCase{"OnlyBlanks", QStringLiteral(" \t\r\n "), nullptr},
                      TokenCase{"CrLfStartsAnotherHeader", QStringLiteral("t.ab\r\nX-Injected: yes"), nullptr},
                      TokenCase{"LineFeed", QStringLiteral("t.ab\nX-Injected: yes"), nullptr},
                      TokenCase{"CarriageReturn", QStringLiteral("t.ab\rX-Injected: yes"), nullptr},
                      TokenCase{"Nul", QStringLiteral("t.ab") + QChar(0) + QStringLiteral("X-Injected"), nullptr},
                      TokenCase{"TabInside", QStringLiteral("t.a\tb"), nullptr},
                      TokenCase{"BlankInside", QStringLiteral("t.a b"), nullptr},
                      TokenCase{"Delete", QStringLiteral("t.ab\x7f"), nullptr},
                      TokenCase{"OtherControl", QStringLiteral("t.ab\x1b[2J"), nullptr},
                      TokenCase{"NextLine", QString::fromUtf16(u"t.ab\u0085X"), nullptr},
                      TokenCase{"LineSeparator", QString::fromUtf16(u"t.ab\u2028X"), nullptr},
                      TokenCase{"Latin1Letter", QString::fromUtf16(u"t.\u00e9b"), nullptr},
                      TokenCase{"NonBreakingSpace", QString::fromUtf16(u"t.a\u00a0b"), nullptr},
                      TokenCase{"WideCharacter", QString::fromUtf16(u"t.\u4e2db"), nullptr}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

}  // namespace
