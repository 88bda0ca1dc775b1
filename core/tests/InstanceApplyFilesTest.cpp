/*
 * Checks how a file on disk becomes an apply-file record: its SHA-256, name, path and size, and
 * the notification code left behind when that fails. The first two tests write real files into the
 * fixture's temporary directory and pass the returned paths on, so hashes and sizes come from
 * actual reads. The last test needs no files: it pins that the whitelist builders answer with an
 * unsupported-platform error whichever optional arguments they get.
 */
#include "ops/formats/InstanceApplyFiles.h"

#include <cdrc/testsupport/TestSupport.h>

#include <gtest/gtest.h>

#include <QFile>

using cdrc::ArgvWhitelistSpec;
using cdrc::InstanceApplyFileInfo;
using cdrc::Notification;
using namespace cdrc::instance_apply;

namespace {

class InstanceApplyFilesTest : public ::testing::Test {
protected:
    // The QFile is local, so its destructor flushes and closes the file before the returned path
    // is used. A failed open or short write is recorded as a test failure, but the path still
    // comes back.
    QString Write(const QString& name, const QByteArray& content) {
        const QString path = dir_.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        EXPECT_EQ(f.write(content), content.size());
        return path;
    }

    cdrc::testsupport::TempDir dir_;
};

TEST_F(InstanceApplyFilesTest, Sha256File) {
    // References from Python's hashlib.
    QByteArray pattern(3 * 1024 * 1024 + 5, Qt::Uninitialized);  // spans several read chunks
    // Byte i is (i * 7 + 3) & 0xff, so the content starts 3, 10, 17 and the reference hash can be
    // recomputed elsewhere from the formula alone.
    for (qsizetype i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 7 + 3) & 0xff);
    EXPECT_EQ(Sha256File(Write("empty", {})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256File(Write("abc", "abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Sha256File(Write("pattern", pattern)),
              "8e412f5c2133ab91c007c92ac99185bd7aeb01a1b4fc67f38cb9d9052f614a3f");
    // The literal is split because a hex escape takes as many hex digits as follow: written in one
    // piece, \xb6 would swallow the "de". The hash equals that of "abc" above, since the name is
    // no part of it.
    EXPECT_EQ(Sha256File(Write(QString::fromUtf8("\xc3\xbcn\xc3\xaf c\xc3\xb6"
                                                 "de"),
                               "abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // Empty text is the failure signal. It cannot be confused with an empty file, which has a real
    // hash of its own.
    EXPECT_EQ(Sha256File(dir_.filePath("missing")), "");
    EXPECT_EQ(Sha256File(dir_.path()), "");
    EXPECT_EQ(Sha256File(""), "");
}

TEST_F(InstanceApplyFilesTest, BuildApplyFileFromPath) {
    const QString path = Write("tool.bin", "abc");
    InstanceApplyFileInfo info;
    // Set beforehand to show that a successful build leaves these two fields to the caller.
    info.file_code = "kept";
    info.is_master = 1;
    Notification n;
    ASSERT_TRUE(BuildApplyFileFromPath(path, &info, &n));
    EXPECT_EQ(info.file_name, "tool.bin");
    EXPECT_EQ(info.file_path, path);
    EXPECT_EQ(info.file_hash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(info.file_size, 3u);
    EXPECT_EQ(info.file_code, "kept");
    EXPECT_EQ(info.is_master, 1);
    EXPECT_EQ(n.code, Notification::kEmptyNotification);

    struct Case {
        QString path;
        bool nullOut;
        Notification::NotificationCode code;
    };
    const Case cases[] = {
        {path, true, Notification::kInstanceApplyNullOutput},
        {dir_.filePath("missing"), false, Notification::kInstanceApplyFileNotFound},
        {" " + path, false, Notification::kInstanceApplyFileNotFound},  // used untrimmed
        {dir_.path(), false, Notification::kInstanceApplyHashFailed},   // exists, cannot be read as a file
    };
    for (const Case& c : cases) {
        InstanceApplyFileInfo out;
        // Reset so that a code left over from the previous case cannot satisfy the check.
        n = {};
        EXPECT_FALSE(BuildApplyFileFromPath(c.path, c.nullOut ? nullptr : &out, &n)) << c.path.toStdString();
        EXPECT_EQ(n.code, c.code) << c.path.toStdString();
        if (c.code != Notification::kInstanceApplyNullOutput) {
            EXPECT_EQ(n.params.value("path").toString(), c.path);
        }
        EXPECT_EQ(out, InstanceApplyFileInfo{});
        // The notification is optional: without one, the return value alone has to carry the
        // failure.
        EXPECT_FALSE(BuildApplyFileFromPath(c.path, c.nullOut ? nullptr : &out, nullptr));
    }
}

TEST_F(InstanceApplyFilesTest, WhitelistFilesAreUnsupported) {
    const InstanceApplyFileInfo program{"tool", "/opt/tool", "", "", 0, 1, {}, {}};
    const ArgvWhitelistSpec spec{{"/opt/tool", "-x"}, 0, {}};
    const WhitelistApplyFiles results[] = {
        BuildWhitelistApplyFiles("/opt/tool"),
        BuildWhitelistApplyFiles("/opt/tool", program),
        BuildWhitelistApplyFiles("/opt/tool", spec),
        BuildWhitelistApplyFiles("/opt/tool", program, spec),
    };
    for (const WhitelistApplyFiles& r : results) {
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.files.isEmpty());
        EXPECT_TRUE(r.notes.isEmpty());
        EXPECT_EQ(r.error.code, Notification::kInstanceApplyPlatformUnsupported);
        EXPECT_EQ(r.error.type, Notification::kError);
    }
}

}  // namespace
