/*
 * Checks a capped, newest-first buffer by inserting into a full list of 20 and looking at its
 * size, front and back: a new key drops the oldest entry, a known key moves to the front.
 */
#include "foundation/bounded_recent_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace {
struct Entry {
    std::string key;
    int count = 1;
    bool operator==(const Entry&) const = default;
};

cg::BoundedRecentBuffer<Entry> fullBuffer() {
    cg::BoundedRecentBuffer<Entry> buffer{20, {}};
    // Pushes e19 first and e0 last, so e0 is at the front and e19 is the oldest.
    for (int i = 19; i >= 0; --i) buffer.pushFront(Entry{"e" + std::to_string(i)});
    return buffer;
}

auto sameKey(const std::string& key) {
    return [key](const Entry& e) { return e.key == key; };
}
}  // namespace

TEST(BoundedRecentBuffer, ANewEntryGoesFirstAndTheOldestDrops) {
    auto buffer = fullBuffer();
    buffer.insert(Entry{"new"}, sameKey("new"));
    ASSERT_EQ(buffer.elements.size(), 20u);
    EXPECT_EQ(buffer.elements.front().key, "new");
    EXPECT_EQ(buffer.elements.back().key, "e18");
}

TEST(BoundedRecentBuffer, AnEntryAlreadyPresentMovesToTheFrontAndCanBeMerged) {
    auto buffer = fullBuffer();
    // The merged entry replaces the old e7 (1 + 1 = 2), so nothing has to drop and e19 stays last.
    buffer.insert(Entry{"e7", 1}, sameKey("e7"), [](const Entry& old, Entry& fresh) { fresh.count += old.count; });
    ASSERT_EQ(buffer.elements.size(), 20u);
    EXPECT_EQ(buffer.elements.front(), (Entry{"e7", 2}));
    EXPECT_EQ(buffer.elements.back().key, "e19");
    EXPECT_EQ(std::count_if(buffer.elements.begin(), buffer.elements.end(), sameKey("e7")), 1);
}

TEST(BoundedRecentBuffer, ZeroCapacityKeepsNothing) {
    cg::BoundedRecentBuffer<Entry> buffer{0, {}};
    buffer.insert(Entry{"a"}, sameKey("a"));
    EXPECT_TRUE(buffer.elements.empty());
}
