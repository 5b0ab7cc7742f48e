#pragma once
// The last 20 distinct app-and-destination pairs the firewall blocked, newest first, in memory
// and in the shared file recent_blocked.json. The filter host records and writes the file (at
// most once a second while blocks keep coming); the app reloads it whenever the filter host
// announces a save, and asks the filter host to empty it.
//
// Recording runs on the filter host's verdict path, so it never waits for the state queue: an
// entry is merged into a short list of its own (at most as many distinct pairs as the history
// keeps) and folded into the history by the save. Under a flood the pairs pushed out of that list
// before they reach the history are counted, not queued.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "database/distributed_bus.h"
#include "database/recent_blocked_entry.h"
#include "foundation/notification_center.h"
#include "platform/dispatch.h"

namespace cg {

class RecentBlockedStoring {
public:
    virtual ~RecentBlockedStoring() = default;
    // The stored list; empty when there is none or it cannot be read or decoded.
    virtual std::vector<RecentBlockedEntry> load() = 0;
    virtual bool save(const std::vector<RecentBlockedEntry>& entries) = 0;
};

class RecentBlockedFileStore final : public RecentBlockedStoring {
public:
    explicit RecentBlockedFileStore(std::filesystem::path fileURL) : fileURL_(std::move(fileURL)) {}
    std::vector<RecentBlockedEntry> load() override;
    // Creates the folder when missing, then replaces the file atomically.
    bool save(const std::vector<RecentBlockedEntry>& entries) override;
    const std::filesystem::path& fileURL() const { return fileURL_; }

private:
    std::filesystem::path fileURL_;
};

class RecentBlockedService : public std::enable_shared_from_this<RecentBlockedService> {
public:
    static constexpr std::size_t maximumEntryCount = 20;

    struct Dependencies {
        std::shared_ptr<RecentBlockedStoring> store;
        // Receives the local change notice; null: the process's default center.
        std::shared_ptr<NotificationCenter> notificationCenter;
        double persistenceDelay = 1.0;
        std::function<void()> persistedChangesHandler;
        std::function<void()> clearRequestHandler;
        // Null: a serial queue "com.corvane.Brenvik.recent-blocked".
        std::shared_ptr<platform::Queue> stateQueue;
        // Null: platform::mainQueue() at the time of use.
        std::shared_ptr<platform::Queue> mainQueue;
        // Registration on the distributed bus.
        std::function<database_bus::Observation(std::string_view name, NotificationCenter::Callback callback)> observeDistributed;
    };

    // The process's instance: the file store on FileService's recent_blocked.json, handlers that
    // post on the distributed bus.
    static std::shared_ptr<RecentBlockedService> shared();
    // An instance over the given parts (tests); loads and cleans the stored list.
    static std::shared_ptr<RecentBlockedService> create(Dependencies dependencies);
    ~RecentBlockedService();
    RecentBlockedService(const RecentBlockedService&) = delete;
    RecentBlockedService& operator=(const RecentBlockedService&) = delete;

    // None of these may be called on the state queue itself, except record().
    std::vector<RecentBlockedEntry> entries();
    std::size_t badgeCount();
    std::vector<RecentBlockedMenuGroup> menuGroups();
    // Never waits for the state queue or the file.
    bool record(const RecentBlockedEntry& entry);
    // Blocked connections left out of the history because newer pairs pushed them out before it
    // took them in.
    std::uint64_t droppedEntryCount();
    void requestClear();
    bool clear();
    void flush();
    void prepareForRemoval();
    void resumeRecordingAfterRemovalRequest();
    void startReceivingDistributedEvents();
    void startReceivingClearRequests();

    void handleDistributedStoreChange();
    void handleDistributedClearRequest();

    // Drops invalid entries, normalises the rest, orders them by last block (newest first,
    // stable) and keeps the first of each identifier, at most `capacity`.
    static std::vector<RecentBlockedEntry> cleaned(std::vector<RecentBlockedEntry> entries, std::size_t capacity);

private:
    explicit RecentBlockedService(Dependencies dependencies);
    // Merges the entry into the history at the front; the oldest falls out past the capacity.
    void moveToFront(RecentBlockedEntry entry);
    void scheduleSaveLocked();
    void cancelSaveLocked();
    void foldPending();
    void performDelayedSave();
    void save();
    bool reload();
    void postLocalChange();

    Dependencies deps_;
    std::shared_ptr<platform::Queue> stateQueue_;
    // Owned by the state queue.
    std::size_t capacity_ = maximumEntryCount;
    std::vector<RecentBlockedEntry> elements_;
    bool hasUnpersistedChanges_ = false;
    std::uint64_t droppedEntriesLogged_ = 0;
    bool isReceivingDistributedEvents_ = false;
    bool isReceivingClearRequests_ = false;
    std::vector<database_bus::Observation> observers_;

    // What record() touches, guarded by pendingMutex_ alone.
    struct PendingEntry {
        RecentBlockedEntry::ID id;
        RecentBlockedEntry entry;
    };
    platform::AdaptiveMutex pendingMutex_;
    std::vector<PendingEntry> pending_;  // newest first, distinct pairs, at most the capacity
    std::shared_ptr<platform::WorkItem> pendingPersistence_;
    bool isRecordingEnabled_ = true;
    std::uint64_t droppedEntries_ = 0;
};

namespace RecentBlockedEventReporter {
// Validates the entry and hands it to the process's history.
void report(const RecentBlockedEntry& entry);
}  // namespace RecentBlockedEventReporter

}  // namespace cg
