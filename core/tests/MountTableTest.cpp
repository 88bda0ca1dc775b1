/*
 * Tests the mount table code in three steps: parsing one mountinfo line, picking the entry that
 * covers a path, and resolving a real path or mount source on the running machine. The first two
 * work on fixed text and a hand-made table. The last two depend on the host, so they check results
 * against Qt, stat and a walk through /dev. The tests share no state and can run in any order.
 */
#include "storage/MountTable.h"

#include <cdrc/testsupport/TestSupport.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <filesystem>
#include <string>

using namespace cdrc::storage;

namespace {

TEST(MountTableTest, ParsesMountInfoLines) {
    // The optional fields shared:1 and master:2 vary in number, so the parser has to find the lone
    // dash to know that ext4 is the type and /dev/vda the source.
    const auto root = ParseMountInfoLine("27 1 254:0 / / rw,relatime shared:1 master:2 - ext4 /dev/vda rw,discard");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->major, 254u);
    EXPECT_EQ(root->minor, 0u);
    EXPECT_EQ(root->root, "/");
    EXPECT_EQ(root->mount_point, "/");
    EXPECT_EQ(root->fs_type, "ext4");
    EXPECT_EQ(root->source, "/dev/vda");

    // Octal escapes of space, tab, line feed and backslash; no optional fields.
    const auto escaped =
        ParseMountInfoLine("40 27 253:3 /sub\\134dir /mnt/my\\040disk\\011x\\012y rw - ext4 /dev/mapper/qv-AB\\040 rw");
    ASSERT_TRUE(escaped);
    // The doubled backslash is C++ quoting, so the parser receives \134, which is octal for 92,
    // the backslash. In the same way \040 is 32, a space, \011 is 9, a tab, and \012 is 10, a line
    // feed.
    EXPECT_EQ(escaped->root, "/sub\\dir");
    EXPECT_EQ(escaped->mount_point, "/mnt/my disk\tx\ny");
    // The source ends in an escaped space, which has to survive: trimming after decoding would
    // lose it.
    EXPECT_EQ(escaped->source, "/dev/mapper/qv-AB ");
    EXPECT_EQ(escaped->major, 253u);
    EXPECT_EQ(escaped->minor, 3u);

    // A backslash that does not start three octal digits stays.
    const auto plain = ParseMountInfoLine("41 27 0:44 / /a\\9b rw - tmpfs tmpfs rw");
    ASSERT_TRUE(plain);
    // The digit 9 is not octal, so the text passes through as it is.
    EXPECT_EQ(plain->mount_point, "/a\\9b");

    // Each line breaks one rule: empty, cut off after the options, no dash, no colon in the device
    // number, no source after the type, a major number that is not numeric, a relative mount
    // point.
    for (const char* bad : {"", "27 1 254:0 / / rw", "27 1 254:0 / / rw shared:1 ext4 /dev/vda rw",
                            "27 1 254-0 / / rw - ext4 /dev/vda rw", "27 1 254:0 / / rw - ext4",
                            "27 1 x:0 / / rw - ext4 /dev/vda rw", "27 1 254:0 / relative rw - ext4 /dev/vda rw"}) {
        EXPECT_FALSE(ParseMountInfoLine(bad)) << bad;
    }
}

TEST(MountTableTest, FindsTheInnermostVisibleMount) {
    auto entry = [](const char* mountPoint, const char* source) {
        MountEntry e;
        e.mount_point = mountPoint;
        e.source = source;
        return e;
    };
    const std::vector<MountEntry> table = {
        entry("/", "/dev/vda"),
        entry("/mnt", "tmpfs-a"),
        entry("/mnt/AB12", "/dev/sdb1"),
        entry("/mnt/AB12", "/dev/mapper/qv-AB12"),  // stacked: the later one is visible
        entry("/mnt/AB", "other"),
    };
    struct Case {
        const char* path;
        const char* source;
    };
    // Matches end at a path component. /mnt/AB123 starts with the text /mnt/AB12 but is not below
    // it, so it falls back to /mnt, and /mntx falls back to the root for the same reason.
    const Case cases[] = {
        {"/mnt/AB12/data/x", "/dev/mapper/qv-AB12"},
        {"/mnt/AB12", "/dev/mapper/qv-AB12"},
        {"/mnt/AB123", "tmpfs-a"},
        {"/mnt/AB/x", "other"},
        {"/mntx", "/dev/vda"},
        {"/", "/dev/vda"},
        {"/home", "/dev/vda"},
    };
    for (const Case& c : cases) {
        const MountEntry* found = FindMountForPath(table, c.path);
        ASSERT_NE(found, nullptr) << c.path;
        EXPECT_EQ(found->source, c.source) << c.path;
    }
    EXPECT_EQ(FindMountForPath({}, "/x"), nullptr);
    // A relative path matches nothing, not even the root entry.
    EXPECT_EQ(FindMountForPath(table, "relative"), nullptr);
}

