/*
 * Drives the blocked-connection history through recording, delayed saving, clearing, removal and
 * reloading. Most tests share a fixture with an in-memory store, hand-driven queues on one clock
 * and two notification centres: local for notices inside the process and bus for messages between
 * processes. A record changes memory first and reaches the store after a delay or on flush, and a
 * message on the bus makes the service reload or clear. The last two tests use a real serial queue
 * and real files instead.
 */
#include <gtest/gtest.h>

#include <future>

#include "database/recent_blocked_service.h"
#include "foundation/notification_names.h"
#include "platform/log.h"
#include "temp_dir.h"

namespace cg {
namespace {

namespace names = notifications;

RecentBlockedEntry entry(const std::string& app, const std::string& host, double at) {
    return RecentBlockedEntry::make(InteractiveConnectionProcessSnapshot{app, "App", std::nullopt, std::nullopt, app, 501, std::nullopt},
                                    InteractiveConnectionDestination::make(host, "1.2.3.4", std::nullopt, 443, "tcp", 1, at, at),
                                    RecentBlockedScope::domain, std::nullopt, at, at, 1);
}

// Keeps the last successful save in memory; a failing save leaves stored as it was, like a file
// that could not be replaced.
class MemoryStore : public RecentBlockedStoring {
public:
    std::vector<RecentBlockedEntry> load() override { return stored; }
    bool save(const std::vector<RecentBlockedEntry>& entries) override {
        // Counts attempts, so a save that fails is included.
        ++saves;
        if (failing) return false;
        stored = entries;
        return true;
    }
    std::vector<RecentBlockedEntry> stored;
    int saves = 0;
    bool failing = false;
};

class RecentBlockedServiceTest : public ::testing::Test {
protected:
    // Tests that need existing history fill store->stored before calling this. The handlers
    // capture the fixture, so they must not run after it is gone.
    std::shared_ptr<RecentBlockedService> make() {
        RecentBlockedService::Dependencies deps;
        deps.store = store;
        deps.notificationCenter = local;
        deps.stateQueue = stateQueue;
        deps.mainQueue = mainQueue;
        deps.persistedChangesHandler = [this] { ++storeNotices; };
        deps.clearRequestHandler = [this] { ++clearRequests; };
        // Registers on bus, so a test can play the other process by posting there. The counter
        // shows whether starting to receive twice registers twice.
        deps.observeDistributed = [this](std::string_view name, NotificationCenter::Callback cb) {
            ++registrations;
            return std::make_shared<ObserverToken>(bus->addObserver(name, std::move(cb)));
        };
        return RecentBlockedService::create(std::move(deps));
    }
    // Runs the main queue first so that notices still waiting there are counted. The result is the
    // total since the test began, not the number since the last call.
    std::size_t localNotices() {
        mainQueue->runAll();
        return changeNotices;
    }

    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    // Members are initialised in declaration order, so the clock must stay above the queues that
    // take it, and local and changeNotices above token.
    std::shared_ptr<platform::ManualQueue> stateQueue = std::make_shared<platform::ManualQueue>("com.corvane.Brenvik.recent-blocked", clock);
    std::shared_ptr<platform::ManualQueue> mainQueue = std::make_shared<platform::ManualQueue>("main", clock);
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    std::shared_ptr<NotificationCenter> local = NotificationCenter::create();
    std::shared_ptr<NotificationCenter> bus = NotificationCenter::create();
    std::size_t changeNotices = 0;
    ObserverToken token = local->addObserver(names::RecentBlockedHistoryDidChangeNotification, [this](const Notification&) { ++changeNotices; });
    int storeNotices = 0, clearRequests = 0, registrations = 0;
};

TEST_F(RecentBlockedServiceTest, KeepsTwentyDistinctPairsNewestFirst) {
    auto service = make();
    // The limit is 20 pairs, so h20 pushes out h0 and h1 becomes the oldest one left.
    for (int i = 0; i < 21; ++i) EXPECT_TRUE(service->record(entry("/app", "h" + std::to_string(i), 100 + i)));
    auto entries = service->entries();
    ASSERT_EQ(entries.size(), 20u);
    EXPECT_EQ(entries.front().destination.hostname, "h20");
    EXPECT_EQ(entries.back().destination.hostname, "h1");
    // A repeat moves to the front even with an older time, and merges its count.
    EXPECT_TRUE(service->record(entry("/app", "H5", 1)));
    entries = service->entries();
    EXPECT_EQ(entries.front().id().destination, "h5");
    EXPECT_EQ(entries.front().occurrenceCount, 2);
    // The badge counts pairs, not blocks: h5 now stands for two blocks, yet the number stays at
    // 20.
    EXPECT_EQ(service->badgeCount(), 20u);
    // An entry with an empty process id is not valid and is refused.
    EXPECT_FALSE(service->record(entry("", "h", 1)));
    EXPECT_EQ(service->menuGroups().size(), 1u);
}

TEST_F(RecentBlockedServiceTest, SavesOnceASecondPerBurst) {
    auto service = make();
    service->record(entry("/a", "x", 1));
    clock->advance(std::chrono::milliseconds(400));
    service->record(entry("/a", "y", 2));
    service->record(entry("/a", "z", 3));
    // The first record sets the deadline at 1,000 ms and later ones do not move it: 400 + 599 =
    // 999 ms is still too early, and one more millisecond saves all three entries together.
    stateQueue->advance(std::chrono::milliseconds(599));
    EXPECT_EQ(store->saves, 0);
    stateQueue->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(store->saves, 1);
    EXPECT_EQ(store->stored.size(), 3u);
    EXPECT_EQ(storeNotices, 1);
    EXPECT_EQ(localNotices(), 0u);  // recording itself posts no local notice

    // A failed save stays dirty without a notice; flush writes at once.
    store->failing = true;
    service->record(entry("/a", "w", 4));
    stateQueue->advance(std::chrono::seconds(1));
    EXPECT_EQ(storeNotices, 1);
    store->failing = false;
    // The clock does not move here, so the write comes from flush itself and not from a delayed
    // retry.
    service->flush();
    EXPECT_EQ(store->stored.size(), 4u);
    EXPECT_EQ(storeNotices, 2);
}

TEST_F(RecentBlockedServiceTest, ClearingFromTheAppAndInTheFilterHost) {
    auto service = make();
    // With nothing to clear there is no change to announce locally, but the request must still go
    // out, since the other process may hold entries this one has not loaded.
    service->requestClear();
    EXPECT_EQ(localNotices(), 0u);
    EXPECT_EQ(clearRequests, 1);

    service->record(entry("/a", "x", 1));
    service->requestClear();
    EXPECT_TRUE(service->entries().empty());
    EXPECT_EQ(localNotices(), 1u);
    // Two seconds is well past the one-second save delay, so a save that was still pending would
    // show up here.
    stateQueue->advance(std::chrono::seconds(2));
    EXPECT_EQ(store->saves, 0);  // the pending save was dropped, the file is the filter host's

    // Unlike requestClear, this writes the empty history at once, even though memory is already
    // empty. That is also why the local notice count stays at 1.
    EXPECT_TRUE(service->clear());
    EXPECT_EQ(store->saves, 1);
    EXPECT_EQ(storeNotices, 1);
    EXPECT_EQ(localNotices(), 1u);
    service->record(entry("/a", "x", 1));
    service->startReceivingClearRequests();
    service->startReceivingClearRequests();
    EXPECT_EQ(registrations, 1);
    // The history holds x again, so clearing it on this message is a real change and raises the
    // local count from 1 to 2.
    bus->post(names::RecentBlockedHistoryClearRequestedNotification);
    EXPECT_TRUE(store->stored.empty());
    EXPECT_EQ(localNotices(), 2u);
}

TEST_F(RecentBlockedServiceTest, RemovalStopsRecordingUntilResumed) {
    store->stored = {entry("/a", "old", 1)};
    auto service = make();
    service->prepareForRemoval();
    EXPECT_FALSE(service->record(entry("/a", "x", 2)));
    EXPECT_TRUE(service->entries().empty());
    // Removal empties memory but leaves the stored history alone.
    EXPECT_EQ(store->stored.size(), 1u);
    service->resumeRecordingAfterRemovalRequest();
    EXPECT_TRUE(service->record(entry("/a", "y", 3)));
    service->flush();
    // The save replaces the stored list with y alone; the old entry is not brought back when
    // recording resumes.
    ASSERT_EQ(store->stored.size(), 1u);
    EXPECT_EQ(store->stored[0].destination.hostname, "y");
}

TEST_F(RecentBlockedServiceTest, LoadingCleansAndReloadsAnnounceOnlyChanges) {
    auto duplicateEarlier = entry("/a", "x", 50);
    // Of two stored entries for the same pair, the newer one wins whole: the count stays 9 and
    // does not become 10, as it would if the two were merged.
    duplicateEarlier.occurrenceCount = 9;
    auto invalid = entry("/a", "y", 60);
    invalid.process.name = "";
    store->stored = {entry("/a", "x", 10), duplicateEarlier, invalid, entry("/b", "z", 50)};
    auto service = make();
    auto entries = service->entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].occurrenceCount, 9);  // equal times keep file order
    EXPECT_EQ(entries[1].process.id, "/b");

