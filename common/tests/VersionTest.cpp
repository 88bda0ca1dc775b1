/*
 * Checks the text form of a Version in both directions, its ordering, and its use inside a
 * QVariant. Writing and reading share the dotted form, but reading reports trouble in two ways: a
 * wrong separator throws, while a bad number only marks the stream as failed.
 */
#include <gtest/gtest.h>

#include <QMetaType>
#include <QVariant>

#include <sstream>
#include <stdexcept>

#include "cdrc/Version.h"

using cdrc::Version;

TEST(VersionTest, TextForm) {
    struct Case {
        Version v;
        const char* text;
    };
    const Case cases[] = {
        {Version(), "0.0.0"},
        {Version(1, 1, 4), "1.1.4"},
        {Version(10, 0, 65535), "10.0.65535"},
        {Version(4294967295u, 7, 0), "4294967295.7.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cdrc::ToString(c.v), c.text);
        std::ostringstream os;
        os << c.v;
        EXPECT_EQ(os.str(), c.text);
    }
    EXPECT_EQ(cdrc::GetCdrcVersion(), "1.1.4");
}

TEST(VersionTest, Reading) {
    struct Case {
        const char* text;
        Version expected;
        bool streamOk;
    };
    const Case cases[] = {
        {"1.1.4", Version(1, 1, 4), true},
        {"2 . 3 . 4", Version(2, 3, 4), true},
        {"  10.0.65535", Version(10, 0, 65535), true},
        // The numbers' own failures are left on the stream for the caller.
        {"1.1.x", Version(1, 1, 0), false},
    };
    for (const auto& c : cases) {
        std::istringstream is(c.text);
        Version v(9, 9, 9);
        is >> v;
        EXPECT_EQ(v, c.expected) << c.text;
        EXPECT_EQ(!is.fail(), c.streamOk) << c.text;
    }
}

TEST(VersionTest, BadSeparatorThrowsAndStoresNothing) {
    // Input that ends where a dot is due counts as a bad separator too, even when it is empty.
    for (const char* text : {"2-3-4", "2", "2.3", "2.3,4", ""}) {
        std::istringstream is(text);
        Version v(9, 8, 7);
        try {
            is >> v;
            ADD_FAILURE() << "no exception for '" << text << "'";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "invalid sep in version, expect '.'") << text;
        }
        EXPECT_EQ(v, Version(9, 8, 7)) << text;
    }
}

TEST(VersionTest, Ordering) {
    // Parts compare as numbers from left to right; as text, 1.10 would sort before 1.2.
    EXPECT_LT(Version(1, 2, 0), Version(1, 10, 0));
    EXPECT_GT(Version(2, 0, 0), Version(1, 65535, 65535));
    EXPECT_LT(Version(1, 1, 3), Version(1, 1, 4));
    EXPECT_EQ(Version(1, 1, 4), Version(1, 1, 4));
    EXPECT_NE(Version(1, 1, 4), Version(1, 4, 1));
    EXPECT_FALSE(Version(1, 1, 4) < Version(1, 1, 4));
}

TEST(VersionTest, TravelsInVariantsWithItsComparisons) {
    const QMetaType byName = QMetaType::fromName("cdrc::Version");
    ASSERT_TRUE(byName.isValid());
    EXPECT_EQ(byName, QMetaType::fromType<Version>());

    const QVariant a = QVariant::fromValue(Version(1, 2, 0));
    const QVariant b = QVariant::fromValue(Version(1, 10, 0));
    EXPECT_EQ(a, QVariant::fromValue(Version(1, 2, 0)));
    EXPECT_NE(a, b);
    // Less, rather than Unordered, shows that QVariant reaches the type's own comparison.
    EXPECT_EQ(QVariant::compare(a, b), QPartialOrdering::Less);
    EXPECT_EQ(b.value<Version>(), Version(1, 10, 0));
}
