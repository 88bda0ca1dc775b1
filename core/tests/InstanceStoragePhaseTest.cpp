/*
 * Checks the rules that decide what may be done to an instance volume in each storage phase: which
 * formatting is allowed, which phase may be recorded next and whether a recorded size fits. The
 * functions are fed plain values, so no disk or database is involved. The policy table and the
 * transition matrix belong together: the phases that persist a next phase, 1, 2 and 4, are the
 * ones with a way out.
 */
#include "storage/InstanceStoragePhase.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

using namespace cdrc::storage;

namespace {

// Lets the tests loop over plain integers, including values such as -1 that must be refused.
InstanceStoragePhase P(int value) { return static_cast<InstanceStoragePhase>(value); }

TEST(InstanceStoragePhaseTest, PolicyOfEveryPhase) {
    struct Case {
        int phase;
        InstanceVolumePhasePolicy policy;  // mount, luks format, inner fs format, unbound, persist
    };
    // No phase allows both kinds of formatting, and values outside the working phases get a policy
    // with everything off.
    const Case cases[] = {
        {0, {false, false, false, false, false}}, {1, {true, true, false, false, true}},
        {2, {true, false, true, false, true}},    {3, {true, false, false, false, false}},
        {4, {true, false, false, true, true}},    {5, {false, false, false, false, false}},
        {7, {false, false, false, false, false}}, {-1, {false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        const InstanceVolumePhasePolicy p = GetInstanceVolumePhasePolicy(P(c.phase));
        EXPECT_EQ(p.allow_mount, c.policy.allow_mount) << c.phase;
        EXPECT_EQ(p.allow_luks_format, c.policy.allow_luks_format) << c.phase;
        EXPECT_EQ(p.allow_inner_fs_format, c.policy.allow_inner_fs_format) << c.phase;
        EXPECT_EQ(p.unbound_volume, c.policy.unbound_volume) << c.phase;
        EXPECT_EQ(p.persist_next_phase, c.policy.persist_next_phase) << c.phase;
    }
}

TEST(InstanceStoragePhaseTest, TransitionMatrix) {
    // The ways forward are 1 to 2 to 3, and 4 straight to 3. Skipping (1 to 3), going back and
    // staying put are refused, and with a false last argument these three are refused too.
    const std::set<std::pair<int, int>> allowed = {{1, 2}, {2, 3}, {4, 3}};
    for (int from = -1; from <= 7; ++from) {
        for (int to = -1; to <= 7; ++to) {
            const bool expected = allowed.count({from, to}) == 1;
            EXPECT_EQ(CanPersistInstanceStoragePhaseTransition(P(from), P(to), true), expected) << from << "->" << to;
            EXPECT_FALSE(CanPersistInstanceStoragePhaseTransition(P(from), P(to), false)) << from << "->" << to;
        }
    }
}

TEST(InstanceStoragePhaseTest, InnerFilesystemFormatAndRecordedSize) {
    const auto phase1 = GetInstanceVolumePhasePolicy(InstanceStoragePhase::kLuksFormatPending);
    const auto phase2 = GetInstanceVolumePhasePolicy(InstanceStoragePhase::kInnerFsPending);
    // The policy and the first argument must both agree: 22 fails in phase 1, and 2 or 0 fails in
    // phase 2.
    EXPECT_FALSE(ShouldFormatInnerFilesystem(22, phase1));
    EXPECT_TRUE(ShouldFormatInnerFilesystem(22, phase2));
    EXPECT_FALSE(ShouldFormatInnerFilesystem(2, phase2));
    EXPECT_FALSE(ShouldFormatInnerFilesystem(0, phase2));

    struct Case {
        int64_t recorded, actual;
        bool ok;
    };
    // A recorded size of 0 or less counts as not recorded and accepts what is found. A positive
    // one must match exactly: against 5, both 4 and 6 fail.
    const Case sizes[] = {{0, 5, true}, {-3, 5, true}, {5, 5, true}, {4, 5, false}, {6, 5, false}, {0, 0, true}};
    for (const Case& c : sizes) {
        EXPECT_EQ(IsRecordedSizeAcceptable(c.recorded, c.actual), c.ok) << c.recorded << " " << c.actual;
    }
}

}  // namespace
