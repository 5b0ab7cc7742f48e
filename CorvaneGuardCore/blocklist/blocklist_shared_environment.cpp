// The process-wide blocklist service, wired to the file locations, the shared settings and the
// distributed bus of this process.

#include <mutex>

#include "blocklist/blocklist_service.h"
#include "flow/app_setting_service.h"
#include "flow/block_rule_service.h"
#include "foundation/distributed_notification_center.h"
#include "foundation/file_service.h"

#ifndef CG_BLOCKLIST_EXEMPT_DOMAINS
#define CG_BLOCKLIST_EXEMPT_DOMAINS ""
#endif

namespace cg {

namespace {

class SharedSettings final : public BlocklistSettingsProvider {
public:
    std::optional<std::vector<BlocklistSubscription>> loadBlocklistSettings() override {
        return AppSettingService::shared().loadBlocklistSettings();
    }
    bool isBlockListEnabled() override { return BlockRuleService::shared().isBlockListEnabled(); }
};

// A function-local static is built on the first call, and C++ makes that thread-safe, so this
// works even when called during another file's static initialisation.
std::mutex& sharedMutex() {
    static std::mutex m;
    return m;
}

// Read and written only while sharedMutex() is held. An empty function means that nothing was
// installed, and shared() then falls back to standardEnvironment().
std::function<BlocklistService::Environment()>& sharedFactory() {
    static std::function<BlocklistService::Environment()> factory;
    return factory;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// For example, " a.com, ,b.com," gives "a.com" and "b.com": the blank middle item and the empty
// one after the last comma are dropped. Order and duplicates are kept.
std::vector<std::string> BlocklistService::parseDomainList(std::string_view text) {
    std::vector<std::string> domains;
    while (true) {
        const auto comma = text.find(',');
        // Without a further comma the count is npos, so substr takes all that is left and the last
        // item needs no separate handling.
        std::string_view item = text.substr(0, comma);
        while (!item.empty() && isBlank(item.front())) item.remove_prefix(1);
        while (!item.empty() && isBlank(item.back())) item.remove_suffix(1);
        if (!item.empty()) domains.emplace_back(item);
        // Must come before the remove_prefix below: npos + 1 wraps to 0, which would remove
        // nothing and repeat the last item forever.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return domains;
}

std::vector<std::string> BlocklistService::configuredExemptDomains() { return parseDomainList(CG_BLOCKLIST_EXEMPT_DOMAINS); }

BlocklistService::Environment BlocklistService::standardEnvironment() {
    Environment env;
    // Asked on every load, so a folder the filter host adopts later is honoured.
    Folder appFolder = [] { return FileService::shared()->blocklistsFolderURL(); };
    if (FileService::isCorvaneGuardNetworkExtensionBundle()) {
        env.storage = Storage::privateCopy(appFolder, [] { return FileService::shared()->extensionBlocklistsFolderURL(); });
    } else {
        env.storage = Storage::direct(appFolder);
    }
    env.settings = std::make_shared<SharedSettings>();
    env.exemptDomains = configuredExemptDomains();
    env.localCenter = NotificationCenter::defaultCenter();
    // Only senders the bus believes reach the reload (in the filter host: the adopted user).
    auto distributed = DistributedNotificationCenter::defaultCenter();
    env.observeDistributed = [distributed](std::string_view name, NotificationCenter::Callback callback) -> std::shared_ptr<void> {
        // The shared_ptr<void> hides the type but still runs the BusSubscription destructor when
        // the last holder lets go.
        return std::make_shared<platform::BusSubscription>(distributed->addObserver(name, std::move(callback)));
    };
    return env;
}

std::shared_ptr<BlocklistService> BlocklistService::shared() {
    static std::shared_ptr<BlocklistService> instance;
    // Held through create(), so threads racing for the first use wait and get the same instance.
    // The mutex is not recursive: a factory that calls shared() or installSharedEnvironment()
    // would deadlock. If creation throws, instance stays null and the next call tries again.
    std::lock_guard lock(sharedMutex());
    if (!instance) {
        auto& factory = sharedFactory();
        instance = create(factory ? factory() : standardEnvironment());
    }
    return instance;
}

void BlocklistService::installSharedEnvironment(std::function<Environment()> factory) {
    std::lock_guard lock(sharedMutex());
    sharedFactory() = std::move(factory);
}

}  // namespace cg
