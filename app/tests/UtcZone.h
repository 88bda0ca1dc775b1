#pragma once

// Bridge time texts are local time; a test program that includes this header
// runs in UTC, so that its expected texts are UTC moments.

#include <QtGlobal>

#include <gtest/gtest.h>

#include <ctime>

class UtcZone : public ::testing::Environment {
public:
    void SetUp() override {
        qputenv("TZ", "UTC");
        tzset();
    }
};

inline const auto* const kUtcZone = ::testing::AddGlobalTestEnvironment(new UtcZone);
