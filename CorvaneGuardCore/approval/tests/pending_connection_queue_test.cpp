/*
 * Checks a bounded queue that files elements under an alert id and drops whole groups when they
 * time out. Three limits apply, to the groups, to all elements and to the elements of one group,
 * and a refusal names the limit that was met first. Times are passed in as plain numbers, so no
 * test waits on a clock.
 */
#include "approval/pending_connection_queue.h"

#include <gtest/gtest.h>

using namespace cg;
using Queue = InteractiveConnectionPendingQueue<int>;
using Reason = Queue::RejectionReason;

TEST(PendingConnectionQueue, LimitsAreRaisedToTheirMinimum) {
    // The three limits are raised to 1 and the timeout of -5 to 0. One element therefore fills the
    // queue, and each refusal names the group's own limit before the total.
    Queue q(0, 0, 0, -5);
    EXPECT_EQ(q.enqueue(1, "A", 10), Queue::EnqueueResult::acceptedWith(true));
    EXPECT_EQ(q.enqueue(2, "A", 10), Queue::EnqueueResult::rejected(Reason::groupElementLimit));
    EXPECT_EQ(q.enqueue(3, "B", 10), Queue::EnqueueResult::rejected(Reason::groupLimit));
    EXPECT_EQ(q.removeExpired(10).size(), 1u);  // timeout 0: created at 10 expires at 10
    // NaN is treated as a timeout of 0. Comparisons with NaN are false, so a deadline computed
    // from it would never count as reached.
    Queue nanTimeout(1, 1, 1, NAN);
    nanTimeout.enqueue(1, "A", 10);
    EXPECT_EQ(nanTimeout.removeExpired(10).size(), 1u);
}

// An existing group is checked against its own limit and a new one against the group limit; the
// total comes after either.
TEST(PendingConnectionQueue, RejectionOrder) {
    struct Case {
        const char* name;
        std::int64_t groups, elements, perGroup;
        std::vector<std::string> fill;
        std::string next;
        Queue::EnqueueResult expected;
    } cases[] = {
        {"second element of a group", 1, 10, 10, {"A"}, "A", Queue::EnqueueResult::acceptedWith(false)},
        {"new group past the group limit", 1, 10, 10, {"A"}, "B", Queue::EnqueueResult::rejected(Reason::groupLimit)},
        {"full group before full queue", 10, 2, 2, {"A", "A"}, "A", Queue::EnqueueResult::rejected(Reason::groupElementLimit)},
        {"full queue, new group", 10, 2, 5, {"A", "A"}, "B", Queue::EnqueueResult::rejected(Reason::totalElementLimit)},
        {"full queue, existing group", 10, 2, 5, {"A", "B"}, "A", Queue::EnqueueResult::rejected(Reason::totalElementLimit)},
        {"both limits: group limit first", 2, 2, 5, {"A", "B"}, "C", Queue::EnqueueResult::rejected(Reason::groupLimit)},
    };
    for (const auto& c : cases) {
        Queue q(c.groups, c.elements, c.perGroup, 30);
        // The fill has to succeed, or the last result would not show which limit came first.
        for (const auto& id : c.fill) ASSERT_TRUE(q.enqueue(0, id, 1).accepted) << c.name;
        EXPECT_EQ(q.enqueue(9, c.next, 1), c.expected) << c.name;
    }
}

TEST(PendingConnectionQueue, ExpiryCountsFromTheGroupsFirstElement) {
    // Group A starts at 100 and expires at 130, taking along the elements added at 110 and 125. B
    // and C start at 105 and expire exactly at 135.
    Queue q(10, 10, 10, 30);
    q.enqueue(1, "A", 100);
    q.enqueue(2, "A", 110);
    q.enqueue(3, "A", 125);
    q.enqueue(4, "C", 105);
    q.enqueue(5, "B", 105);
    EXPECT_TRUE(q.removeExpired(129.9).empty());
    auto removed = q.removeExpired(135);
    ASSERT_EQ(removed.size(), 3u);
    EXPECT_EQ(removed[0], (Queue::RemovedGroup{"A", {1, 2, 3}}));
    // Groups come out by their start time. B and C tie, so the id decides, although C was queued
    // first.
    EXPECT_EQ(removed[1].alertID, "B");
    EXPECT_EQ(removed[2].alertID, "C");
    EXPECT_EQ(q.snapshot(), (Queue::Snapshot{0, 0}));
}

TEST(PendingConnectionQueue, RemoveAndRemoveAll) {
    Queue q(10, 10, 10, 30);
    for (int i = 0; i < 3; ++i) q.enqueue(i, "A", 1);
    q.enqueue(7, "B", 0);
    EXPECT_EQ(q.elements("A"), (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(q.elements("Z").empty());
    EXPECT_FALSE(q.remove("Z"));
    // The snapshot holds the groups and then the elements: two groups with 3 + 1 = 4 elements.
    EXPECT_EQ(q.snapshot(), (Queue::Snapshot{2, 4}));
    EXPECT_EQ(q.remove("A")->elements.size(), 3u);
    EXPECT_EQ(q.snapshot(), (Queue::Snapshot{1, 1}));
    auto all = q.removeAll();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(q.removeAll().empty());
    EXPECT_EQ(q.snapshot(), (Queue::Snapshot{0, 0}));
}
