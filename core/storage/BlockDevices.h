#pragma once

// Block devices of this machine, through libblkid's low-level probing and
// the kernel's block-device interfaces (never by running a command). A disk
// image in a regular file is probed and sized like the device it images.

#include "storage/BlockSignature.h"

#include <cstdint>
#include <string>

namespace cdrc::storage {

// Probes the device itself for filesystem, container and partition-table
// signatures, bypassing the signature cache. A partition table counts as a
// signature (its type, e.g. "gpt", with an empty usage), so a partitioned
// disk never reads as blank. `exit_code` follows the command-line low-level
// probe: 0 found, 2 nothing found, 8 ambiguous, 4 probing failed, -1 the
// device could not be opened. `output` lists the values found
// ("TYPE=ext4 UUID=..."), the clashing types of an ambiguous probe, or the
// reason of a failure.
BlockSignatureProbe ProbeBlockSignatureCacheless(const std::string& devicePath);

// kDeviceInUse when the device or one of its partitions is mounted, is held
// by a mapping, or refuses an exclusive open; kDeviceIdle when an exclusive
// open succeeds; kDeviceStateUnknown for anything that is not a block device
// or cannot be checked.
DeviceFormatSafety ProbeDeviceFormatSafety(const std::string& devicePath);

// The UUID of the filesystem or container the device carries and the
// device's size in bytes; false (UUID cleared, size 0) when there is no single
// such signature with a UUID or the size cannot be read.
bool GetBlockDeviceVolumeInfo(const std::string& devicePath, std::string* uuid, int64_t* size);

// Size in bytes (BLKGETSIZE64 for a block device, the file size for an
// image); false with size 0 for anything else or on failure.
bool GetBlockDeviceSize(const std::string& devicePath, int64_t* size);

}  // namespace cdrc::storage
