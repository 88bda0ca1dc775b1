/*
 * Checks which strings count as sign-in links, which of those yield a code and state, and which
 * program argument is picked as the link, then that the desktop entry hands such links to the
 * program.
 */
#include "shell/SignInLink.h"

#include "cdrc/testsupport/TestSupport.h"

#include <QSettings>

#include <gtest/gtest.h>

namespace {

TEST(SignInLinkTest, ParseTable) {
    const struct {
        const char* text;
        bool isLink;
        bool parsed;
        const char* code;
        // May be empty in a parsed row, as in "?code=only"; an empty code, by contrast, makes
        // parsing fail.
        const char* state;
    } cases[] = {
        {"brenvo://callback?code=abc123&state=xyz", true, true, "abc123", "xyz"},
        // Pretty-decoded: a space is decoded, an encoded "+" stays encoded.
        {"brenvo://callback/?state=s1&code=c%2B1%20x", true, true, "c%2B1 x", "s1"},
        {"brenvo://callback?code=only", true, true, "only", ""},
        {"brenvo://callback?state=xyz", true, false, "", ""},
        {"brenvo://callback?code=&state=xyz", true, false, "", ""},
        {"brenvo://callback", true, false, "", ""},
        {"BRENVO://callback?code=abc", false, false, "", ""},
        {"https://example.invalid/callback?code=abc", false, false, "", ""},
        {"wakeup", false, false, "", ""},
        {" brenvo://callback?code=abc", false, false, "", ""},
        {"brenvo://[bad?code=abc", true, false, "", ""},
    };
    for (const auto& c : cases) {
        const QString text = QString::fromLatin1(c.text);
        EXPECT_EQ(SignInLink::isLink(text), c.isLink) << c.text;
        // Runs for non-links too, so parse itself must refuse "wakeup" without a prior isLink
        // check.
        const auto callback = SignInLink::parse(text);
        ASSERT_EQ(callback.has_value(), c.parsed) << c.text;
        if (callback) {
            EXPECT_EQ(callback->code, QString::fromLatin1(c.code)) << c.text;
            EXPECT_EQ(callback->state, QString::fromLatin1(c.state)) << c.text;
        }
    }
}

TEST(SignInLinkTest, OnlyTheFirstLinkArgumentCounts) {
    EXPECT_EQ(SignInLink::firstLinkArgument({"/usr/bin/cindrel-client", "--server-switched", "brenvo://cb?code=first",
                                             "brenvo://cb?code=second"}),
              "brenvo://cb?code=first");
    // The first link decides even when it carries no code.
    EXPECT_EQ(SignInLink::firstLinkArgument({"/usr/bin/cindrel-client", "brenvo://cb", "brenvo://cb?code=2"}),
              "brenvo://cb");
    // The first entry is examined like the others, not skipped as the program's path.
    EXPECT_EQ(SignInLink::firstLinkArgument({"brenvo://cb?code=0"}), "brenvo://cb?code=0");
    EXPECT_TRUE(SignInLink::firstLinkArgument({"/usr/bin/cindrel-client", "https://x.invalid"}).isEmpty());
}

// The desktop entry registers the scheme and passes the link as the argument.
TEST(SignInLinkTest, DesktopEntryRegistersTheScheme) {
    QSettings entry(cdrc::testsupport::SourcePath("app/cindrel-client.desktop"), QSettings::IniFormat);
    entry.beginGroup(QStringLiteral("Desktop Entry"));
    // MimeType is a semicolon-separated list, so splitting matches the whole entry and allows
    // further types beside it.
    EXPECT_TRUE(entry.value("MimeType").toString().split(';').contains("x-scheme-handler/brenvo"));
    // The launcher replaces %u with a single URL, which arrives as one argument.
    EXPECT_EQ(entry.value("Exec").toString(), "cindrel-client %u");
    EXPECT_EQ(entry.value("Type").toString(), "Application");
}

}  // namespace
