/*
 * Checks the rules for a whitelist entry that matches a program by its argument list: how it is
 * quoted and displayed, validated, hashed and stored as JSON. The steps build on each other.
 * Validation measures the display text, the files named by index are hashed into a map, that map
 * feeds the hash of the whole specification, and the JSON carries this hash next to the arguments.
 * File indexes are treated as a set when validated, hashed or written, so repeats and order have
 * no effect there, while reading JSON returns them as stored. Outputs are often preset with stale
 * values to prove that a call overwrites them.
 */
#include "ops/formats/ArgvWhitelist.h"

#include <cdrc/testsupport/TestSupport.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

using cdrc::ArgvWhitelistSpec;
using cdrc::Notification;
using namespace cdrc::instance_apply;

namespace {

// Mode 0 is an exact match and 1 a prefix match; other numbers are passed on purpose to see how
// each function treats them. `indexes` are zero-based positions in `argv` whose arguments name
// files.
ArgvWhitelistSpec Spec(QStringList argv, int32_t mode = 0, QList<int32_t> indexes = {}) {
    return ArgvWhitelistSpec{std::move(argv), mode, std::move(indexes)};
}

// QJsonObject keeps its keys sorted, so the compact text is stable and can be compared as a whole
// string.
QString Compact(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

TEST(ArgvWhitelistTest, ShellQuoting) {
    const struct {
        QString in, out;
    } cases[] = {
        {"/usr/bin/env", "/usr/bin/env"},
        {"a=b", "a=b"},
        {"host:8080", "host:8080"},
        {"50%", "50%"},
        {"x+y,z@h_1.-", "x+y,z@h_1.-"},
        {"", "''"},
        {"a b", "'a b'"},
        {QString::fromUtf8("caf\xc3\xa9"), QString::fromUtf8("'caf\xc3\xa9'")},
        {"'", "''\\'''"},
        {"it's", "'it'\\''s'"},
        {"$HOME", "'$HOME'"},
        {"a\nb", "'a\nb'"},
        {"~", "'~'"},
    };
    for (const auto& c : cases) EXPECT_EQ(cdrc::ShellQuoteArgument(c.in), c.out) << c.in.toStdString();
    // The six characters are an empty quoted part, a backslash with the bare quote, and another
    // empty quoted part. Counting them guards against misreading the escapes in the table above.
    EXPECT_EQ(cdrc::ShellQuoteArgument("'").size(), 6);
}

TEST(ArgvWhitelistTest, Display) {
    EXPECT_EQ(cdrc::FormatArgvWhitelistDisplay(Spec({})), "");
    EXPECT_EQ(cdrc::FormatArgvWhitelistDisplay(Spec({"/opt/tool", "a b", ""})), "argv[exact]: /opt/tool 'a b' ''");
    EXPECT_EQ(cdrc::FormatArgvWhitelistDisplay(Spec({"/bin/ls", "-l"}, 1)), "argv[prefix]: /bin/ls -l");
    // Display never fails on an unknown mode: 7 is shown as exact. Refusing such a mode is left to
    // validation.
    EXPECT_EQ(cdrc::FormatArgvWhitelistDisplay(Spec({"/bin/ls"}, 7)), "argv[exact]: /bin/ls");
}

TEST(ArgvWhitelistTest, ValidationLimitsInOrder) {
    auto many = [](int count, const QString& arg = "x") {
        QStringList argv;
        for (int i = 0; i < count; ++i) argv.append(arg);
        return argv;
    };
    // 16 arguments of 255 bytes plus their zero bytes make 4096; one byte more is 4097.
    QStringList bytes4096 = many(16, QString(255, 'b'));
    QStringList bytes4097 = bytes4096;
    bytes4097.last().append('b');
    // "argv[exact]: " is 13 bytes, so one argument of 242 bytes gives a display of 255.
    const QString display255(242, 'd');

    struct Case {
        const char* label;
        ArgvWhitelistSpec spec;
        Notification::NotificationCode code;  // kEmptyNotification: valid
        QList<std::pair<const char*, QVariant>> params;
    };
    // Several rows break two rules at once to pin which check wins: an empty argv hides the bad
    // mode 9, and mode 7 hides the 65 arguments. The 4096-byte row passes the byte limit and so
    // fails on the display, whereas one byte more is reported as too many bytes. With indexes {1,
    // -1} the error names -1, not the relative path at 1, because indexes are checked in ascending
    // order. In the last row 240 letters and a space make 241 bytes, the quotes 243 and the prefix
    // 256.
    const Case cases[] = {
        {"empty argv", Spec({}, 9), Notification::kWhitelistArgvEmpty, {}},
        {"bad mode before count", Spec(many(65), 7), Notification::kSarnixArgvInvalidMatchMode, {}},
        {"negative mode", Spec({"/a"}, -1), Notification::kSarnixArgvInvalidMatchMode, {}},
        {"64 arguments", Spec(many(64)), Notification::kEmptyNotification, {}},
        {"65 arguments", Spec(many(65), 1), Notification::kWhitelistArgvTooMany, {{"argc", 65}, {"limit", 64}}},
        {"4096 bytes", Spec(bytes4096), Notification::kWhitelistArgvDisplayTooLong, {}},
        {"4097 bytes", Spec(bytes4097), Notification::kWhitelistArgvTooLong, {{"bytes", 4097}, {"limit", 4096}}},
        {"repeated index counts once", Spec({"/p", "/f"}, 0, {1, 1, 1}), Notification::kEmptyNotification, {}},
        {"8 file indexes", Spec(many(9, "/f"), 0, {1, 2, 3, 4, 5, 6, 7, 8}), Notification::kEmptyNotification, {}},
        {"9 file indexes",
         Spec(many(10, "/f"), 0, {0, 1, 2, 3, 4, 5, 6, 7, 8}),
         Notification::kWhitelistArgvTooManyFileRefs,
         {{"count", 9}, {"limit", 8}}},
        {"index equal to count",
         Spec({"/p", "/f"}, 0, {2}),
         Notification::kWhitelistArgvFileRefOutOfRange,
         {{"index", 2}}},
        {"negative index first",
         Spec({"/p", "rel/path"}, 0, {1, -1}),
         Notification::kWhitelistArgvFileRefOutOfRange,
         {{"index", -1}}},
        {"relative file argument",
         Spec({"/p", "/ok", "rel/path"}, 0, {2, 1}),
         Notification::kWhitelistArgvFileRefNotAbsolute,
         {{"index", 2}, {"path", "rel/path"}}},
        {"display of 255 bytes", Spec({display255}), Notification::kEmptyNotification, {}},
        {"display of 256 bytes",
         Spec({display255 + "d"}),
         Notification::kWhitelistArgvDisplayTooLong,
         {{"bytes", 256}, {"limit", 255}}},
        // A quoted argument counts with its quotes in the display.
        {"quotes count",
         Spec({QString(240, 'd') + " "}),
         Notification::kWhitelistArgvDisplayTooLong,
         {{"bytes", 256}, {"limit", 255}}},
    };
    for (const Case& c : cases) {
        Notification n;
        const bool ok = cdrc::ValidateArgvWhitelistSpec(c.spec, &n);
        EXPECT_EQ(ok, c.code == Notification::kEmptyNotification) << c.label;
        EXPECT_EQ(n.code, c.code) << c.label;
        for (const auto& [name, value] : c.params) {
            // Compared as text, so the integer type held by the variant does not matter. A missing
            // parameter reads as an empty string and fails, since no expected value is empty.
            EXPECT_EQ(n.params.value(name).toString(), value.toString()) << c.label << " " << name;
        }
        // The notification is optional, and leaving it out must not change the verdict.
        EXPECT_EQ(cdrc::ValidateArgvWhitelistSpec(c.spec, nullptr), ok) << c.label;
    }
}

TEST(ArgvWhitelistTest, CanonicalBytesAndHashMatchAnIndependentComputation) {
    // The literal is split wherever a digit follows a zero byte: written together, "\0" and "2"
    // would be read as the single octal escape "\02". Each argument contributes the tokens "a",
    // its index, its length and its text.
    static const char kLayout[] =
        "qvargv1\0exec\0/bin/ls\0mode\0exact\0argc\0"
        "2\0a\0"
        "0\0"
        "2\0ls\0a\0"
        "1\0"
        "2\0-l\0";
    // `sizeof` also counts the terminator the compiler adds, so one byte is dropped; the zero byte
    // written at the end belongs to the last token and stays.
    EXPECT_EQ(CanonicalArgvSpec("/bin/ls", Spec({"ls", "-l"}), {}), QByteArray(kLayout, sizeof(kLayout) - 1));

    // References: Python's hashlib over the token layout, each token followed by a zero byte.
    const QString h1(64, 'a');
    const QString h3 = QString("0123456789abcdef").repeated(4);
    struct Case {
        QString exec;
        ArgvWhitelistSpec spec;
        QMap<int32_t, QString> hashes;
        const char* sha256;
    };
    const Case cases[] = {
        {"/bin/ls", Spec({"ls", "-l"}), {}, "228037938c5411214b0a85592964da5212aa2b85287f09efed43dc48d71c563b"},
        {"/opt/tool",
         Spec({"tool", "/etc/conf", "--x=1", QString::fromUtf8("/var/data/\xc3\xbcn\xc3\xaf")}, 1, {3, 1, 3}),
         {{1, h1}, {3, h3}},
         "6a75345a75fd0384c7c3d4ed068f82f0ad5b144be42d7198ba1725567c4271fd"},
        // Mode 7 hashes as "exact"; an index without a hash contributes an empty token.
        {"/opt/tool",
         Spec({"tool", "/etc/conf"}, 7, {1}),
         {},
         "330151bde3afafaf9353cb0d458a0e1c2fc73dc7850ff09224b622be9408643e"},
    };
    for (const Case& c : cases) EXPECT_EQ(ArgvSpecHash(c.exec, c.spec, c.hashes), c.sha256);

    // Order and repetition of the indexes do not matter; every other input does.
    const ArgvWhitelistSpec base = Spec({"tool", "/a", "/b"}, 0, {1, 2});
    const QMap<int32_t, QString> hashes{{1, h1}, {2, h3}};
    const QString baseHash = ArgvSpecHash("/opt/tool", base, hashes);
    EXPECT_EQ(ArgvSpecHash("/opt/tool", Spec({"tool", "/a", "/b"}, 0, {2, 1, 2, 1}), hashes), baseHash);
    EXPECT_NE(ArgvSpecHash("/opt/tool2", base, hashes), baseHash);
    EXPECT_NE(ArgvSpecHash("/opt/tool", Spec({"tool", "/a", "/b"}, 1, {1, 2}), hashes), baseHash);
    EXPECT_NE(ArgvSpecHash("/opt/tool", Spec({"tool", "/a", "/c"}, 0, {1, 2}), hashes), baseHash);
    // Here only the content hash of the file at index 2 differs. An edited file therefore gives
    // another specification hash even though the arguments are the same.
    EXPECT_NE(ArgvSpecHash("/opt/tool", base, {{1, h1}, {2, h1}}), baseHash);
    // The length token keeps "a" + "bc" apart from "ab" + "c".
    EXPECT_NE(ArgvSpecHash("/x", Spec({"a", "bc"}), {}), ArgvSpecHash("/x", Spec({"ab", "c"}), {}));
}

TEST(ArgvWhitelistTest, HashArgFiles) {
    cdrc::testsupport::TempDir dir;
    const QString file = dir.filePath("conf");
    {
        // The inner scope closes the file, which flushes "abc" to disk before anything hashes it.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("abc");
    }
    const QString abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    Notification n;
    // A null map is refused even though this specification has no file to hash.
    EXPECT_FALSE(HashArgFiles(Spec({"/p"}), nullptr, &n));
    EXPECT_EQ(n.code, Notification::kInstanceApplyNullOutput);

    QMap<int32_t, QString> hashes{{7, "stale"}};
    // The stale entry 7 must vanish, index 3 appears once although given twice, and "-v" at 2 is
    // left alone because no index names it.
    ASSERT_TRUE(HashArgFiles(Spec({"/p", file, "-v", file}, 0, {3, 1, 3}), &hashes, &n));
    EXPECT_EQ(hashes, (QMap<int32_t, QString>{{1, abc}, {3, abc}}));

    // Files hashed before a failure stay in the map.
    n = {};
    // Index 1 is hashed before 2 although 2 is given first; in the given order the failure would
    // come first and leave the map empty. Entry 3 of the previous call is gone, so the map is
    // cleared on each run.
    EXPECT_FALSE(HashArgFiles(Spec({"/p", file, dir.filePath("missing")}, 0, {2, 1}), &hashes, &n));
    EXPECT_EQ(n.code, Notification::kInstanceApplyHashFailed);
    EXPECT_EQ(n.params.value("path").toString(), dir.filePath("missing"));
    EXPECT_EQ(hashes, (QMap<int32_t, QString>{{1, abc}}));

    n = {};
    // Two arguments allow indexes 0 and 1, so 2 is the first one out of range. `n` was reset above
    // so that the earlier error code cannot satisfy the check.
    EXPECT_FALSE(HashArgFiles(Spec({"/p", file}, 0, {1, 2}), &hashes, &n));
    EXPECT_EQ(n.code, Notification::kWhitelistArgvFileRefOutOfRange);
    EXPECT_EQ(n.params.value("index").toInt(), 2);

    // The argument is used untrimmed; a directory cannot be hashed.
    EXPECT_FALSE(HashArgFiles(Spec({"/p", " " + file}, 0, {1}), &hashes, nullptr));
    EXPECT_FALSE(HashArgFiles(Spec({"/p", dir.path()}, 0, {1}), &hashes, nullptr));
}

TEST(ArgvWhitelistTest, JsonRoundTrips) {
    QJsonObject object{{"other", 1}};
    // The unrelated "other" key must survive the write, and the indexes {2, 0, 2} are stored as
    // [0,2].
    WriteArgvSpecJson(&object, Spec({"/opt/tool", "a b", "/etc/x"}, 1, {2, 0, 2}), "h");
    EXPECT_EQ(Compact(object),
              "{\"argv_spec\":{\"arg_file_indexes\":[0,2],\"argv\":[\"/opt/tool\",\"a b\",\"/etc/x\"],"
              "\"match_mode\":1,\"spec_hash\":\"h\"},\"other\":1}");
    ArgvWhitelistSpec spec;
    QString hash;
    ReadArgvSpecJson(object, &spec, &hash);
    // The round trip therefore returns the sorted, unique indexes, not the list that was passed
    // in.
    EXPECT_EQ(spec, Spec({"/opt/tool", "a b", "/etc/x"}, 1, {0, 2}));
    EXPECT_EQ(hash, "h");

    // An empty argv removes the object; reading then gives no specification.
    WriteArgvSpecJson(&object, Spec({}, 1, {1}), "h2");
    EXPECT_EQ(Compact(object), "{\"other\":1}");
    spec = Spec({"stale"}, 1, {1});
    hash = "stale";
    ReadArgvSpecJson(object, &spec, &hash);
    EXPECT_EQ(spec, ArgvWhitelistSpec{});
    EXPECT_EQ(hash, "");
    // Nothing can be asserted for a null object; the call just has to return without touching it.
    WriteArgvSpecJson(nullptr, Spec({"/x"}), "h");

    // Stored indexes keep their order and repetitions; writing them back sorts them.
    const QJsonObject stored{
        {"argv_spec", QJsonObject{{"argv", QJsonArray{"/p", 5, "/f", QJsonValue()}},
                                  {"match_mode", 1.5},
                                  {"arg_file_indexes", QJsonArray{3, 1, 3, 2.5, "4", 4294967296.0}},
                                  {"spec_hash", 12}}}};
    // Values of the wrong type keep their place instead of being dropped, so later arguments do
    // not shift: 5 and null become empty strings. The mode 1.5 falls back to 0. Unusable indexes
    // become -1, which validation reports as out of range; 4294967296 is 2^32, and cutting it to
    // 32 bits would turn it into the valid index 0.
    ReadArgvSpecJson(stored, &spec, &hash);
    EXPECT_EQ(spec.argv, (QStringList{"/p", "", "/f", ""}));
    EXPECT_EQ(spec.match_mode, 0);
    EXPECT_EQ(spec.arg_file_indexes, (QList<int32_t>{3, 1, 3, -1, -1, -1}));
    EXPECT_EQ(hash, "");
    QJsonObject rewritten;
    // Index 3 lies beyond the two arguments and is still written: the writer sorts and removes
    // repeats but checks no range.
    WriteArgvSpecJson(&rewritten, Spec({"/p", "/f"}, 0, {3, 1, 3}), "x");
    EXPECT_EQ(rewritten["argv_spec"].toObject()["arg_file_indexes"].toArray(), (QJsonArray{1, 3}));

    for (const QJsonObject& malformed :
         {QJsonObject{}, QJsonObject{{"argv_spec", "text"}}, QJsonObject{{"argv_spec", QJsonArray{1}}}}) {
        spec = Spec({"stale"});
        hash = "stale";
        // A missing, textual or array "argv_spec" reads like an absent one, and both outputs are
        // cleared.
        ReadArgvSpecJson(malformed, &spec, &hash);
        EXPECT_TRUE(spec.argv.isEmpty());
        EXPECT_EQ(hash, "");
    }
    // Either output may be null. The loop above left `spec` empty, so the four arguments counted
    // below come from the second call.
    ReadArgvSpecJson(stored, nullptr, &hash);
    ReadArgvSpecJson(stored, &spec, nullptr);
    EXPECT_EQ(spec.argv.size(), 4);
}

}  // namespace
