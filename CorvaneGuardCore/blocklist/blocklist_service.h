#pragma once
// The compiled lists of the user's active blocklist subscriptions, and the question asked for
// every new connection: is this hostname or address on one of them, and on which?
//
// In the filter host the service never maps the app's files: it copies each into its own folder
// (by rename, only when the header or size changed) and maps the copy. It reloads when the app
// announces new subscriptions. In the app the lists change only through apply().

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocklist/blocklist_table.h"
#include "flow/blocklist_subscription.h"
#include "flow/flow.h"
#include "foundation/notification_center.h"
#include "foundation/protected.h"
#include "platform/dispatch.h"

namespace cg {

struct BlocklistMatch {
    std::string listID;
    std::string listName;
    // The listed domain that matched, or the address text exactly as the caller passed it.
    std::string matchedValue;
    bool operator==(const BlocklistMatch&) const = default;
};

// What the service reads of the shared settings and of the Block List.
class BlocklistSettingsProvider {
public:
    virtual ~BlocklistSettingsProvider() = default;
    // The stored subscriptions; nothing when the settings cannot be read at all.
    virtual std::optional<std::vector<BlocklistSubscription>> loadBlocklistSettings() = 0;
    // The Block List switch: subscribed lists act only while it is on.
    virtual bool isBlockListEnabled() = 0;
};

class BlocklistService : public std::enable_shared_from_this<BlocklistService> {
public:
    using Folder = std::function<std::filesystem::path()>;

    // Folders are computed on every load, so a folder learnt later is honoured.
    struct Storage {
        enum class Kind { direct, privateCopy };
        Kind kind = Kind::direct;
        Folder source;  // where the app keeps the compiled lists
        Folder folder;  // where lists are opened from (the same as source for direct)

        static Storage direct(Folder folder) { return {Kind::direct, folder, folder}; }
        static Storage privateCopy(Folder source, Folder folder) { return {Kind::privateCopy, std::move(source), std::move(folder)}; }
    };

    struct FileStamp {
        std::int64_t size = 0;
        struct timespec modified {};
        std::uint64_t inode = 0;
        bool operator==(const FileStamp& o) const {
            return size == o.size && inode == o.inode && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
        }
    };

    struct ActiveList {
        std::string id;
        std::string name;
        std::shared_ptr<const BlocklistTable> table;
        std::optional<FileStamp> stamp;
    };

    struct Environment {
        Storage storage;
        std::shared_ptr<BlocklistSettingsProvider> settings;
        // Domains that no subscribed list can ever match (with their subdomains).
        std::vector<std::string> exemptDomains;
        // The process's own center (ShouldReloadDataNotification).
        std::shared_ptr<NotificationCenter> localCenter;
        // Subscribes to a notification from the other process (BlocklistDataIsUpdatedFromMainApp);
        // releasing the returned holder ends the subscription.
        std::function<std::shared_ptr<void>(std::string_view name, NotificationCenter::Callback callback)> observeDistributed;
        // Serial; every load runs on it. Defaults to "com.corvane.corvaneguardcore.blocklists".
        std::shared_ptr<platform::Queue> reloadQueue;
        // Where notification reloads start, so the poster is never blocked by a load.
        std::shared_ptr<platform::Queue> backgroundQueue;
    };

    // Creates the service and performs the first load before it returns.
    static std::shared_ptr<BlocklistService> create(Environment environment);

    // The process's instance, created on first use (which blocks until the lists are open)
    // from the environment that installSharedEnvironment() provides, else the standard one.
    static std::shared_ptr<BlocklistService> shared();
    // For tests and hosts that wire the service themselves; takes effect before first use only.
    static void installSharedEnvironment(std::function<Environment()> factory);

    // The process's standard wiring: in the filter host private copies of the app's lists in
    // the shared folder, elsewhere the app's own folder (both from FileService, asked on every
    // load); the shared settings and the Block List switch; the default centers, whose sender
    // checks decide who may trigger a reload; the exempt domains this build was configured with.
    static Environment standardEnvironment();
    // The build's exempt domains (BRENVIK_BLOCKLIST_EXEMPT_DOMAINS).
    static std::vector<std::string> configuredExemptDomains();
    // A comma-separated list: items trimmed of blanks, empty items dropped.
    static std::vector<std::string> parseDomainList(std::string_view text);

    ~BlocklistService();

    // Replaces the active lists with those of the given subscriptions; returns when they are
    // active. Must not be called from the reload queue.
    void apply(const std::vector<BlocklistSubscription>& subscriptions);
    // Reads the subscriptions from the settings and applies them.
    void reload();

    // Never fails; nothing when no list holds the hostname or the address.
    std::optional<BlocklistMatch> match(std::optional<std::string_view> hostname, std::string_view ip) const;
    // The active lists as they are now, for a run of matches that should not take them again
    // for each one; match() answers through one of these. Keeps the lists, not the service.
    class Pinned {
    public:
        std::optional<BlocklistMatch> match(std::optional<std::string_view> hostname, std::string_view ip) const;

    private:
        friend class BlocklistService;
        Pinned(const BlocklistService& service, std::shared_ptr<const std::vector<ActiveList>> lists)
            : service_(&service), lists_(std::move(lists)) {}
        const BlocklistService* service_;
        std::shared_ptr<const std::vector<ActiveList>> lists_;
    };
    Pinned pinned() const { return Pinned(*this, lists_.get()); }
    // The flow's hostname and address; nothing without a flow.
    std::optional<BlocklistMatch> match(const Flow* flow) const;

    std::size_t activeListCount() const;
    // Domains that no list matches here.
    const std::vector<std::string>& exemptDomains() const { return environment_.exemptDomains; }
    std::int64_t activeEntryCount() const;
    std::vector<ActiveList> activeLists() const;
    const Storage& storage() const { return environment_.storage; }

    void handleShouldReloadDataNotification();

private:
    explicit BlocklistService(Environment environment);
    using Lists = std::shared_ptr<const std::vector<ActiveList>>;

    void load();
    void applyStep(const std::vector<BlocklistSubscription>& subscriptions);
    std::filesystem::path resolveFileToOpen(const std::string& id, const std::filesystem::path& source);
    void removeStaleCopies(const std::vector<BlocklistSubscription>& subscriptions);
    bool isExempt(std::string_view hostname) const;

    Environment environment_;
    Protected<Lists> lists_;
    ObserverToken localToken_;
    std::shared_ptr<void> distributedToken_;
};

}  // namespace cg
