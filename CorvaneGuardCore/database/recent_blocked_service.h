#pragma once
// The last 20 distinct app-and-destination pairs the firewall blocked, newest first, in memory
// and in the shared file recent_blocked.json. The filter host records and writes the file (at
// most once a second while blocks keep coming); the app reloads it whenever the filter host
// announces a save, and asks the filter host to empty it.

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

    // None of these may be called on the state queue itself.
    std::vector<RecentBlockedEntry> entries();
    std::size_t badgeCount();
    std::vector<RecentBlockedMenuGroup> menuGroups();
    bool record(const RecentBlockedEntry& entry);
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
    void scheduleSave();
    void performDelayedSave();
    bool reload();
    void postLocalChange();

    Dependencies deps_;
    std::shared_ptr<platform::Queue> stateQueue_;
    // Owned by the state queue.
    std::size_t capacity_ = maximumEntryCount;
    std::vector<RecentBlockedEntry> elements_;
    std::shared_ptr<platform::WorkItem> pendingPersistence_;
    bool hasUnpersistedChanges_ = false;
    bool isRecordingEnabled_ = true;
    bool isReceivingDistributedEvents_ = false;
    bool isReceivingClearRequests_ = false;
    std::vector<database_bus::Observation> observers_;
};

namespace RecentBlockedEventReporter {
// Validates the entry and hands it to the process's history.
void report(const RecentBlockedEntry& entry);
}  // namespace RecentBlockedEventReporter

}  // namespace cg
