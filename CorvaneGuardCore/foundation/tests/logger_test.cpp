/*
 * Captures log records in memory to check the prefix, subsystem and category that the logger types
 * attach, and that debug output follows a setting in the standard defaults store.
 */
#include "foundation/logger.h"

#include <gtest/gtest.h>

#include "platform/defaults.h"
#include "platform/log.h"
#include "temp_dir.h"

using namespace cg;

TEST(Logger, EntriesCarryTheirPrefixAndLogObject) {
    platform::ScopedLogCapture capture;
    Logger::info("[Startup][MainApp] ready");
    // A message may also be passed as a callable that builds the string.
    NELogger::error([] { return std::string("[Runtime][Database] failed"); });
    auto records = capture.sink().records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "ℹ️ [Startup][MainApp] ready");
    EXPECT_EQ(records[0].subsystem, "com.corvane.CorvaneGuard");
    EXPECT_EQ(records[0].category, "app");
    EXPECT_EQ(records[1].message, "❌ [Runtime][Database] failed");
    EXPECT_EQ(records[1].subsystem, "com.corvane.CorvaneGuard.NetworkExtension");
    EXPECT_EQ(records[1].category, "network-extension");
}

TEST(Logger, DebugIsSilentAndUnevaluatedUntilVerboseIsSwitchedOn) {
    cg::testing::TempDir dir;
    auto store = std::make_shared<platform::DefaultsStore>(dir / "defaults.json");
    platform::DefaultsStore::setStandard(store);
    platform::ScopedLogCapture capture;
    bool evaluated = false;
    // The flag shows whether the message was built at all, not just whether it was logged.
    IPGeoLogger::debug([&] {
        evaluated = true;
        return std::string("x");
    });
    EXPECT_FALSE(evaluated);
    store->set("verboseRuntimeLogging", true);
    IPGeoLogger::debug("region lookup");
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"🐞 region lookup"});
    // The store is process-wide and its file lies in dir, which is removed when this test ends.
    platform::DefaultsStore::setStandard(nullptr);
}
