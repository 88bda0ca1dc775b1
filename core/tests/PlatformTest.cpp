/*
 * Checks how Platform chooses between a piece handed to it and its default. The first test leaves
 * every piece unset and expects the process-wide provisioner and kernel client, the real clock,
 * random ids and the default refusals. The second sets the pieces and records the calls that reach
 * them, then checks that a copy still uses them.
 */
#include "ops/Platform.h"

#include "kernel/SarnixClient.h"
#include "storage/DiskProvisioner.h"

#include <cdrc/testsupport/kernel/FakeSarnixClient.h>
#include <cdrc/testsupport/storage/FakeDiskProvisioner.h>

#include <QDateTime>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

using cdrc::ArgvWhitelistSpec;
using cdrc::InstanceApplyFileInfo;
using cdrc::MountPointUse;
using cdrc::Notification;
using cdrc::Platform;
using cdrc::instance_apply::WhitelistApplyFiles;
using cdrc::testsupport::FakeDiskProvisioner;
using cdrc::testsupport::FakeSarnixClient;

TEST(PlatformTest, AnEmptyPlatformIsProductions) {
    const Platform platform;

    // Provisioner and kernel guard: the process's, looked up at every use, so
    // that one installed later through the process-wide setters is found.
    EXPECT_EQ(platform.Disk(), cdrc::storage::GetDiskProvisioner());
    EXPECT_EQ(platform.Kernel(), cdrc::kernel::GetSarnixClient());
    {
        // The platform was built before these fakes, so finding them proves the lookup happens at
        // the time of use. The provisioner needs its guard to be installed; constructing the
        // kernel fake is enough for it to be found.
        FakeDiskProvisioner disk;
        FakeDiskProvisioner::InstallGuard installed(&disk);
        FakeSarnixClient kernel;
        EXPECT_EQ(platform.Disk(), &disk);
        EXPECT_EQ(platform.Kernel(), &kernel);
    }
    EXPECT_EQ(platform.Disk(), cdrc::storage::GetDiskProvisioner());
    EXPECT_EQ(platform.Kernel(), cdrc::kernel::GetSarnixClient());

    // The platform's time must lie between two readings of the system clock, since its exact value
    // cannot be known.
    const int64_t before = QDateTime::currentMSecsSinceEpoch();
    const int64_t now = platform.NowMs();
    EXPECT_GE(now, before);
    EXPECT_LE(now, QDateTime::currentMSecsSinceEpoch());

    // Accepts a random (version 4) UUID in lower case without braces: the third group starts with
    // 4 and the fourth with 8, 9, a or b.
    const QRegularExpression uuid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    const std::string first = platform.NewVolumeId();
    EXPECT_TRUE(uuid.match(QString::fromStdString(first)).hasMatch()) << first;
    EXPECT_NE(platform.NewVolumeId(), first);

    // Nothing is mounted at this path, so the point is free and there is no source to report; the
    // caller's string stays untouched.
    std::string source = "kept";
    EXPECT_EQ(platform.ClassifyMountPoint("/mnt/does-not-exist-here", "/dev/mapper/qv-x", &source),
              MountPointUse::kFree);
    EXPECT_EQ(source, "kept");

    // A failed resolve clears the root, and the code is the same one the built-in provisioner
    // gives for its own refusals.
    std::string root = "stale";
    Notification error;
    EXPECT_FALSE(platform.ResolveDiskRootDir("/dev/sdb1", &root, &error));
    EXPECT_EQ(root, "");
    EXPECT_EQ(error.code, Notification::kStoragePlatformUnsupported);

    // This refusal travels inside the returned value, so ok must be read before anything else in
    // it.
    const WhitelistApplyFiles files = platform.BuildWhitelistApplyFiles("/opt/tool", ArgvWhitelistSpec{});
    EXPECT_FALSE(files.ok);
    EXPECT_EQ(files.error.code, Notification::kInstanceApplyPlatformUnsupported);
}

TEST(PlatformTest, EveryPieceGivenIsTheOneAsked) {
    FakeDiskProvisioner disk;
    FakeSarnixClient kernel(FakeSarnixClient::kHandedIn);
    // Declared before the platform because the lambdas below hold a reference to it and must not
    // outlive it.
    QStringList calls;
    Platform platform;
    platform.disk_provisioner = &disk;
    platform.kernel_client = &kernel;
    // A fixed instant lets NowMs be compared exactly.
    platform.clock_ms = [] { return int64_t{1700000000123}; };
    platform.volume_id_generator = [] { return std::string("vol-given"); };
    platform.mount_point_classifier = [&](const std::string& mountPoint, const std::string& mapper,
                                          std::string* source) {
        calls.append(QString::fromStdString("classify " + mountPoint + " " + mapper));
        *source = "/dev/sdz";
        return MountPointUse::kOccupied;
    };
    platform.disk_root_dir_resolver = [&](const std::string& disk, std::string* root, Notification*) {
        calls.append(QString::fromStdString("root " + disk));
        *root = "/srv/instances";
        return true;
    };
    platform.whitelist_apply_files_builder = [&](const QString& path, const InstanceApplyFileInfo* program,
                                                 const ArgvWhitelistSpec* spec) {
        // A dash stands for a null pointer. The call below passes a spec and no program record, so
        // the entry reads "files /opt/tool - /opt/tool,-x".
        calls.append(QStringLiteral("files %1 %2 %3")
                         .arg(path, program ? QStringLiteral("record") : QStringLiteral("-"),
                              spec ? spec->argv.join(QLatin1Char(',')) : QStringLiteral("-")));
        WhitelistApplyFiles out;
        out.ok = true;
        return out;
    };

    EXPECT_EQ(platform.Disk(), &disk);
    EXPECT_EQ(platform.Kernel(), &kernel);
    EXPECT_EQ(platform.NowMs(), 1700000000123);
    EXPECT_EQ(platform.NewVolumeId(), "vol-given");
    std::string source;
    EXPECT_EQ(platform.ClassifyMountPoint("/mnt/I-1", "/dev/mapper/qv-I-1", &source), MountPointUse::kOccupied);
    EXPECT_EQ(source, "/dev/sdz");
    std::string root;
    // The null notification is fine here because the resolver given above never touches it.
    EXPECT_TRUE(platform.ResolveDiskRootDir("/dev/sdc", &root, nullptr));
    EXPECT_EQ(root, "/srv/instances");
    EXPECT_TRUE(platform.BuildWhitelistApplyFiles("/opt/tool", ArgvWhitelistSpec{{"/opt/tool", "-x"}, 0, {}}).ok);
    // Comparing the whole list proves that each recorded piece was asked once, in this order and
    // with its arguments unchanged.
    EXPECT_EQ(calls,
              (QStringList{"classify /mnt/I-1 /dev/mapper/qv-I-1", "root /dev/sdc", "files /opt/tool - /opt/tool,-x"}));

    // A copy carries the same pieces: the executor keeps its own.
    const Platform copy = platform;
    EXPECT_EQ(copy.Disk(), &disk);
    EXPECT_EQ(copy.NewVolumeId(), "vol-given");
}

}  // namespace
