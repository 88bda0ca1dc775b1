/*
 * Tests the decisions taken from a block signature probe, using hand-made probe values, so no
 * device or image is needed. Tables pair each input with its expected result for the create-disk
 * action, the prebind check and the merging of candidate devices. The first-bind test also counts
 * calls to its reader callback, because when the container is read matters as much as the
 * classification.
 */
#include "storage/BlockSignature.h"

#include <gtest/gtest.h>

#include <string>

using namespace cdrc::storage;

namespace {

// Takes a plain integer for the status so that values outside the named ones, such as 9 and -1,
// can be tested too.
BlockSignatureProbe Probe(int32_t status, const char* type = "", const char* usage = "", const char* uuid = "") {
    BlockSignatureProbe p;
    p.status = status;
    p.type = type;
    p.usage = usage;
    p.uuid = uuid;
    return p;
}

TEST(BlockSignatureTest, CreateDiskDecisionAndPrebindAcceptance) {
    struct Case {
        BlockSignatureProbe probe;
        CreateDiskSignatureAction action;
        // Expected result of IsAcceptablePrebindExt4 when the wanted UUID is empty, which accepts
        // any UUID the probe has but still refuses a probe without one.
        bool prebindAnyUuid;
    };
    const Case cases[] = {
        {Probe(kSignatureFound, "ext4", "filesystem", "u-1"), kUseExistingExt4, true},
        {Probe(kSignatureFound, "ext4", "filesystem", ""), kUnsupportedSignature, false},
        {Probe(kSignatureFound, "ext3", "filesystem", "u-1"), kUnsupportedSignature, false},
        {Probe(kSignatureFound, "EXT4", "filesystem", "u-1"), kUnsupportedSignature, false},
        {Probe(kSignatureFound, "ext4", "other", "u-1"), kUnsupportedSignature, false},
        {Probe(kSignatureFound, "crypto_LUKS", "crypto", "u-1"), kUnsupportedSignature, false},
        {Probe(kSignatureFound, "gpt", "", "pt-1"), kUnsupportedSignature, false},
        {Probe(kNoSignature), kBlankDevice, false},
        // Texts of a non-found probe do not matter.
        {Probe(kNoSignature, "ext4", "filesystem", "u-1"), kBlankDevice, false},
        {Probe(kSignatureAmbiguous), kAmbiguousSignature, false},
        {Probe(kProbeFailed), kSignatureProbeFailed, false},
        {Probe(9), kUnsupportedSignature, false},
        {Probe(-1, "ext4", "filesystem", "u-1"), kUnsupportedSignature, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The row index is printed on failure, counted from 0: 1 is the ext4 probe with no UUID.
        EXPECT_EQ(DecideCreateDiskSignatureAction(cases[i].probe), cases[i].action) << i;
        EXPECT_EQ(IsAcceptablePrebindExt4(cases[i].probe, ""), cases[i].prebindAnyUuid) << i;
    }
    const BlockSignatureProbe ext4 = Probe(kSignatureFound, "ext4", "filesystem", "u-1");
    EXPECT_TRUE(IsAcceptablePrebindExt4(ext4, "u-1"));
    EXPECT_FALSE(IsAcceptablePrebindExt4(ext4, "u-2"));
}

TEST(BlockSignatureTest, FirstBindClassification) {
    int reads = 0;
    std::string containerId = "vol-1";
    // Captures by reference, so later changes to containerId alter what the next read returns, and
    // reads counts every call across the whole test.
    const auto reader = [&] {
        ++reads;
        return containerId;
    };
    const BlockSignatureProbe ext4 = Probe(kSignatureFound, "ext4", "filesystem", "pre-1");
    const BlockSignatureProbe luks = Probe(kSignatureFound, "crypto_LUKS", "crypto", "luks-uuid");

    EXPECT_EQ(ClassifyFirstBindSignature(ext4, "pre-1", "vol-1", reader), kPrebindExt4);
    EXPECT_EQ(ClassifyFirstBindSignature(ext4, "pre-2", "vol-1", reader), kUnrecognizedSignature);
    // An empty wanted UUID matches nothing here, unlike in IsAcceptablePrebindExt4, where it
    // accepts any.
    EXPECT_EQ(ClassifyFirstBindSignature(ext4, "", "vol-1", reader), kUnrecognizedSignature);
    // The ext4 cases are settled from the probe alone, without reading the container.
    EXPECT_EQ(reads, 0);

    EXPECT_EQ(ClassifyFirstBindSignature(luks, "pre-1", "vol-1", reader), kBoundLuks);
    EXPECT_EQ(reads, 1);
    containerId = "vol-other";
    // The container is read, but its id "vol-other" differs from "vol-1", so being LUKS is not
    // enough to count as bound.
    EXPECT_EQ(ClassifyFirstBindSignature(luks, "pre-1", "vol-1", reader), kUnrecognizedSignature);
    EXPECT_EQ(reads, 2);

    // No volume id, no reader, or a probe that found nothing: the reader is not called.
    EXPECT_EQ(ClassifyFirstBindSignature(luks, "pre-1", "", reader), kUnrecognizedSignature);
    EXPECT_EQ(ClassifyFirstBindSignature(luks, "pre-1", "vol-1", {}), kUnrecognizedSignature);
    // Only the status differs from the probe that was accepted above, which shows that the type
    // text is not trusted without a found status.
    BlockSignatureProbe ambiguousLuks = luks;
    ambiguousLuks.status = kSignatureAmbiguous;
    EXPECT_EQ(ClassifyFirstBindSignature(ambiguousLuks, "pre-1", "vol-1", reader), kUnrecognizedSignature);
    EXPECT_EQ(reads, 2);
}

// An empty candidate changes nothing, the first device is adopted, and a repeat of it is accepted.
// A different device is refused.
TEST(BlockSignatureTest, MergeFirstBindCandidates) {
    struct Case {
        const char* candidate;
        const char* mergedBefore;
        bool result;
        const char* mergedAfter;
    };
    const Case cases[] = {
        {"", "", true, ""},
        {"", "/dev/sdb", true, "/dev/sdb"},
        {"/dev/sdb", "", true, "/dev/sdb"},
        {"/dev/sdb", "/dev/sdb", true, "/dev/sdb"},
        {"/dev/sdc", "/dev/sdb", false, "/dev/sdb"},
    };
    for (const Case& c : cases) {
        std::string merged = c.mergedBefore;
        EXPECT_EQ(MergeFirstBindCandidateDevice(c.candidate, &merged), c.result)
            << c.candidate << "|" << c.mergedBefore;
        // Checked after refusals too: merging /dev/sdc into /dev/sdb returns false and must leave
        // /dev/sdb in place.
        EXPECT_EQ(merged, c.mergedAfter);
    }
}

}  // namespace
