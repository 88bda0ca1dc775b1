/*
 * Checks the path and file helpers of the storage layer, first on plain strings and then on real
 * files and symbolic links in a temporary directory. The string helpers work on the text alone,
 * while the status and real-path functions follow links on disk. Functions with output parameters
 * are called with stale values in them, to show that a failure clears the output.
 */
#include "storage/StorageFiles.h"

#include <cdrc/testsupport/TestSupport.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <string>

using namespace cdrc::storage;

namespace {

std::string S(const QString& text) { return text.toStdString(); }

TEST(StorageFilesTest, TextAndPathHelpers) {
    const struct {
        std::string in, out;
    } trims[] = {
        {"\v x \r\n", "\v x"}, {" \t\r\n", ""}, {"", ""}, {"\fa\f", "\fa\f"}, {" a b ", "a b"},
    };
    for (const auto& c : trims) EXPECT_EQ(Trim(c.in), c.out);

    EXPECT_EQ(NormalizePath("C:\\dir\\a.txt"), "C:/dir/a.txt");
    // Each backslash becomes one slash and nothing else changes: ".." and doubled separators are
    // not collapsed.
    EXPECT_EQ(NormalizePath("a//b/../c\\\\d"), "a//b/../c//d");

    const struct {
        const char *path, *name;
    } names[] = {
        {"C:\\dir\\a.txt", "a.txt"},
        {"dir/", ""},
        {"/x/y/z.bin", "z.bin"},
        {"plain", "plain"},
        {"dir\\", ""},
        {"", ""},
        {"a/b\\c", "c"},
        {"a\\b/c", "c"},
    };
    for (const auto& c : names) EXPECT_EQ(GetFileName(c.path), c.name) << c.path;
}

TEST(StorageFilesTest, FileStatusFollowsLinks) {
    cdrc::testsupport::TempDir dir;
    const QString file = dir.filePath("f.bin");
    {
        // The file closes at the end of this block, so all 12345 bytes are written out before the
        // size is read.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(12345, 'x'));
    }
    const QString link = dir.filePath("link");
    ASSERT_TRUE(QFile::link(file, link));
    const QString dangling = dir.filePath("dangling");
    ASSERT_TRUE(QFile::link(dir.filePath("nowhere"), dangling));

    EXPECT_TRUE(FileExists(S(file)));
    EXPECT_TRUE(FileExists(S(link)));
    EXPECT_TRUE(FileExists(S(dir.path())));
    EXPECT_FALSE(FileExists(S(dangling)));
    EXPECT_FALSE(FileExists(S(dir.filePath("missing"))));
    EXPECT_EQ(GetFileSize(S(file)), 12345);
    EXPECT_EQ(GetFileSize(S(link)), 12345);
    // The link itself exists, but its target does not, so the size is -1 rather than 0, which
    // would mean an empty file.
    EXPECT_EQ(GetFileSize(S(dangling)), -1);
}

TEST(StorageFilesTest, RealPathsResolveLinksAndDots) {
    cdrc::testsupport::TempDir dir;
    // The temporary directory may itself lie behind a link, so expected paths start from its
    // resolved form.
    const QString canonicalDir = QFileInfo(dir.path()).canonicalFilePath();
    ASSERT_TRUE(QDir().mkpath(dir.filePath("a/b")));
    {
        QFile f(dir.filePath("a/b/target.txt"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // A chain: l1 -> a (relative), l2 -> l1/b (absolute through the first link).
    ASSERT_TRUE(QFile::link(QStringLiteral("a"), dir.filePath("l1")));
    ASSERT_TRUE(QFile::link(dir.filePath("l1/b"), dir.filePath("l2")));

    std::string real = "stale";
    ASSERT_TRUE(ResolveRealPath(S(dir.filePath("l2/target.txt")), &real));
    EXPECT_EQ(real, S(canonicalDir + "/a/b/target.txt"));
    // "." and ".." are resolved, and the trailing slashes are dropped.
    ASSERT_TRUE(ResolveRealPath(S(dir.filePath("l1/./b/../b//")), &real));
    EXPECT_EQ(real, S(canonicalDir + "/a/b"));

    real = "stale";
    EXPECT_FALSE(ResolveRealPath(S(dir.filePath("l1/missing")), &real));
    EXPECT_EQ(real, "");
    real = "stale";
    EXPECT_FALSE(ResolveRealPath("", &real));
    EXPECT_EQ(real, "");
}

TEST(StorageFilesTest, DiskRootDirIsUnsupported) {
    std::string root = "stale";
    cdrc::Notification error;
    EXPECT_FALSE(ResolveDiskRootDir("/dev/sdb1", &root, &error));
    EXPECT_EQ(root, "");
    EXPECT_EQ(error.code, cdrc::Notification::kStoragePlatformUnsupported);
    EXPECT_EQ(error.type, cdrc::Notification::kError);
    EXPECT_TRUE(error.params.isEmpty());
}

}  // namespace
