// The launch steps the shell provides to the app delegate.

#include <gtest/gtest.h>

#include "activity_world.h"
#include "app/composition.h"

namespace brenvik::app {
namespace {

// The runtime line counted 0 processes and 0 connections: the shell never gave it the table.
TEST(LaunchSteps, RuntimeCountsAreTheLiveTablesProcessesAndConnections) {
    testing::ActivityWorld world;
    AppState state;
    services::LaunchSteps steps;
    connectLaunchSteps(steps, state);
    ASSERT_TRUE(steps.runtimeCounts);

    std::uint64_t processes = 0, flows = 0;
    for (const auto& [id, process] : world.model->processesCache()) {
        ++processes;
        flows += process->flows().size() + (process->ips() ? process->ips()->size() : 0);
    }
    ASSERT_GT(processes, 0u);
    const auto counts = steps.runtimeCounts();
    EXPECT_EQ(counts.processes, processes);
    EXPECT_EQ(counts.flows, flows);
    EXPECT_GT(counts.flows, counts.processes);

    world.model.reset();
    const auto none = steps.runtimeCounts();
    EXPECT_EQ(none.processes, 0u);
    EXPECT_EQ(none.flows, 0u);
}

}  // namespace
}  // namespace brenvik::app