TEST(MountTableTest, MountOfAPathInATemporaryFolder) {
    cdrc::testsupport::TempDir dir;
    ASSERT_TRUE(QDir().mkpath(dir.filePath("real/sub")));
    ASSERT_TRUE(QFile::link(dir.filePath("real"), dir.filePath("link")));

    std::string resolved, mountPoint, source;
    ASSERT_TRUE(ResolveMountInfoForPath(dir.filePath("link/sub").toStdString(), &resolved, &mountPoint, &source));
    // The path went in through the link, so the result must name real/sub. Qt's canonical path is
    // the yardstick because the temporary folder may itself lie behind a link.
    EXPECT_EQ(resolved, QFileInfo(dir.filePath("real/sub")).canonicalFilePath().toStdString());
    EXPECT_FALSE(source.empty());
    // The mount point holds the path and lies on the same filesystem.
    ASSERT_FALSE(mountPoint.empty());
    // The root needs its own case, since "/" plus "/" would match no path. The added slash
    // elsewhere stops /tmp from counting as the parent of /tmpx.
    EXPECT_TRUE(mountPoint == "/" || resolved == mountPoint || resolved.rfind(mountPoint + "/", 0) == 0);
    struct stat pathStat {
    }, mountStat{};
    ASSERT_EQ(::stat(resolved.c_str(), &pathStat), 0);
    ASSERT_EQ(::stat(mountPoint.c_str(), &mountStat), 0);
    EXPECT_EQ(pathStat.st_dev, mountStat.st_dev);

    // The process file system is mounted at /proc from "proc".
    ASSERT_TRUE(ResolveMountInfoForPath("/proc/self/status", &resolved, &mountPoint, &source));
    EXPECT_EQ(mountPoint, "/proc");
    EXPECT_EQ(source, "proc");

    resolved = mountPoint = source = "stale";
    EXPECT_FALSE(ResolveMountInfoForPath(dir.filePath("missing").toStdString(), &resolved, &mountPoint, &source));
    // The joined text is empty only if all three outputs were cleared, so a caller cannot mistake
    // old values for a result.
    EXPECT_EQ(resolved + mountPoint + source, "");
}

// Some block device of this machine, found without the code under test.
std::string AnyBlockDevice() {
    // With an error code, an unreadable /dev gives an empty loop instead of an exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
        std::error_code statError;
        if (entry.is_block_file(statError)) return entry.path().string();
    }
    return {};
}

TEST(MountTableTest, DevicePathFromMountSource) {
    cdrc::testsupport::TempDir dir;
    const std::string regular = dir.filePath("image").toStdString();
    {
        QFile f(QString::fromStdString(regular));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // Only an existing block device is accepted. /dev/null exists but is a character device, and
    // the image is a regular file.
    for (const std::string& source :
         {std::string(), std::string("tmpfs"), std::string("proc"), std::string("/dev/null"), regular,
          std::string("/dev/definitely-missing-device"), std::string("UUID=0b3c7a52-6f0e-4d1e-9a57-1c2d3e4f5a6b")}) {
        std::string device = "stale";
        EXPECT_FALSE(BuildDevicePathFromMountSource(source, &device)) << source;
        EXPECT_EQ(device, "") << source;
    }

    const std::string block = AnyBlockDevice();
    // The rejections above have already run by now; only the positive case needs a device.
    if (block.empty()) GTEST_SKIP() << "no block device on this machine";
    std::string device;
    EXPECT_TRUE(BuildDevicePathFromMountSource(block, &device));
    EXPECT_EQ(device, block);
}

}  // namespace
