/*
 * Checks traffic history per second at two levels: a ring with one slot per second over a fixed
 * span, and a store that tracks apps and their destinations and answers queries about them.
 * Batches enter through apply() under one second, and queries then name a scope, an end second and
 * a length. The tests build up state step by step, so each expected count depends on the calls
 * before it.
 */
#include "traffic/live_store.h"

#include <gtest/gtest.h>

using namespace cg;
using Kind = TrafficSubject::Kind;

TEST(TrafficSecondRing, AdvancingClearsAndOldSecondsAreDropped) {
    TrafficSecondRing ring(4);
    // Seconds 10 and 14 share a slot, as both leave 2 when divided by 4. Writing 14 has to wipe
    // what 10 left, and the later write for 10 is refused because the ring now covers 11 to 14.
    ring.add({5, 0}, 10);
    ring.add({1, 0}, 14);
    EXPECT_EQ(ring.counter(10), TrafficCounter{});
    ring.add({9, 0}, 10);
    EXPECT_EQ(ring.counter(10), TrafficCounter{});
    EXPECT_EQ(ring.lastActiveSecond(), 14);

    TrafficSecondRing wide(320);
    // With 320 slots and 1000 as the newest second, the oldest second held is 1000 - 319 = 681, so
    // 680 is dropped and 681 still counts.
    wide.add({1, 0}, 1000);
    wide.add({7, 0}, 680);
    EXPECT_EQ(wide.counter(680), TrafficCounter{});
    wide.add({7, 0}, 681);
    EXPECT_EQ(wide.counter(681).bytesOut, 7u);
    EXPECT_EQ(wide.newestSecond(), 1000);
    EXPECT_EQ(wide.lastActiveSecond(), 1000);

    TrafficSecondRing jump(4);
    jump.add({1, 1}, 1);
    jump.add({1, 1}, 2);
    jump.add({0, 0}, 100);
    EXPECT_EQ(jump.sum(0, 100), TrafficCounter{});
}

TEST(TrafficSecondRing, SlotsSaturateAndNegativeSecondsWrap) {
    TrafficSecondRing ring(320);
    // Two adds make 6,000,000,000, more than 32 bits hold, so the slot stays at its maximum
    // instead of wrapping to a small number.
    ring.add({3000000000ULL, 0}, 5);
    ring.add({3000000000ULL, 0}, 5);
    EXPECT_EQ(ring.counter(5).bytesOut, 4294967295u);
    for (long long capacity : {4LL, 5LL}) {
        TrafficSecondRing r(capacity);
        // In C++ -1 % 4 is -1, which is no valid index; second -1 has to land in the last slot,
        // for capacities that are powers of two and others.
        r.add({1, 0}, -1);
        r.add({0, 0}, capacity - 1);  // the same slot's second one lap later
        EXPECT_EQ(r.counter(-1), TrafficCounter{}) << capacity;
    }
    auto w = ring.window(6, 3);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[1].bytesOut, 4294967295u);
    EXPECT_TRUE(ring.window(6, 0).empty());
}

