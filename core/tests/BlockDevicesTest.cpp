/*
 * Tests device probing, sizing and the format-safety check against real bytes: image files in a
 * temporary directory and the host's own root device. An image starts as zeros, gains a filesystem
 * from mkfs.ext4 or raw bytes from Patch, and is then probed by its path. Probe results also go
 * through DecideCreateDiskSignatureAction, which ties real probe output to the decision made from
 * it. The ext4 cases need e2fsprogs, and the root device part skips itself where / has no block
 * device behind it.
 */
#include "storage/BlockDevices.h"
#include "storage/MountTable.h"

#include <cdrc/testsupport/TestSupport.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

using namespace cdrc::storage;

namespace {

constexpr qint64 kImageBytes = 8 * 1024 * 1024;
const char kImageUuid[] = "0b3c7a52-6f0e-4d1e-9a57-1c2d3e4f5a6b";

class BlockDevicesTest : public ::testing::Test {
protected:
    // Builds the path without creating anything, so the tests also use it to name files that must
    // not exist.
    std::string Image(const char* name) { return dir_.filePath(name).toStdString(); }

    // A regular file of kImageBytes zero bytes.
    std::string ZeroImage(const char* name) {
        QFile f(dir_.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        // Growing an empty file fills it with zeros; the destructor closes it before a caller
        // hands the path to another process.
        EXPECT_TRUE(f.resize(kImageBytes));
        return Image(name);
    }

    // An ext4 filesystem with a known UUID, made by e2fsprogs' mkfs.ext4.
    std::string Ext4Image(const char* name) {
        const std::string path = ZeroImage(name);
        QString mkfs = QStandardPaths::findExecutable("mkfs.ext4");
        // The sbin directories are often absent from an ordinary user's PATH, so they are searched
        // by name as a second try.
        if (mkfs.isEmpty()) mkfs = QStandardPaths::findExecutable("mkfs.ext4", {"/usr/sbin", "/sbin"});
        EXPECT_FALSE(mkfs.isEmpty()) << "mkfs.ext4 (e2fsprogs) is needed";
        QProcess p;
        // -F is needed because the target is a regular file, which mkfs would otherwise question;
        // -U fixes the UUID that the tests compare with.
        p.start(mkfs, {"-q", "-F", "-U", kImageUuid, QString::fromStdString(path)});
        EXPECT_TRUE(p.waitForFinished(cdrc::testsupport::kWaitBoundMs));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return path;
    }

    // Overwrites bytes in place. ReadWrite keeps the existing content, where WriteOnly alone would
    // truncate the image. A failed ASSERT leaves this helper but not the calling test.
    void Patch(const std::string& path, qint64 offset, const QByteArray& bytes) {
        QFile f(QString::fromStdString(path));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.seek(offset));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }

