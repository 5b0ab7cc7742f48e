#pragma once
// The verdict for one connection: the Block List and the Allow List (with their rules limited to
// one app), the subscribed blocklists, the connection-handling mode and the two exemptions
// (system programs, outgoing DNS over UDP). Owns the mode and the two exemption switches, kept
// in memory for the hot path; the setters write them through the shared settings, and the
// filter host re-reads them when the app announces a change.

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "blocklist/blocklist_service.h"
#include "flow/allow_rule_service.h"
#include "flow/app_setting_service.h"
#include "flow/block_rule_service.h"
#include "flow/connection_values.h"
#include "flow/flow.h"
#include "flow/process.h"
#include "foundation/distributed_notification_center.h"
#include "foundation/notification_center.h"
#include "foundation/settings_read_retry.h"
#include "platform/bus.h"
#include "platform/dispatch.h"
#include "policy/apple_program_classifier.h"

namespace cg {

// The subscribed-blocklist question of the verdict; only whether there is a match matters here.
class SubscribedBlocklistMatcher {
public:
    virtual ~SubscribedBlocklistMatcher() = default;
    virtual bool matches(std::optional<std::string_view> hostname, std::string_view ip) const = 0;
    // A matcher over the lists as they are now, for a run of verdicts; none: ask this one.
    virtual std::shared_ptr<const SubscribedBlocklistMatcher> pinned() const { return nullptr; }
};

// The matcher over the process's shared blocklist service.
class SharedBlocklistMatcher final : public SubscribedBlocklistMatcher {
public:
    bool matches(std::optional<std::string_view> hostname, std::string_view ip) const override;
    std::shared_ptr<const SubscribedBlocklistMatcher> pinned() const override;

private:
    // Taken on first use; afterwards read without a lock or a count (a verdict per connection
    // of a listing is many thousands of reads).
    const std::shared_ptr<BlocklistService>& service() const;
    mutable std::once_flag taken_;
    mutable std::shared_ptr<BlocklistService> service_;
};

class ConnectionPolicyService {
public:
    // Writes the approval-state picture to the app log with the given reason.
    using SnapshotLogger = std::function<void(const ConnectionPolicyService&, const std::string& reason)>;

    struct Dependencies {
        AppSettingService* settings = nullptr;
        BlockRuleService* blockRules = nullptr;
        AllowRuleService* allowRules = nullptr;
        std::shared_ptr<const SubscribedBlocklistMatcher> blocklists;
        AppleProgramClassifier* classifier = nullptr;
        // Observed for ShouldReloadDataNotification; none observes nothing.
        std::shared_ptr<NotificationCenter> center;
        // Observed for ConnectionPolicyDataIsUpdatedFromMainApp; it checks the sender.
        std::shared_ptr<DistributedNotificationCenter> distributedCenter;
        // Where warming runs; a background queue of its own when none is given.
        std::shared_ptr<platform::Queue> warmingQueue;
        // None: InteractiveDebugStateLogger over the shared services.
        SnapshotLogger logSnapshot;
    };

    // The process's instance over the shared settings, rule services, blocklists and classifier.
    static ConnectionPolicyService& shared();

    // Reads the stored mode and switches and starts observing reload requests.
    explicit ConnectionPolicyService(Dependencies dependencies);
    ~ConnectionPolicyService();
    ConnectionPolicyService(const ConnectionPolicyService&) = delete;
    ConnectionPolicyService& operator=(const ConnectionPolicyService&) = delete;

    ConnectionHandlingMode mode() const { return mode_.load(std::memory_order_acquire); }
    bool allowApplePrograms() const { return allowApplePrograms_.load(std::memory_order_acquire); }
    bool allowDNSTraffic() const { return allowDNSTraffic_.load(std::memory_order_acquire); }

    // Verdicts. Flow and process may each be absent. The plain forms know no remote port, so the
    // DNS exemption never applies through them. decision() may wait while a program is
    // classified; cachedDecision() uses only what is already classified.
    ConnectionPolicyDecision decision(const Flow* flow, const Process* process) const;
    ConnectionPolicyDecision decision(const Flow* flow, const Process* process, const ConnectionPolicyContext& context) const;
    ConnectionPolicyDecision cachedDecision(const Flow* flow, const Process* process) const;
    ConnectionPolicyDecision cachedDecision(const Flow* flow, const Process* process, const ConnectionPolicyContext& context) const;
    // decision() when it needs nothing but memory; nothing when it would first classify a program.
    std::optional<ConnectionPolicyDecision> decisionFromMemory(const Flow* flow, const Process* process,
                                                               const ConnectionPolicyContext& context) const;
    // While the flow's host name is still a guess only a block by a list may end it early:
    // blockedByBlockList or blockedBySubscribedBlocklist, else nothing.
    std::optional<ConnectionPolicyDecision> blockDecisionForUnconfirmedHostname(const Flow& flow, const Process* process,
                                                                                const ConnectionPolicyContext& context) const;
    // The verdict of a flow known only by its address when no host name found later could change
    // it: a block that no Allow List rule naming hosts could lift. Nothing otherwise. Given
    // undecidedFromMemory, only memory is used, and it is set when a program would have to be
    // classified first.
    std::optional<ConnectionPolicyDecision> blockDecisionWithoutHostname(const Flow& flow, const Process* process,
                                                                         const ConnectionPolicyContext& context,
                                                                         bool* undecidedFromMemory = nullptr) const;
    bool allowsProcessWithoutFlow(const Process& process) const;

private:
    enum class Classification { allowed, cacheOnly };

public:
    // Verdicts for a run of connections on one thread (a listing's thousands): the mode is read
    // once, the rules and lists are taken on first need and kept, instead of once per
    // connection. Each answer is what cachedDecision() gives against what was taken.
    class Verdicts {
    public:
        explicit Verdicts(const ConnectionPolicyService& service) : Verdicts(service, true) {}
        ConnectionPolicyDecision cachedDecision(const Flow* flow, const Process* process) const {
            return decide(flow, process, std::nullopt, Classification::cacheOnly);
        }

