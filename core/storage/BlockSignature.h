#pragma once

// Block-device signatures (filesystems, encrypted containers) and the
// decisions a disk provisioner takes on them when a disk is bound to an
// instance. Pure functions; the probing itself is in BlockDevices.h.

#include <cstdint>
#include <functional>
#include <string>

namespace cdrc::storage {

enum BlockSignatureStatus : int32_t {
    kSignatureFound = 0,
    kNoSignature = 1,
    kSignatureAmbiguous = 2,
    kProbeFailed = 3,
};

struct BlockSignatureProbe {
    int32_t status = kProbeFailed;  // BlockSignatureStatus
    std::string type;               // "ext4", "crypto_LUKS", ...
    std::string uuid;
    std::string usage;       // "filesystem", "crypto", ...
    std::string output;      // what the probe found or why it failed, for reports
    int32_t exit_code = -1;  // -1: the probe did not run
};

enum CreateDiskSignatureAction : int32_t {
    kUseExistingExt4 = 0,
    kBlankDevice = 1,
    kUnsupportedSignature = 2,
    kAmbiguousSignature = 3,
    kSignatureProbeFailed = 4,
};

enum FirstBindSignature : int32_t {
    kUnrecognizedSignature = 0,
    kPrebindExt4 = 1,  // the plain ext4 filesystem whose UUID was recorded at creation
    kBoundLuks = 2,    // an encrypted container that already carries this instance's volume id
};

// Whether a device may be formatted.
enum DeviceFormatSafety : int32_t {
    kDeviceIdle = 0,   // not mounted, no holders
    kDeviceInUse = 1,  // mounted or held by a mapping
    kDeviceStateUnknown = 2,
};

// For a disk being bound to a new instance: a prebind ext4 filesystem (found,
// type "ext4", usage "filesystem", non-empty UUID) is used as it is, a blank
// device is formatted, anything else is refused.
CreateDiskSignatureAction DecideCreateDiskSignatureAction(const BlockSignatureProbe& probe);

// A prebind ext4 filesystem whose UUID equals `expectedUuid` (any UUID when
// that is empty).
bool IsAcceptablePrebindExt4(const BlockSignatureProbe& probe, const std::string& expectedUuid);

// What a device carries when an instance volume is first formatted. The
// reader returns the identity of an encrypted container; it is called at most
// once, and only for a "crypto_LUKS" signature with a non-empty volume id.
FirstBindSignature ClassifyFirstBindSignature(const BlockSignatureProbe& probe, const std::string& prebindUuid,
                                              const std::string& volumeId,
                                              const std::function<std::string()>& readContainerId);

// Merges the device found by one look-up into the device found so far: an
// empty candidate or an empty merged device always agrees (the merged device
// takes a non-empty candidate); otherwise the two must be equal and merged
// stays as it is.
bool MergeFirstBindCandidateDevice(const std::string& candidate, std::string* merged);

}  // namespace cdrc::storage
