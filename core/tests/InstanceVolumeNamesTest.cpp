/*
 * Checks how an instance code maps to its mapper name, mapper path and mount point, how those
 * paths map back to a code, and how a path is resolved to its instance. Empty text stands for "no
 * instance" in both directions, so a refused code does not yield a usable path. Most tests walk
 * through tables of plain strings and mount data given as arguments; only the last one creates a
 * real directory and link, because it follows a path on the file system.
 */
#include "storage/InstanceVolumeNames.h"

#include <cdrc/testsupport/TestSupport.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <string>

using namespace cdrc::storage;

namespace {

TEST(InstanceVolumeNamesTest, NamesOfValidAndRefusedCodes) {
    // 128 characters is the longest accepted code; the table also holds one of 129, which is
    // refused.
    const std::string longest(128, 'k');
    struct Case {
        std::string code;
        std::string mapperName, mapperPath, mountPoint;
    };
    // The code with a NUL inside is given its length, 3, because the literal alone would end at
    // "a" and the case would test something else. The bytes c3 a9 are an accented letter in UTF-8:
    // letters outside ASCII are refused.
    const Case cases[] = {
        {"AB12", "qv-AB12", "/dev/mapper/qv-AB12", "/mnt/AB12"},
        {"TMP_I3f2a9c4e-1b2d-4c3e-8f9a-0b1c2d3e4f5a", "qv-TMP_I3f2a9c4e-1b2d-4c3e-8f9a-0b1c2d3e4f5a",
         "/dev/mapper/qv-TMP_I3f2a9c4e-1b2d-4c3e-8f9a-0b1c2d3e4f5a", "/mnt/TMP_I3f2a9c4e-1b2d-4c3e-8f9a-0b1c2d3e4f5a"},
        {longest, "qv-" + longest, "/dev/mapper/qv-" + longest, "/mnt/" + longest},
        // Refused: each would name another path or device, or none.
        {"", "", "", ""},
        {"../x", "", "", ""},
        {"a/b", "", "", ""},
        {std::string(129, 'k'), "", "", ""},
        {" AB12", "", "", ""},
        {"AB 12", "", "", ""},
        {"AB12\n", "", "", ""},
        {"..", "", "", ""},
        {"a\\b", "", "", ""},
        {"caf\xc3\xa9", "", "", ""},
        {std::string("a\0b", 3), "", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LuksMapperNameForInstance(c.code), c.mapperName) << c.code;
        EXPECT_EQ(LuksMapperPathForInstance(c.code), c.mapperPath) << c.code;
        EXPECT_EQ(MountPointForInstance(c.code), c.mountPoint) << c.code;
        // Validity needs no column of its own: a code is valid exactly when the table expects a
        // mount point for it.
        EXPECT_EQ(IsValidInstanceCode(c.code), !c.mountPoint.empty()) << c.code;
    }
}

TEST(InstanceVolumeNamesTest, CheckInstanceCodeExplainsRefusals) {
    cdrc::Notification error;
    EXPECT_TRUE(CheckInstanceCode("AB-12_x", &error));
    EXPECT_EQ(error.code, cdrc::Notification::kEmptyNotification);

    // The same notification is used for each refusal, so every call has to replace the code left
    // by the one before.
    EXPECT_FALSE(CheckInstanceCode("", &error));
    EXPECT_EQ(error.code, cdrc::Notification::kStorageInstanceCodeEmpty);

    EXPECT_FALSE(CheckInstanceCode("../x", &error));
    EXPECT_EQ(error.code, cdrc::Notification::kStorageInvalidInstanceCode);
    EXPECT_EQ(error.type, cdrc::Notification::kError);
    EXPECT_EQ(error.params.value("instance_code").toString(), QStringLiteral("../x"));
    EXPECT_TRUE(error.DefaultText().contains(QStringLiteral("../x")));

    // The notification is optional; without one the caller gets only the result.
    EXPECT_FALSE(CheckInstanceCode(std::string(129, 'a'), nullptr));
}

TEST(InstanceVolumeNamesTest, ReverseMapping) {
    struct Case {
        const char* path;
        const char* fromMount;
        const char* fromMapper;
    };
    // A mount path may go deeper, as files lie below the mount point: "/mnt/AB12/dir/f" gives
    // "AB12". A mapper path names a device and has to match as a whole, so "/dev/mapper/qv-AB12/x"
    // gives nothing. The part cut out must itself be a valid code, which rules out "..", "a b" and
    // an empty part.
    const Case cases[] = {
        {"/mnt/AB12", "AB12", ""},
        {"/mnt/AB12/dir/f", "AB12", ""},
        {"/mnt/", "", ""},
        {"/mnt//x", "", ""},
        {"/mntAB12", "", ""},
        {"/media/AB12", "", ""},
        {"/mnt/../etc", "", ""},
        {"/mnt/a b/x", "", ""},
        {"/dev/mapper/qv-AB12", "", "AB12"},
        {"/dev/mapper/qv-AB12/x", "", ""},
        {"/dev/mapper/other", "", ""},
        {"/dev/mapper/qv-", "", ""},
        {"/dev/mapper/qv-..", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InstanceCodeFromMountPath(c.path), c.fromMount) << c.path;
        EXPECT_EQ(InstanceCodeFromMapperPath(c.path), c.fromMapper) << c.path;
    }
}

TEST(InstanceVolumeNamesTest, ResolveInstancePathFromMountInfo) {
    struct Case {
        bool mounted;
        const char *path, *mountPoint, *source;
        const char *code, *expectedMountPoint;
        bool mapperBacked, isRoot;
    };
    // A mapper source decides the code first, then the path. "/srv/x/f" on qv-CD34 gives "CD34"
    // and the mount point "/mnt/CD34", where that instance belongs, not "/srv/x", where it is
    // mounted; mapper_backed stays false because the two differ. is_instance_root compares the
    // path with the expected mount point and so can be true with nothing mounted.
    const Case cases[] = {
        {true, "/mnt/AB12", "/mnt/AB12", "/dev/mapper/qv-AB12", "AB12", "/mnt/AB12", true, true},
        {true, "/mnt/AB12", "/mnt/AB12", "/dev/sdb1", "AB12", "/mnt/AB12", false, true},
        {true, "/mnt/AB12/sub/f", "/mnt/AB12", "/dev/mapper/qv-AB12", "AB12", "/mnt/AB12", true, false},
        // The mapper names the instance even where it is mounted elsewhere.
        {true, "/srv/x/f", "/srv/x", "/dev/mapper/qv-CD34", "CD34", "/mnt/CD34", false, false},
        // Mounted from something else: the path itself decides.
        {true, "/mnt/AB12/sub", "/", "/dev/vda", "AB12", "/mnt/AB12", false, false},
        {false, "/mnt/AB12/sub", "", "", "AB12", "/mnt/AB12", false, false},
        {false, "/mnt/AB12", "", "", "AB12", "/mnt/AB12", false, true},
        {false, "/home/u/f", "", "", "", "", false, false},
        {true, "/mnt/../etc", "/", "/dev/vda", "", "", false, false},
    };
    for (const Case& c : cases) {
        const InstancePathInfo info = ResolveInstancePathFromMountInfo(c.mounted, c.path, c.mountPoint, c.source);
        EXPECT_EQ(info.path, c.path);
        EXPECT_EQ(info.instance_code, c.code) << c.path;
        EXPECT_EQ(info.mount_point, c.expectedMountPoint) << c.path;
        EXPECT_EQ(info.mapper_backed, c.mapperBacked) << c.path;
        EXPECT_EQ(info.is_instance_root, c.isRoot) << c.path;
    }
}

TEST(InstanceVolumeNamesTest, ResolveInstancePathUsesTheCanonicalPath) {
    EXPECT_EQ(ResolveInstancePath("").path, "");

    cdrc::testsupport::TempDir dir;
    const std::string real = dir.filePath(QStringLiteral("real")).toStdString();
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(real)));
    const std::string link = dir.filePath(QStringLiteral("link")).toStdString();
    ASSERT_TRUE(QFile::link(QString::fromStdString(real), QString::fromStdString(link)));

    // The path goes through the link and ends in "/.", so both must be resolved to arrive at the
    // real directory.
    const InstancePathInfo info = ResolveInstancePath(link + "/.");
    // The expected path is made canonical as well, since the temporary directory may itself lie
    // behind a link.
    EXPECT_EQ(info.path, QFileInfo(QString::fromStdString(real)).canonicalFilePath().toStdString());
    EXPECT_TRUE(info.instance_code.empty());

    // A path that does not exist cannot be resolved.
    EXPECT_EQ(ResolveInstancePath(real + "/missing").path, "");
}

}  // namespace