    private:
        friend class ConnectionPolicyService;
        // A single verdict asks the lists directly: pinning them would cost more than it saves.
        Verdicts(const ConnectionPolicyService& service, bool pinLists);
        ConnectionPolicyDecision decide(const Flow* flow, const Process* process, std::optional<std::int64_t> remotePort,
                                        Classification classification, bool* unclassified = nullptr) const;
        // Null while the Block List is off.
        const BlockRuleService::Snapshot* blockRules() const;
        const AllowRuleService::Snapshot& allowRules() const;
        bool subscribedBlocklistHolds(const Flow* flow) const;

        const ConnectionPolicyService& service_;
        const ConnectionHandlingMode mode_;
        const bool pinLists_;
        mutable bool blockRulesTaken_ = false;
        mutable std::shared_ptr<const BlockRuleService::Snapshot> blockRules_;
        mutable std::shared_ptr<const AllowRuleService::Snapshot> allowRules_;
        mutable bool blocklistsTaken_ = false;
        mutable std::shared_ptr<const SubscribedBlocklistMatcher> blocklists_;
    };

    // Settings. Each stores the value in memory first, then writes it to the settings file (the
    // file's change is announced by the settings service). False, with the value in memory as
    // it was and the reason in error, when the file could not be written.
    bool setMode(ConnectionHandlingMode mode, SettingsFileError* error = nullptr);
    bool setAllowApplePrograms(bool value, SettingsFileError* error = nullptr);
    bool setAllowDNSTraffic(bool value, SettingsFileError* error = nullptr);
    // After a configuration import has written the settings itself: memory only, nothing posted.
    void applyImportedPolicy(ConnectionHandlingMode mode, bool allowApplePrograms, bool allowDNSTraffic);

    void handleShouldReloadDataNotification();
    // Re-reads mode and switches from the settings; only in the filter host. When the file cannot
    // be read, the mode and switches in effect stay and the read is tried again later.
    void reloadData();

    // The distinct paths of the given processes that a verdict could still need to classify
    // (mode not allowAll, switch on, app decided by no list, not yet classified), in first-met order.
    std::vector<std::string> appleProgramSigningPathsNeedingClassification(const std::vector<std::shared_ptr<Process>>& processes) const;
    // Classifies, in the background and in ascending order, those of the paths not yet
    // classified; answers true when at least one was not yet classified when its turn came.
    // A stop request ends the walk before the next path and answers what was found so far.
    std::future<bool> warmAppleProgramSigningCacheIfNeeded(const std::vector<std::string>& paths, std::stop_token stop = {});
    // The same answer handed to `done` on the warming queue (on the caller's thread when no path
    // is left), so that no caller's thread waits for the walk.
    void warmAppleProgramSigningCacheIfNeeded(const std::vector<std::string>& paths, std::stop_token stop, std::function<void(bool)> done);

    // The path the system-program exemption judges: appPath when present (even blank), else the
    // executable path, trimmed.
    static std::string appleProgramPath(const Process& process);
    static std::string appleProgramPath(const std::optional<std::string>& appPath, std::string_view executablePath);

private:
    // With cacheOnly, `unclassified` (when given) is set when a program's classification was
    // needed and not yet known.
    ConnectionPolicyDecision decide(const Flow* flow, const Process* process, std::optional<std::int64_t> remotePort,
                                    Classification classification, bool* unclassified = nullptr) const {
        return Verdicts(*this, false).decide(flow, process, remotePort, classification, unclassified);
    }
    bool appleProgramExemptionHolds(const Process* process, Classification classification, bool* unclassified) const;
    bool dnsExemptionHolds(const Flow* flow, std::optional<std::int64_t> remotePort) const;
    void logSnapshot(const std::string& reason) const;

    Dependencies deps_;
    std::atomic<ConnectionHandlingMode> mode_{ConnectionHandlingMode::allowAll};
    std::atomic<bool> allowApplePrograms_{true};
    std::atomic<bool> allowDNSTraffic_{true};
    SettingsReadRetry reloadRetry_;
    ObserverToken reloadObserver_;
    platform::BusSubscription distributedReloadObserver_;
};

}  // namespace cg
