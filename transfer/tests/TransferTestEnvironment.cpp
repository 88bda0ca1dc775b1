// Every transfer test program ends with no thread of the library still
// running: threads whose owner went away on the thread itself are joined
// before the program returns from its tests, ahead of the libraries'
// clean-up at exit.

#include "ThreadsToJoin.h"

#include <gtest/gtest.h>

namespace cdrc::transfer {
namespace {

class KeptThreadsJoined : public ::testing::Environment {
public:
    void TearDown() override { ThreadsToJoin::JoinAll(); }
};

[[maybe_unused]] ::testing::Environment* const kKeptThreadsJoined =
    ::testing::AddGlobalTestEnvironment(new KeptThreadsJoined);

}  // namespace
}  // namespace cdrc::transfer
