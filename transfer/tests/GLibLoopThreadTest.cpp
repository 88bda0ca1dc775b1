// The loop thread's end: whoever stops it, its thread has ended by the time
// its owner is done with it.

#include "GLibLoopThread.h"
#include "ThreadsToJoin.h"
#include "TransferTestHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace cdrc::transfer {
namespace {

using namespace std::chrono_literals;

TEST(GLibLoopThreadTest, OwnersStopJoinsALoopStoppedFromItsOwnThread) {
    std::atomic<bool> stoppedOnLoop{false};
    std::atomic<bool> ownerStopping{false};
    std::atomic<bool> workEnded{false};
    GLibLoopThread loop;
    loop.Post([&] {
        loop.Stop();  // as a handler does: only lets the loop end
        stoppedOnLoop = true;
        while (!ownerStopping) std::this_thread::yield();
        // Still running well after the owner has begun to stop the loop.
        std::this_thread::sleep_for(200ms);
        workEnded = true;
    });
    ASSERT_TRUE(testing::Eventually([&] { return stoppedOnLoop.load(); }));
    ownerStopping = true;
    loop.Stop();
    EXPECT_TRUE(workEnded);
    loop.Post([] { ADD_FAILURE() << "work posted after Stop ran"; });
}

TEST(GLibLoopThreadTest, LoopReleasedByItsOwnWorkIsJoinedWithTheKeptThreads) {
    std::atomic<bool> released{false};
    std::atomic<bool> workEnded{false};
    auto loop = std::make_unique<GLibLoopThread>();
    GLibLoopThread& running = *loop;
    running.Post([&] {
        loop.reset();  // the owner goes away on the loop thread itself
        released = true;
        std::this_thread::sleep_for(200ms);
        workEnded = true;
    });
    ASSERT_TRUE(testing::Eventually([&] { return released.load(); }));
    ThreadsToJoin::JoinAll();
    EXPECT_TRUE(workEnded);
}

}  // namespace
}  // namespace cdrc::transfer
