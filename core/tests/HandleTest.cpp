/*
 * Checks that the operation behind a handle runs once, however its copies are started, moved,
 * assigned over or dropped. Copies share one state, and either an explicit start or the first drop
 * of a copy triggers it. The tests count runs of the start function, first on one thread and then
 * with copies racing on several.
 */
#include "cdrc/Handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

using cdrc::Handle;

namespace {

// A handle whose start function counts its runs.
Handle Counting(std::atomic<int>& runs, uint32_t id = 7) {
    // The counter is captured by reference, so it must outlive every copy of the handle, including
    // the start that a drop may cause.
    return Handle(id, [&runs] { runs.fetch_add(1); });
}

TEST(HandleTest, StartsAtMostOnceWhicheverCopyStartsOrGoesFirst) {
    std::atomic<int> runs{0};
    {
        Handle a = Counting(runs);
        EXPECT_EQ(a.Id(), 7u);
        EXPECT_EQ(runs.load(), 0) << "making a handle starts nothing";
        a.Start();
        a.Start();
        Handle b = a;
        b.Start();
        EXPECT_EQ(runs.load(), 1);
    }
    EXPECT_EQ(runs.load(), 1) << "destroying started copies starts nothing more";

    runs = 0;
    {
        Handle a = Counting(runs);
        { Handle b = a; }
        EXPECT_EQ(runs.load(), 1) << "the first copy dropped starts the operation";
        // The dropped copy has already used up the shared start, so this call changes nothing.
        a.Start();
    }
    EXPECT_EQ(runs.load(), 1);
}

TEST(HandleTest, UnstartedHandleStartsWhenDroppedButNotWhenMovedFrom) {
    std::atomic<int> runs{0};
    {
        Handle a = Counting(runs);
        Handle b = std::move(a);
        EXPECT_EQ(a.Id(), 0u);
        EXPECT_EQ(b.Id(), 7u);
        { Handle dropped_moved_from = std::move(a); }
        EXPECT_EQ(runs.load(), 0) << "a moved-from handle is empty";
    }
    EXPECT_EQ(runs.load(), 1) << "the handle holding the state starts it as it goes";

    // A state given up by assignment counts as dropped.
    std::atomic<int> first{0}, second{0};
    {
        Handle h = Counting(first, 1);
        // The new state replaces the old one in h, and giving up the old one starts operation 1
        // while operation 2 still waits.
        h = Counting(second, 2);
        EXPECT_EQ(first.load(), 1);
        EXPECT_EQ(second.load(), 0);
        EXPECT_EQ(h.Id(), 2u);
        Handle other = h;
        h = other;  // the same state: nothing is given up
        EXPECT_EQ(second.load(), 0);
    }
    EXPECT_EQ(second.load(), 1);
}

TEST(HandleTest, EmptyHandleIsInert) {
    Handle empty;
    EXPECT_EQ(empty.Id(), 0u);
    EXPECT_EQ(empty.state, nullptr);
    empty.Start();
    Handle copy = empty;
    copy.Start();

    // A state without a start function is started without effect.
    Handle no_function(3, {});
    no_function.Start();
    EXPECT_TRUE(no_function.state->started.load());
}

TEST(HandleTest, CopiesStartedAndDroppedOnManyThreadsRunTheStartOnce) {
    constexpr int kRounds = 200;
    constexpr int kThreads = 4;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> runs{0};
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        {
            // This copy is dropped at the end of the block while the threads run, so the main
            // thread takes part in the race too.
            Handle original = Counting(runs, static_cast<uint32_t>(round));
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([copy = original, &ready, t]() mutable {
                    // Each thread waits until all four have arrived, which makes starts and drops
                    // overlap as closely as possible.
                    ready.fetch_add(1);
                    while (ready.load() < kThreads) std::this_thread::yield();
                    if (t % 2 == 0) copy.Start();
                    // odd threads drop their copy unstarted
                });
            }
        }
        for (auto& t : threads) t.join();
        ASSERT_EQ(runs.load(), 1) << "round " << round;
    }
}

}  // namespace
