/*
 * Checks that a ScopedLogCapture records the fields of entries written while it lives, and that a
 * later capture starts without the earlier ones.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

using namespace cg::platform;

TEST(Log, CaptureSinkSeesEntriesOnlyWhileInstalled) {
    {
        ScopedLogCapture capture;
        logWrite("sub", "cat", LogLevel::Error, "first");
        auto records = capture.sink().records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].subsystem, "sub");
        EXPECT_EQ(records[0].category, "cat");
        EXPECT_EQ(records[0].level, LogLevel::Error);
        // contains matches part of a message: "irs" lies inside "first".
        EXPECT_TRUE(capture.contains("irs"));
    }
    ScopedLogCapture later;
    logWrite("sub", "cat", LogLevel::Info, "second");
    EXPECT_EQ(later.messages(), std::vector<std::string>{"second"});
}