TEST(LiveTrafficStore, ApplyQueriesAndBreakdowns) {
    LiveTrafficStore store;
    store.apply({100, {{{Kind::domain, "A", "a.com"}, {10, 0}}}});
    // The destination brings an entry for its app along, hence 2, but the app's own history stays
    // empty until a batch names the app itself.
    EXPECT_EQ(store.trackedSubjectCount(), 2u);
    EXPECT_EQ(store.lastActiveSecond(TrafficScope::app("A")), std::nullopt);
    store.apply({101,
                 {{TrafficSubject::total(), {60, 6}},
                  {TrafficSubject::app("A"), {20, 0}},
                  {TrafficSubject::app("B"), {20, 0}},
                  {{Kind::ip, "A", "1.1.1.1"}, {0, 5}},
                  {{Kind::ip, "C", "2.2.2.2"}, {0, 0}}}});
    EXPECT_EQ(store.newestSecond(), 101);
    EXPECT_EQ(store.trackedSubjectCount(), 4u);
    // A length of zero still sums the end second itself, whereas counters() with length zero
    // returns nothing.
    EXPECT_EQ(store.sum(TrafficScope::total(), 101, 0), (TrafficCounter{60, 6}));
    EXPECT_EQ(store.sum(TrafficScope::ipAddresses("A"), 101, 10), (TrafficCounter{0, 5}));
    EXPECT_EQ(store.sum(TrafficScope::apps({"A", "B", "Z"}), 101, 10), (TrafficCounter{40, 0}));
    EXPECT_EQ(store.counters(TrafficScope::app("nobody"), 101, 3), std::vector<TrafficCounter>(3));
    EXPECT_TRUE(store.counters(TrafficScope::total(), 101, 0).empty());
    auto series = store.counters(TrafficScope::destination("A", "a.com"), 101, 2);
    EXPECT_EQ(series[0].bytesOut, 10u);

    auto apps = store.breakdown(TrafficScope::total(), 101, 10, 5);
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0].subject.processKey, "A");  // equal totals: ascending key
    EXPECT_EQ(apps[1].subject.processKey, "B");
    auto dests = store.breakdown(TrafficScope::app("A"), 101, 10, 5);
    ASSERT_EQ(dests.size(), 2u);
    EXPECT_EQ(dests[0].subject, (TrafficSubject{Kind::domain, "A", "a.com"}));
    EXPECT_TRUE(store.breakdown(TrafficScope::destination("A", "a.com"), 101, 10, 5).empty());
    EXPECT_TRUE(store.breakdown(TrafficScope::total(), 101, 10, 0).empty());
}

TEST(LiveTrafficStore, PruneRemoveAndReset) {
    LiveTrafficStore store(10);
    store.apply({100, {{TrafficSubject::total(), {1, 0}}, {TrafficSubject::app("A"), {1, 0}}, {{Kind::domain, "A", "old"}, {1, 0}}}});
    store.apply({108, {{{Kind::domain, "A", "new"}, {1, 0}}, {TrafficSubject::app("B"), {1, 0}}}});
    store.prune(112);  // cutoff 103
    EXPECT_EQ(store.trackedSubjectCount(), 3u);  // A kept for its active destination, "old" dropped, B
    store.remove({}, {TrafficSubject::app("A")});
    EXPECT_EQ(store.trackedSubjectCount(), 3u);
    // "new" was recorded as a domain and goes although an ip subject names it, so the kind does
    // not decide the match. App A stays as the one entry left, even without destinations.
    store.remove({"B"}, {{Kind::ip, "A", "new"}});
    EXPECT_EQ(store.trackedSubjectCount(), 1u);
    store.prune(200);
    EXPECT_EQ(store.trackedSubjectCount(), 0u);
    // Pruning the last subject does not make the store empty; reset() does, and a later batch of
    // zeros moves the newest second without changing that.
    EXPECT_FALSE(store.isEmpty());
    store.reset();
    EXPECT_TRUE(store.isEmpty());
    EXPECT_EQ(store.newestSecond(), std::nullopt);
    store.apply({5, {{TrafficSubject::app("A"), {0, 0}}}});
    EXPECT_TRUE(store.isEmpty());
    EXPECT_EQ(store.newestSecond(), 5);
}

// Seconds from the wire at the ends of the 64-bit range overflowed the rings' arithmetic (one
// also wiped the window); the store drops a batch no clock could have stamped.
TEST(LiveTrafficStore, BatchesFromBeyondAnyClockAreDropped) {
    LiveTrafficStore store(60);
    const std::int64_t now = 1'700'000'000;
    store.apply({now, {{TrafficSubject::total(), {100, 5}}}});
    for (std::int64_t second : {INT64_MAX, INT64_MIN, INT64_MAX - 59, INT64_MIN + 59, LiveTrafficStore::maxSecondDistance + 1}) {
        SCOPED_TRACE(second);
        store.apply({second, {{TrafficSubject::total(), {1, 1}}, {TrafficSubject::app("A"), {1, 1}}}});
        EXPECT_EQ(store.newestSecond(), now);
        EXPECT_EQ(store.sum(TrafficScope::total(), now, 60), (TrafficCounter{100, 5}));
        EXPECT_EQ(store.lastActiveSecond(TrafficScope::app("A")), std::nullopt);
    }
    // A clock far off, but a clock, still counts.
    store.apply({now + 86400, {{TrafficSubject::total(), {7, 0}}}});
    EXPECT_EQ(store.newestSecond(), now + 86400);
}
