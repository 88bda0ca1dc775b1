// Test entry point for tests that need no Qt event loop.
#include "cdrc/testsupport/TestRunStatus.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return cdrc::testsupport::TestRunStatus(RUN_ALL_TESTS());
}
