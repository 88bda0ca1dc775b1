/*
 * Examines a block device or disk image: which signature it carries, how large it is and whether
 * it is in use. The signature comes from libblkid's low-level probe on a freshly opened
 * descriptor, and the volume information combines that result with the size. The format check does
 * not look at signatures; it joins sysfs, the mount table and an exclusive open. Devices are
 * opened read-only, and no result is kept between calls.
 */
#include "storage/BlockDevices.h"

#include "storage/MountTable.h"
#include "tcrypto/unique_fd.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace cdrc::storage {

namespace {

// Exit codes of the command-line low-level probe, which the reports mirror.
constexpr int32_t kProbeExitFound = 0;
constexpr int32_t kProbeExitNothing = 2;
constexpr int32_t kProbeExitFailed = 4;
constexpr int32_t kProbeExitAmbiguous = 8;

// blkid_probe is itself a pointer type, hence the remove_pointer below; unique_ptr does not call
// the deleter for a null probe.
struct ProbeDeleter {
    void operator()(blkid_probe probe) const { blkid_free_probe(probe); }
};
using ProbePtr = std::unique_ptr<std::remove_pointer_t<blkid_probe>, ProbeDeleter>;

std::string ErrnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

// A missing value and an empty one both come back as an empty string. The text belongs to the
// probe, so it is copied.
std::string LookupValue(blkid_probe probe, const char* name) {
    const char* data = nullptr;
    if (blkid_probe_lookup_value(probe, name, &data, nullptr) != 0 || !data) return {};
    return data;
}

// "NAME=value" for every value of the last successful probe.
std::string DescribeValues(blkid_probe probe) {
    std::string out;
    const int count = blkid_probe_numof_values(probe);
    for (int i = 0; i < count; ++i) {
        const char* name = nullptr;
        const char* data = nullptr;
        if (blkid_probe_get_value(probe, i, &name, &data, nullptr) != 0 || !name) continue;
        if (!out.empty()) out += ' ';
        out += name;
        out += '=';
        // A value without data still appears, as "NAME=".
        out += data ? data : "";
    }
    return out;
}

// The signature types that clash, for the report of an ambiguous probe.
std::string DescribeAmbiguity(blkid_probe probe) {
    std::string types;
    // Starts the probe over, since the safe probe stopped at the conflict. Each blkid_do_probe
    // call then moves on to the next signature, and the bound of 64 ends the loop even if the
    // probe keeps finding some.
    blkid_reset_probe(probe);
    for (int guard = 0; guard < 64 && blkid_do_probe(probe) == 0; ++guard) {
        std::string type = LookupValue(probe, "TYPE");
        // Partition tables carry PTTYPE instead of TYPE, so a clash of a file system with a table
        // names both.
        if (type.empty()) type = LookupValue(probe, "PTTYPE");
        if (type.empty()) continue;
        if (!types.empty()) types += ' ';
        types += type;
    }
    return "ambiguous signatures: " + (types.empty() ? std::string("unknown") : types);
}

using DeviceNumber = std::pair<unsigned, unsigned>;

// Device 8:1 gives /sys/dev/block/8:1.
std::filesystem::path SysfsDeviceDir(DeviceNumber dev) {
    return std::filesystem::path("/sys/dev/block") / (std::to_string(dev.first) + ":" + std::to_string(dev.second));
}

std::optional<DeviceNumber> ReadDeviceNumberFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    unsigned major = 0;
    unsigned minor = 0;
    char colon = 0;
    // The text "8:1" gives the pair 8 and 1. A file that cannot be opened fails at the first read
    // and ends here too.
    if (!(in >> major >> colon >> minor) || colon != ':') return std::nullopt;
    return DeviceNumber{major, minor};
}

// The device itself and, for a whole disk, its partitions.
std::vector<DeviceNumber> DeviceAndPartitions(DeviceNumber dev) {
    std::vector<DeviceNumber> devices{dev};
    std::error_code ec;
    // For disk 8:0 with partitions 8:1 and 8:2 the list becomes all three; a partition has no
    // partition folders below it and yields only itself. An error ends the walk and keeps what was
    // found so far.
    for (std::filesystem::directory_iterator it(SysfsDeviceDir(dev), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code statError;
        // The kernel puts a "partition" file only into partition folders, which leaves out other
        // subfolders such as "queue" and "holders".
        if (!it->is_directory(statError) || !std::filesystem::exists(it->path() / "partition", statError)) continue;
        if (std::optional<DeviceNumber> part = ReadDeviceNumberFile(it->path() / "dev")) devices.push_back(*part);
    }
    return devices;
}

// Devices built on top of this one, such as device-mapper or RAID volumes, are listed in its
// "holders" folder. A folder that cannot be read counts as having none; the exclusive open in
// ProbeDeviceFormatSafety comes after this.
bool HasHolders(DeviceNumber dev) {
    std::error_code ec;
    std::filesystem::directory_iterator it(SysfsDeviceDir(dev) / "holders", ec);
    return !ec && it != std::filesystem::directory_iterator();
}

}  // namespace