    cdrc::testsupport::TempDir dir_;
};

TEST_F(BlockDevicesTest, Ext4ImageSignatureUuidAndSize) {
    const std::string image = Ext4Image("ext4.img");
    const BlockSignatureProbe probe = ProbeBlockSignatureCacheless(image);
    EXPECT_EQ(probe.status, kSignatureFound);
    EXPECT_EQ(probe.type, "ext4");
    EXPECT_EQ(probe.usage, "filesystem");
    EXPECT_EQ(probe.uuid, kImageUuid);
    EXPECT_EQ(probe.exit_code, 0);
    EXPECT_NE(probe.output.find("TYPE=ext4"), std::string::npos) << probe.output;
    EXPECT_EQ(DecideCreateDiskSignatureAction(probe), kUseExistingExt4);
    EXPECT_TRUE(IsAcceptablePrebindExt4(probe, kImageUuid));

    std::string uuid;
    int64_t size = 0;
    ASSERT_TRUE(GetBlockDeviceVolumeInfo(image, &uuid, &size));
    EXPECT_EQ(uuid, kImageUuid);
    EXPECT_EQ(size, kImageBytes);
    size = 0;
    ASSERT_TRUE(GetBlockDeviceSize(image, &size));
    EXPECT_EQ(size, kImageBytes);
}

TEST_F(BlockDevicesTest, BlankAmbiguousPartitionedAndUnreadableDevices) {
    const std::string blank = ZeroImage("blank.img");
    BlockSignatureProbe probe = ProbeBlockSignatureCacheless(blank);
    EXPECT_EQ(probe.status, kNoSignature);
    EXPECT_EQ(probe.exit_code, 2);
    EXPECT_EQ(DecideCreateDiskSignatureAction(probe), kBlankDevice);
    // Both outputs start with non-empty values, so the checks below show that a failed call clears
    // them instead of leaving old data.
    std::string uuid = "stale";
    int64_t size = 1;
    EXPECT_FALSE(GetBlockDeviceVolumeInfo(blank, &uuid, &size));
    EXPECT_EQ(uuid, "");
    EXPECT_EQ(size, 0);

    // ext4 plus the magic number of another filesystem in its unused boot area.
    const std::string both = Ext4Image("both.img");
    // The four bytes cover offsets 0 to 3, and the ext4 superblock starts at 1024, so the ext4
    // signature survives and both are found.
    Patch(both, 0, QByteArray::fromHex("cefaad1b"));
    probe = ProbeBlockSignatureCacheless(both);
    EXPECT_EQ(probe.status, kSignatureAmbiguous);
    EXPECT_EQ(probe.exit_code, 8);
    EXPECT_NE(probe.output.find("ext4"), std::string::npos) << probe.output;
    EXPECT_EQ(DecideCreateDiskSignatureAction(probe), kAmbiguousSignature);
    EXPECT_FALSE(GetBlockDeviceVolumeInfo(both, &uuid, &size));

    // A DOS partition table with one partition and no filesystem is not blank.
    const std::string partitioned = ZeroImage("mbr.img");
    QByteArray entry =
        QByteArray::fromHex("0000020083000000") + QByteArray::fromHex("00080000") + QByteArray::fromHex("00100000");
    Patch(partitioned, 440, QByteArray::fromHex("78563412"));
    // The first partition entry sits at 446 and is 8 + 4 + 4 = 16 bytes long, ending at 462; the
    // marker at 510 fills the last two bytes of the 512-byte sector.
    Patch(partitioned, 446, entry);
    Patch(partitioned, 510, QByteArray::fromHex("55aa"));
    probe = ProbeBlockSignatureCacheless(partitioned);
    EXPECT_EQ(probe.status, kSignatureFound);
    EXPECT_EQ(probe.type, "dos");
    // A partition table is found as a type with no usage, so the decision must rest on the status
    // to avoid treating the disk as blank.
    EXPECT_EQ(probe.usage, "");
    EXPECT_EQ(DecideCreateDiskSignatureAction(probe), kUnsupportedSignature);
    EXPECT_FALSE(GetBlockDeviceVolumeInfo(partitioned, &uuid, &size));

    probe = ProbeBlockSignatureCacheless(Image("missing.img"));
    EXPECT_EQ(probe.status, kProbeFailed);
    EXPECT_EQ(probe.exit_code, -1);
    EXPECT_NE(probe.output.find("missing.img"), std::string::npos);
    EXPECT_EQ(DecideCreateDiskSignatureAction(probe), kSignatureProbeFailed);

    // Both paths exist, but one is a directory and the other a character device, so existence
    // alone must not count as success.
    for (const std::string& notADisk : {dir_.path().toStdString(), std::string("/dev/null")}) {
        probe = ProbeBlockSignatureCacheless(notADisk);
        EXPECT_EQ(probe.status, kProbeFailed) << notADisk;
        EXPECT_FALSE(probe.output.empty());
        size = 1;
        EXPECT_FALSE(GetBlockDeviceSize(notADisk, &size)) << notADisk;
        EXPECT_EQ(size, 0);
    }
    EXPECT_EQ(ProbeBlockSignatureCacheless("").status, kProbeFailed);
}

TEST_F(BlockDevicesTest, FormatSafety) {
    EXPECT_EQ(ProbeDeviceFormatSafety(""), kDeviceStateUnknown);
    EXPECT_EQ(ProbeDeviceFormatSafety(ZeroImage("plain.img")), kDeviceStateUnknown);
    EXPECT_EQ(ProbeDeviceFormatSafety("/dev/null"), kDeviceStateUnknown);
    EXPECT_EQ(ProbeDeviceFormatSafety(Image("missing")), kDeviceStateUnknown);

    // The device of the root filesystem, when it is a block device here, is in use.
    std::string device;
    // There is no break, so the last entry for "/" wins when several are listed.
    for (const MountEntry& mount : ReadMountTable()) {
        if (mount.mount_point == "/") device = mount.source;
    }
    struct stat st {};
    // A source such as "overlay" names no device node, so stat fails and the rest is skipped.
    if (device.empty() || ::stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        GTEST_SKIP() << "the root filesystem is not mounted from a block device here";
    }
    EXPECT_EQ(ProbeDeviceFormatSafety(device), kDeviceInUse);

    // Its size agrees with the kernel's count of 512-byte sectors.
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;  // not ours to open here (permissions, device cgroup)
    ::close(fd);
    // st_rdev is the number of the device node itself; st_dev would name the filesystem that holds
    // the node. The sysfs count is in 512-byte units whatever the device's own sector size, so
    // 16384 would mean 8388608 bytes.
    QFile sectors(QStringLiteral("/sys/dev/block/%1:%2/size").arg(major(st.st_rdev)).arg(minor(st.st_rdev)));
    ASSERT_TRUE(sectors.open(QIODevice::ReadOnly));
    const qint64 expected = sectors.readAll().trimmed().toLongLong() * 512;
    int64_t size = 0;
    EXPECT_TRUE(GetBlockDeviceSize(device, &size));
    EXPECT_EQ(size, expected);
}

}  // namespace
