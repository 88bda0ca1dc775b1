// Test cases whose outcomes are known, for the test that CTest's verdict on a
// test program's run follows the run's status (skip_verdict_test.py): one
// passes, one skips, one fails, and one loses memory, which the leak check at
// exit reports after every case passed.

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Planted, Passes) { EXPECT_EQ(1 + 1, 2); }

TEST(Planted, Skips) { GTEST_SKIP() << "skipped on purpose"; }

TEST(Planted, Fails) { ADD_FAILURE() << "failed on purpose"; }

// The only copy of the pointer is dropped before the case ends.
void* volatile lastBlock = nullptr;

[[gnu::noinline]] void LoseBlock() {
    char* block = new char[4949];
    std::memset(block, 0x5e, 4949);
    lastBlock = block;
    lastBlock = nullptr;
}

TEST(Planted, Leaks) { LoseBlock(); }

}  // namespace