    service->startReceivingDistributedEvents();
    service->startReceivingDistributedEvents();
    EXPECT_EQ(registrations, 1);
    EXPECT_EQ(localNotices(), 0u);
    // The store still holds what was loaded, so the reload finds no difference and stays silent.
    bus->post(names::RecentBlockedHistoryStoreDidChangeNotification);
    EXPECT_EQ(localNotices(), 0u);
    store->stored = {entry("/c", "new", 70)};
    bus->post(names::RecentBlockedHistoryStoreDidChangeNotification);
    EXPECT_EQ(localNotices(), 1u);
    EXPECT_EQ(service->badgeCount(), 1u);
}

// A flood of blocked connections while the state queue is busy: recording returns at once (the
// filter host records on its verdict path), keeps the newest pairs and counts the ones pushed out.
TEST(RecentBlockedServiceFloodTest, RecordingNeverWaitsForABusyStateQueue) {
    auto store = std::make_shared<MemoryStore>();
    auto stateQueue = std::make_shared<platform::SerialQueue>("com.corvane.Brenvik.recent-blocked");
    RecentBlockedService::Dependencies deps;
    deps.store = store;
    deps.notificationCenter = NotificationCenter::create();
    deps.stateQueue = stateQueue;
    deps.mainQueue = std::make_shared<platform::ManualQueue>("main");
    deps.persistenceDelay = 3600;  // no save during the test
    auto service = RecentBlockedService::create(std::move(deps));

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Occupies the queue's only worker until release is set, so anything the service sends there
    // has to wait behind it.
    stateQueue->async([released] { released.wait(); });
    platform::ScopedLogCapture capture;
    // Runs on its own thread so that a record that blocks shows up as a timeout instead of hanging
    // the test.
    auto recording = std::async(std::launch::async, [&] {
        bool all = true;
        // Each of the 10 hosts is recorded 100 times. The call stands before && all so that it
        // still runs after an earlier failure.
        for (int i = 0; i < 1000; ++i) all = service->record(entry("/flood", "h" + std::to_string(i % 10), 1 + i)) && all;
        for (int i = 0; i < 15; ++i) all = service->record(entry("/flood", "n" + std::to_string(i), 2000 + i)) && all;
        return all;
    });
    const bool returned = recording.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Must come before the assertion: the future's destructor waits for the recording thread, so
    // leaving early with the queue still held could hang.
    release.set_value();
    ASSERT_TRUE(returned) << "record() waited for the state queue";
    EXPECT_TRUE(recording.get());

    // The newest 20 pairs, repeats merged with every block they had; the 5 oldest were pushed out.
    auto entries = service->entries();
    ASSERT_EQ(entries.size(), 20u);
    // The flood makes 10 + 15 = 25 pairs. The 15 n hosts are newest, which leaves room for h5 to
    // h9 and drops h0 to h4.
    EXPECT_EQ(entries.front().destination.hostname, "n14");
    EXPECT_EQ(entries.back().destination.hostname, "h5");
    EXPECT_EQ(entries.back().occurrenceCount, 100);
    EXPECT_EQ(service->droppedEntryCount(), 5u);
    service->flush();
    EXPECT_EQ(store->stored, entries);
    EXPECT_TRUE(capture.contains("came too fast to be kept in the history"));
}

