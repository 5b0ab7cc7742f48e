/*
 * Builds a queue from each entry of queues::all and compares its label and kind with the entry.
 */
#include "foundation/framework_values.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace cg::framework_values;

TEST(FrameworkValues, EachServiceQueueIsMadeWithItsLabelAndKind) {
    std::set<std::string_view> labels;
    for (const auto& spec : queues::all) {
        auto queue = makeQueue(spec);
        EXPECT_EQ(queue->label(), spec.label);
        bool concurrent = dynamic_cast<cg::platform::ConcurrentQueue*>(queue.get()) != nullptr;
        EXPECT_EQ(concurrent, spec.kind == QueueKind::concurrent) << spec.label;
        labels.insert(spec.label);
    }
    // The set drops duplicates, so equal sizes mean that no two queues share a label.
    EXPECT_EQ(labels.size(), std::size(queues::all));
}
