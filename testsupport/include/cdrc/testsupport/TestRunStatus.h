#pragma once

#include <gtest/gtest.h>

namespace cdrc::testsupport {

// The status a test program ends with, for CTest: the run's own (0 when every
// case passed, else 1), but CDRC_TEST_SKIPPED_STATUS, which CTest's
// SKIP_RETURN_CODE of the program's entries shows as skipped, when cases were
// skipped and none failed. A run that failed shows as failed whatever it
// skipped, and a leak found at exit ends the process with the leak check's
// status in any case.
inline int TestRunStatus(int runStatus) {
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    if (runStatus == 0 && run.failed_test_count() == 0 && run.skipped_test_count() > 0) {
        return CDRC_TEST_SKIPPED_STATUS;
    }
    return runStatus;
}

}  // namespace cdrc::testsupport