BlockSignatureProbe ProbeBlockSignatureCacheless(const std::string& devicePath) {
    BlockSignatureProbe result;
    result.status = kProbeFailed;
    // An exit code of -1 remains only when the device was never opened; once it is open, failures
    // report kProbeExitFailed.
    result.exit_code = -1;
    if (devicePath.empty()) {
        result.output = "empty device path";
        return result;
    }
    // O_NONBLOCK keeps the open from waiting, for example on a FIFO, which the type check below
    // then rejects.
    tcrypto::unique_fd fd(::open(devicePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        result.output = "open " + devicePath + ": " + ErrnoText(errno);
        return result;
    }
    result.exit_code = kProbeExitFailed;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        result.output = "stat " + devicePath + ": " + ErrnoText(errno);
        return result;
    }
    if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) {
        result.output = devicePath + " is neither a block device nor a disk image";
        return result;
    }
    // Declared after fd and so destroyed before it: the probe uses the descriptor but does not own
    // it.
    ProbePtr probe(blkid_new_probe());
    // Offset 0 and size 0 stand for the whole device or image.
    if (!probe || blkid_probe_set_device(probe.get(), fd.get(), 0, 0) != 0) {
        result.output = "cannot set up the probe of " + devicePath;
        return result;
    }
    blkid_probe_enable_superblocks(probe.get(), 1);
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_TYPE | BLKID_SUBLKS_USAGE | BLKID_SUBLKS_UUID |
                                                       BLKID_SUBLKS_LABEL | BLKID_SUBLKS_VERSION);
    blkid_probe_enable_partitions(probe.get(), 1);

    // The safe probe returns 0 for one clear result, 1 for none and -2 for signatures that
    // conflict; unlike a plain probe it does not settle for the first match.
    switch (blkid_do_safeprobe(probe.get())) {
    case 0:
        result.status = kSignatureFound;
        result.exit_code = kProbeExitFound;
        result.type = LookupValue(probe.get(), "TYPE");
        // A disk with only a partition table has no TYPE or UUID, so the table's own values stand
        // in, for example "gpt". USAGE then stays empty, by which GetBlockDeviceVolumeInfo
        // recognises this case.
        if (result.type.empty()) result.type = LookupValue(probe.get(), "PTTYPE");
        result.uuid = LookupValue(probe.get(), "UUID");
        if (result.uuid.empty()) result.uuid = LookupValue(probe.get(), "PTUUID");
        result.usage = LookupValue(probe.get(), "USAGE");
        result.output = DescribeValues(probe.get());
        break;
    case 1:
        result.status = kNoSignature;
        result.exit_code = kProbeExitNothing;
        break;
    case -2:
        result.status = kSignatureAmbiguous;
        result.exit_code = kProbeExitAmbiguous;
        result.output = DescribeAmbiguity(probe.get());
        break;
    // The status and exit code set before the switch already say that the probe failed.
    default: result.output = "probing " + devicePath + " failed"; break;
    }
    return result;
}

DeviceFormatSafety ProbeDeviceFormatSafety(const std::string& devicePath) {
    struct stat st {};
    // Only block devices are judged here; a disk image, which the signature probe accepts, gives
    // kDeviceStateUnknown.
    if (devicePath.empty() || ::stat(devicePath.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        return kDeviceStateUnknown;
    }
    // Partitions are included because formatting a disk destroys them: with 8:1 mounted, 8:0 is in
    // use as well.
    const std::vector<DeviceNumber> devices = DeviceAndPartitions({major(st.st_rdev), minor(st.st_rdev)});
    const std::vector<MountEntry> table = ReadMountTable();
    for (const DeviceNumber& dev : devices) {
        if (HasHolders(dev)) return kDeviceInUse;
        for (const MountEntry& mount : table) {
            // Comparing numbers instead of paths also finds a device that was mounted under
            // another name or link.
            if (mount.major == dev.first && mount.minor == dev.second) return kDeviceInUse;
        }
    }
    // The kernel refuses an exclusive open of a device that is mounted, held
    // or swapped on, also from another mount namespace.
    tcrypto::unique_fd fd(::open(devicePath.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK));
    // The descriptor closes on return and the exclusive claim ends with it, so the answer
    // describes this moment and reserves nothing.
    if (fd) return kDeviceIdle;
    // Only EBUSY proves use; any other error, such as missing permission, leaves the state
    // unknown.
    return errno == EBUSY ? kDeviceInUse : kDeviceStateUnknown;
}

bool GetBlockDeviceVolumeInfo(const std::string& devicePath, std::string* uuid, int64_t* size) {
    // Both outputs are optional. They are cleared first and filled only after the probe and the
    // size query succeeded, so a failure leaves an empty UUID and size 0, never one without the
    // other.
    if (uuid) uuid->clear();
    if (size) *size = 0;
    const BlockSignatureProbe probe = ProbeBlockSignatureCacheless(devicePath);
    // A partition table has no usage and its UUID is not a volume's.
    if (probe.status != kSignatureFound || probe.usage.empty() || probe.uuid.empty()) return false;
    int64_t bytes = 0;
    if (!GetBlockDeviceSize(devicePath, &bytes)) return false;
    if (uuid) *uuid = probe.uuid;
    if (size) *size = bytes;
    return true;
}

bool GetBlockDeviceSize(const std::string& devicePath, int64_t* size) {
    if (size) *size = 0;
    if (devicePath.empty()) return false;
    tcrypto::unique_fd fd(::open(devicePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return false;
    int64_t bytes = 0;
    // A block device's st_size does not give its capacity, so the kernel is asked for it in bytes;
    // for an image the file's length is the size.
    if (S_ISBLK(st.st_mode)) {
        uint64_t deviceBytes = 0;
        if (::ioctl(fd.get(), BLKGETSIZE64, &deviceBytes) != 0) return false;
        bytes = static_cast<int64_t>(deviceBytes);
    } else if (S_ISREG(st.st_mode)) {
        bytes = static_cast<int64_t>(st.st_size);
    } else {
        // Anything else, such as a folder or a character device, has no size here and fails with
        // *size left at 0.
        return false;
    }
    if (size) *size = bytes;
    return true;
}

}  // namespace cdrc::storage