TEST(RecentBlockedFileStoreTest, WritesACompactArrayAndReadsAllOrNothing) {
    testing::TempDir dir;
    RecentBlockedFileStore store(dir / "folder" / "recent_blocked.json");
    EXPECT_TRUE(store.load().empty());
    // The folder does not exist yet, so save has to create it.
    EXPECT_TRUE(store.save({}));
    EXPECT_EQ(testing::readFile(store.fileURL()), "[]");
    auto e = entry("/a", "x", 1);
    EXPECT_TRUE(store.save({e}));
    EXPECT_EQ(store.load(), std::vector<RecentBlockedEntry>{e});
    auto text = testing::readFile(store.fileURL());
    EXPECT_EQ(text.find('\n'), std::string::npos);

    // The first element is good, but the second cannot be decoded, so nothing is loaded.
    testing::writeFile(store.fileURL(), "[" + e.toJSON().dump() + ",{\"scope\":\"nope\"}]");
    EXPECT_TRUE(store.load().empty());
    testing::writeFile(store.fileURL(), "not json");
    EXPECT_TRUE(store.load().empty());

    RecentBlockedFileStore blocked(dir / "file-as-folder" / "x" / "recent_blocked.json");
    // A regular file now sits where a parent folder is needed, so the save must fail, return false
    // and log the reason.
    testing::writeFile(dir / "file-as-folder" / "x", "a file where the folder should be");
    platform::ScopedLogCapture capture;
    EXPECT_FALSE(blocked.save({e}));
    EXPECT_TRUE(capture.contains("Recent blocked: failed to persist shared history: "));
}

}  // namespace
}  // namespace cg
