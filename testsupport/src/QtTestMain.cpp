// Test entry point for tests that need Qt's event loop, signals or sockets.
#include "cdrc/testsupport/TestRunStatus.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return cdrc::testsupport::TestRunStatus(RUN_ALL_TESTS());
}
