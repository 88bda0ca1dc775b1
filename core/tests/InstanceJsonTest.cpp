/*
 * Fixes the JSON text formats of an instance: the ACL list of files, and the extra object with its
 * domain id and forwarded key. Writers are compared byte for byte, so key order and escaping are
 * part of what is pinned, and their output is fed to the matching readers to show that values
 * survive. Readers are also given broken input, where they fall back to an empty list, empty text
 * or 0 and report no error.
 */
#include "ops/formats/InstanceJson.h"

#include <gtest/gtest.h>

using cdrc::ArgvWhitelistSpec;
using cdrc::InstanceApplyFileInfo;
using namespace cdrc::instance_apply;

namespace {

// The name holds a non-ASCII letter as UTF-8, so the tests that compare whole records or texts
// also cover encoding. argv_spec and spec_hash stay at their defaults, which makes the writer
// leave out the argv_spec object.
InstanceApplyFileInfo File(QString code, QString path, uint64_t size, int32_t master) {
    InstanceApplyFileInfo f;
    f.file_code = std::move(code);
    f.file_name = "n\xc3\xa4me";
    f.file_path = std::move(path);
    f.file_hash = QString(64, 'f');
    f.file_size = size;
    f.is_master = master;
    return f;
}

TEST(InstanceJsonTest, AclTextByteForByte) {
    EXPECT_EQ(BuildAclJson({}), "[]");

    InstanceApplyFileInfo program = File("c1", "/opt/tool", 12, 1);
    // The doubled index 1 is written once, as [1]. The spec_hash set on the file record ends up
    // inside the argv_spec object in the text.
    program.argv_spec = ArgvWhitelistSpec{{"/opt/tool", "/etc/x"}, 1, {1, 1}};
    program.spec_hash = "sh";
    // The quotes in the path need escaping. The empty code, the size 0 and the -1 are written out
    // like other values and not dropped.
    const InstanceApplyFileInfo lib = File("", "/lib/x \"q\".so", 0, -1);
    const QString hash(64, 'f');
    EXPECT_EQ(BuildAclJson({program, lib}),
              "[{\"argv_spec\":{\"arg_file_indexes\":[1],\"argv\":[\"/opt/tool\",\"/etc/x\"],\"match_mode\":1,"
              "\"spec_hash\":\"sh\"},\"file_code\":\"c1\",\"file_hash\":\"" +
                  hash +
                  "\",\"file_name\":\"n\xc3\xa4me\",\"file_path\":\"/opt/tool\",\"file_size\":12,\"is_master\":1},"
                  "{\"file_code\":\"\",\"file_hash\":\"" +
                  hash +
                  "\",\"file_name\":\"n\xc3\xa4me\",\"file_path\":\"/lib/x \\\"q\\\".so\",\"file_size\":0,"
                  "\"is_master\":-1}]");

    // Round trip; the stored indexes come back sorted and unique.
    program.argv_spec.arg_file_indexes = {1};
    const QList<InstanceApplyFileInfo> parsed = ParseAclFiles(BuildAclJson({program, lib}));
    EXPECT_EQ(parsed, (QList<InstanceApplyFileInfo>{program, lib}));

    // The first whole number a double cannot hold: a detour through one would read back
    // 9007199254740992.
    const InstanceApplyFileInfo big = File("b", "/big", 9007199254740993ull, 0);  // 2^53 + 1
    EXPECT_EQ(ParseAclFiles(BuildAclJson({big})).value(0).file_size, 9007199254740993ull);
}

// Every unsigned 64-bit size is written so that it reads back the same: a
// number below 2^63, from there its decimal text (no double holds 2^63 + 1).
TEST(InstanceJsonTest, FileSizesSurviveAWriteAndARead) {
    struct Case {
        uint64_t size;
        const char* stored;
    };
    // The form changes between 9223372036854775807 (2^63 - 1), still a bare number, and
    // 9223372036854775808, which is quoted. 18446744073709549568 is 2^64 - 2048, the largest
    // double below 2^64, and the last case is the largest unsigned 64-bit value.
    const Case cases[] = {
        {0ull, "0"},
        {1ull, "1"},
        {9007199254740993ull, "9007199254740993"},
        {9223372036854775807ull, "9223372036854775807"},
        {9223372036854775808ull, "\"9223372036854775808\""},
        {9223372036854775809ull, "\"9223372036854775809\""},
        {10000000000000000000ull, "\"10000000000000000000\""},
        {18446744073709549568ull, "\"18446744073709549568\""},
        {18446744073709551615ull, "\"18446744073709551615\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const QString text = BuildAclJson({File("c", "/f", c.size, 0)});
        EXPECT_EQ(ParseAclFiles(text).value(0).file_size, c.size) << text.toStdString();
        // The comma ends the match, so a stored "1" cannot pass on the start of a longer number.
        // It is there because is_master follows file_size in key order.
        EXPECT_TRUE(text.contains(QLatin1String("\"file_size\":") + QLatin1String(c.stored) + QLatin1Char(',')))
            << text.toStdString();
    }
    // The same from a stored text: 1e19 reads as 10^19 and stays so.
    const QList<InstanceApplyFileInfo> read = ParseAclFiles("[{\"file_path\":\"/f\",\"file_size\":1e19}]");
    ASSERT_EQ(read.size(), 1);
    EXPECT_EQ(read[0].file_size, 10000000000000000000ull);
    // 10^19 lies above 2^63, so writing it again turns the number into quoted text, and that must
    // still give an equal record.
    EXPECT_EQ(ParseAclFiles(BuildAclJson(read)), read);
}

TEST(InstanceJsonTest, AclReaderIsLenient) {
    // Only a JSON array counts as a list. A lone object is not taken as a list of one, and a
    // cut-off array yields nothing, not even its first elements.
    for (const char* notAList : {"", "not json", "{\"file_path\":\"/a\"}", "3", "[1,"}) {
        EXPECT_TRUE(ParseAclFiles(notAList).isEmpty()) << notAList;
    }
    const QList<InstanceApplyFileInfo> files = ParseAclFiles(
        "[7, \"x\", null,"
        " {\"file_name\":\"no path\"},"
        " {\"file_path\":\"\"},"
        " {\"file_path\":\"/a\",\"file_size\":12.9},"
        " {\"file_path\":\"/b\",\"file_size\":-4,\"is_master\":1.5,\"file_code\":3,\"file_hash\":null},"
        " {\"file_path\":\"/c\",\"file_size\":\"12\",\"is_master\":0,\"argv_spec\":\"bad\"},"
        " {\"file_path\":\"/d\",\"file_size\":\"-4\"},"
        " {\"file_path\":\"/e\",\"file_size\":\"18446744073709551616\"},"
        " {\"file_path\":\"/f\",\"file_size\":\"1.5\"},"
        " {\"file_path\":\"/g\",\"file_size\":true}]");
    // Twelve elements go in. The three that are not objects and the two without a usable path are
    // dropped; a bad value in another member does not cost the entry.
    ASSERT_EQ(files.size(), 7);
    // From /d on: a negative text, 2^64 (one past the range), a fraction as text and a boolean.
    // Each becomes 0.
    for (qsizetype i = 3; i < files.size(); ++i) EXPECT_EQ(files[i].file_size, 0u) << files[i].file_path.toStdString();
    EXPECT_EQ(files[0].file_path, "/a");
    // A fractional number is cut to 12, unlike the text "1.5", which gives 0.
    EXPECT_EQ(files[0].file_size, 12u);
    // -1 stands for a missing or unusable is_master, here absent and in /b the fraction 1.5, so it
    // stays distinct from a stored 0.
    EXPECT_EQ(files[0].is_master, -1);
    EXPECT_EQ(files[0].file_name, "");
    EXPECT_EQ(files[1].file_path, "/b");
    // The number -4 becomes 0 and does not wrap to a huge unsigned size.
    EXPECT_EQ(files[1].file_size, 0u);
    EXPECT_EQ(files[1].is_master, -1);
    EXPECT_EQ(files[1].file_code, "");
    EXPECT_EQ(files[1].file_hash, "");
    EXPECT_EQ(files[2].file_size, 12u);  // a decimal text, as sizes from 2^63 up are stored
    EXPECT_EQ(files[2].is_master, 0);
    EXPECT_TRUE(files[2].argv_spec.argv.isEmpty());
}

TEST(InstanceJsonTest, SarnixDomainId) {
    struct Case {
        const char* extra;
        int32_t id;
    };
    // Whole numbers and their decimal text are accepted within signed 32 bits; the rest gives 0.
    // 2147483647 passes, while 2147483648 must not wrap to a negative id. A caller cannot tell a
    // missing id from a stored 0.
    const Case cases[] = {
        {"{\"sarnix_domain_id\":7}", 7},
        {"{\"sarnix_domain_id\":\"7\"}", 7},
        {"{\"sarnix_domain_id\":7.5}", 0},
        {"{\"sarnix_domain_id\":\"7x\"}", 0},
        {"{\"sarnix_domain_id\":4294967296}", 0},
        {"{\"sarnix_domain_id\":2147483648}", 0},
        {"{\"sarnix_domain_id\":\"2147483648\"}", 0},
        {"{\"sarnix_domain_id\":2147483647}", 2147483647},
        {"{\"sarnix_domain_id\":-5}", -5},
        {"{\"sarnix_domain_id\":\"-5\"}", -5},
        {"{\"sarnix_domain_id\":true}", 0},
        {"{\"sarnix_domain_id\":null}", 0},
        {"{\"sarnix_domain_id\":\"\"}", 0},
        {"{\"other\":7}", 0},
        {"", 0},
        {"[7]", 0},
        {"not json", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseSarnixDomainId(c.extra), c.id) << c.extra;
}

TEST(InstanceJsonTest, ExtraWritersKeepOtherKeys) {
    const QString withKey = WithForwardedSkey("", "fk");
    EXPECT_EQ(withKey, "{\"forwarded_skey\":\"fk\"}");
    const QString both = WithSarnixDomainId(withKey, 12);
    EXPECT_EQ(both, "{\"forwarded_skey\":\"fk\",\"sarnix_domain_id\":12}");
    EXPECT_EQ(ParseSarnixDomainId(both), 12);
    EXPECT_EQ(ParseForwardedSkey(both), "fk");

    // Keys come out sorted at each depth, even in an object inside an array, while the array keeps
    // its order. The old text "3" gives way to the number 4, and the null member survives.
    EXPECT_EQ(WithSarnixDomainId("{\"z\":[1,{\"b\":2,\"a\":1}],\"sarnix_domain_id\":\"3\",\"a\":null}", 4),
              "{\"a\":null,\"sarnix_domain_id\":4,\"z\":[1,{\"a\":1,\"b\":2}]}");
    EXPECT_EQ(WithForwardedSkey("{\"forwarded_skey\":1}", "new"), "{\"forwarded_skey\":\"new\"}");

    // Text that is not a JSON object is discarded whole, and the writer starts a new object
    // holding just its own key.
    for (const char* malformed : {"not json", "[1,2]", "\"text\"", ""}) {
        EXPECT_EQ(WithSarnixDomainId(malformed, 5), "{\"sarnix_domain_id\":5}") << malformed;
        EXPECT_EQ(WithForwardedSkey(malformed, "k"), "{\"forwarded_skey\":\"k\"}") << malformed;
        EXPECT_EQ(ParseForwardedSkey(malformed), "") << malformed;
    }
    EXPECT_EQ(ParseForwardedSkey("{\"forwarded_skey\":5}"), "");
    EXPECT_EQ(ParseForwardedSkey("{\"other\":\"x\"}"), "");
}

}  // namespace
