#pragma once
// The user's blocklist subscriptions and what is happening to each list right now. Adds
// catalogue lists, turns lists on and off, removes them with their files, stores every change in
// the shared settings and applies it to the app's own lookups, and installs lists one at a
// time: download, then verification (prebuilt catalogue file) or compilation here (a list from
// an address, or a catalogue list whose release has no published digest), then the file in place.
//
// Main thread only. Transfers and compilation run on a work queue; their results and progress
// come back through the main queue, each hop holding the manager weakly.

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocklist/blocklist_catalog.h"
#include "flow/app_setting_service.h"
#include "flow/block_rule_service.h"
#include "flow/blocklist_subscription.h"
#include "foundation/notification_center.h"
#include "platform/dispatch.h"
#include "services/blocklist_downloader.h"

namespace brenvik::services {

// Where the manager looks up catalogue lists; tests bring their own catalogue.
struct BlocklistCatalogSource {
    std::function<std::optional<cg::BlocklistCatalogEntry>(const std::string& id)> entry;
    std::function<std::optional<cg::BlocklistRelease>(const cg::BlocklistCatalogEntry& entry)> release;
    std::function<std::optional<std::string>(const cg::BlocklistCatalogEntry& entry)> downloadURL;

    static BlocklistCatalogSource builtIn();
};

class BlocklistManager : public QObject {
    Q_OBJECT

public:
    struct Activity {
        enum class Kind { waiting, downloading, compiling, failed };
        Kind kind = Kind::waiting;
        std::optional<double> fraction;  // downloading: none while the size is unknown
        std::string message;             // failed: what the user is told

        static Activity waiting() { return {Kind::waiting, std::nullopt, {}}; }
        static Activity downloading(std::optional<double> fraction) { return {Kind::downloading, fraction, {}}; }
        static Activity compiling() { return {Kind::compiling, std::nullopt, {}}; }
        static Activity failed(std::string message) { return {Kind::failed, std::nullopt, std::move(message)}; }
        bool operator==(const Activity&) const = default;
    };

    struct Environment {
        cg::AppSettingService* settings = nullptr;
        cg::BlockRuleService* blockRules = nullptr;
        // Makes the subscriptions the app's active lists (the blocklist service); returns when done.
        std::function<void(const std::vector<cg::BlocklistSubscription>&)> applyLists;
        std::shared_ptr<cg::NotificationCenter> center;
        std::function<std::filesystem::path()> blocklistsFolder;
        BlocklistCatalogSource catalog;
        BlocklistDownloader downloader;
        std::shared_ptr<cg::platform::Queue> workQueue;
        std::shared_ptr<cg::platform::WallClock> wallClock;

        // The process's shared services and folders.
        static Environment standard();
    };

    // Created on first use with the standard environment (main thread).
    static BlocklistManager& shared();

    explicit BlocklistManager(Environment environment, QObject* parent = nullptr);
    ~BlocklistManager() override;

    const std::vector<cg::BlocklistSubscription>& subscriptions() const { return subscriptions_; }
    // Every assignment is announced, also of an equal list. Stores nothing: changes go through
    // the operations below.
    void setSubscriptions(std::vector<cg::BlocklistSubscription> subscriptions);
    const std::map<std::string, Activity>& activities() const { return activities_; }
    std::optional<Activity> activity(const std::string& id) const;

    bool isSubscribed(const std::string& id) const;
    std::optional<cg::BlocklistSubscription> subscription(const std::string& id) const;
    // The catalogue entry of a subscription (none for a list from an address).
    std::optional<cg::BlocklistCatalogEntry> catalogEntry(const cg::BlocklistSubscription& subscription) const;
    const BlocklistCatalogSource& catalog() const { return environment_.catalog; }

    // Each change is stored, then shown and applied; false, changing nothing, when the settings
    // file did not take it. Adding turns the Block List on and queues the new lists' installs.
    bool subscribe(const std::vector<cg::BlocklistCatalogEntry>& entries);
    bool addCustom(cg::BlocklistSubscription subscription);
    bool setEnabled(bool enabled, const std::string& id);
    bool remove(const std::string& id);
    // Launch: applies the stored lists and queues those missing or out of date.
    void start();
    void enqueueInstall(const std::string& id);

    // Turns the Block List switch on when it is off (subscribed lists act only while it is on).
    void switchBlockListOn();
    // The blocklist compiled file of a subscription; none for an id that cannot name a file.
    std::optional<std::filesystem::path> fileOf(const cg::BlocklistSubscription& subscription) const;

    // The probe of an address, off the main thread; completion runs on the main thread unless
    // the returned cancellation was cancelled first.
    using CheckCompletion = std::function<void(std::optional<BlocklistURLCheck>, std::optional<BlocklistError>)>;
    std::shared_ptr<BlocklistCancellation> checkURL(const std::string& url, CheckCompletion completion);

    static constexpr std::int64_t catalogueByteAllowance = 1024;

signals:
    void subscriptionsChanged();
    void activitiesChanged();

private:
    struct Install;
    using Result = std::optional<BlocklistError>;

    void setActivity(const std::string& id, std::optional<Activity> activity);
    bool add(std::vector<cg::BlocklistSubscription> added);
    bool commit(std::vector<cg::BlocklistSubscription> next);
    void processQueue();
    void install(const cg::BlocklistSubscription& subscription);
    void updateProgress(const std::string& id, std::optional<double> fraction);
    void finishInstall(const std::shared_ptr<Install>& install, Result result);

    Environment environment_;
    std::vector<cg::BlocklistSubscription> subscriptions_;
    std::map<std::string, Activity> activities_;
    std::deque<std::string> pending_;
    bool workerRunning_ = false;
    std::optional<std::string> currentID_;
    std::shared_ptr<Install> currentInstall_;
    bool currentWasCancelled_ = false;
};

}  // namespace brenvik::services
