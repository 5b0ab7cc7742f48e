/*
 * Checks that Protected runs a callback on its value under a lock, and that UnfairLock::around
 * gives the lock back when its callback throws.
 */
#include "foundation/protected.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(Protected, WriteIsAtomicAcrossThreads) {
    cg::Protected<int> counter(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            // An increment reads, adds and stores. Without the lock held across the callback, two
            // threads could store the same number and end below 2 * 1000.
            for (int i = 0; i < 1000; ++i) counter.write([](int& v) { ++v; });
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter.get(), 2000);
}

TEST(Protected, ReadWorksOnACopyAndAroundReleasesOnThrow) {
    cg::Protected<std::vector<int>> cell(std::vector<int>{1, 2, 3});
    auto sum = cell.read([](const std::vector<int>& v) { return v[0] + v[1] + v[2]; });
    EXPECT_EQ(sum, 6);
    cg::UnfairLock lock;
    EXPECT_THROW(lock.around([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
    // Released: locking again does not deadlock.
    EXPECT_EQ(lock.around([] { return 7; }), 7);
}
