/*
 * Turns the outcome of a signature probe into a decision about a disk, working only on the values
 * passed in. The ext4 checks build on each other: a found ext4 filesystem, then one with a UUID,
 * then one whose UUID is the expected one. The creation decision uses the second step and the
 * first-bind classification the third.
 */
#include "storage/BlockSignature.h"

namespace cdrc::storage {

namespace {

bool IsExt4Filesystem(const BlockSignatureProbe& probe) {
    return probe.status == kSignatureFound && probe.type == "ext4" && probe.usage == "filesystem";
}

bool IsPrebindExt4(const BlockSignatureProbe& probe) { return IsExt4Filesystem(probe) && !probe.uuid.empty(); }

}  // namespace

CreateDiskSignatureAction DecideCreateDiskSignatureAction(const BlockSignatureProbe& probe) {
    switch (probe.status) {
    // A signature that is found but not usable is refused and never counts as blank:
    // "crypto_LUKS", or ext4 with an empty UUID, gives kUnsupportedSignature.
    case kSignatureFound: return IsPrebindExt4(probe) ? kUseExistingExt4 : kUnsupportedSignature;
    case kNoSignature: return kBlankDevice;
    case kSignatureAmbiguous: return kAmbiguousSignature;
    case kProbeFailed: return kSignatureProbeFailed;
    // The status is a plain int32_t, so a value outside the enum can arrive; it is refused as
    // well.
    default: return kUnsupportedSignature;
    }
}

bool IsAcceptablePrebindExt4(const BlockSignatureProbe& probe, const std::string& expectedUuid) {
    return IsPrebindExt4(probe) && (expectedUuid.empty() || probe.uuid == expectedUuid);
}

FirstBindSignature ClassifyFirstBindSignature(const BlockSignatureProbe& probe, const std::string& prebindUuid,
                                              const std::string& volumeId,
                                              const std::function<std::string()>& readContainerId) {
    if (probe.status != kSignatureFound) return kUnrecognizedSignature;
    // An empty expected UUID matches any ext4 in IsAcceptablePrebindExt4, so without the emptiness
    // check an instance with no recorded UUID would accept any ext4 disk as its own.
    if (!prebindUuid.empty() && IsAcceptablePrebindExt4(probe, prebindUuid)) return kPrebindExt4;
    if (probe.type == "crypto_LUKS" && !volumeId.empty() && readContainerId) {
        if (readContainerId() == volumeId) return kBoundLuks;
    }
    return kUnrecognizedSignature;
}

bool MergeFirstBindCandidateDevice(const std::string& candidate, std::string* merged) {
    if (candidate.empty()) return true;
    if (!merged) return false;
    if (merged->empty()) {
        *merged = candidate;
        return true;
    }
    return *merged == candidate;
}

}  // namespace cdrc::storage
