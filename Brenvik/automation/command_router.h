#pragma once
// Runs one automation tool call: looks the tool up, validates its arguments, runs its handler
// on the main thread and folds the outcome into a response that is always built. Handlers
// change the app only through the shared services and models the windows use.
//
// Main thread only. Tools that wait (pending approvals, clearing activity, blocklist downloads)
// look again on the main queue's timer and never block it; a waiting call ends when its caller
// goes (its stop token) or when the router is destroyed. The activity listing, tree and countries
// tools read the database and shape their answers on a pool of the router's own and answer on
// the main thread. A configuration import runs on the transfer service's queue; while one is in
// progress, tools that only read answer at once and the others wait for it, in the order they
// came, so that none holds the main thread waiting for the lists the import writes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "approval/interactive_connection_alerts.h"
#include "automation/arguments.h"
#include "automation/caller.h"
#include "automation/protocol.h"
#include "automation/router_values.h"
#include "flow/blocklist_subscription.h"
#include "flow/rules.h"
#include "platform/dispatch.h"
#include "policy/connection_policy_service.h"
#include "traffic/chart_period.h"
#include "traffic/traffic_model.h"

namespace cg {
class ConfigurationTransferService;
struct ConfigurationImportResult;
class ImportService;
class InternetAccessPolicyLookupService;
class NetworkExtensionService;
struct CodeSignatureInfo;
struct LittleSnitchImportCounts;
}  // namespace cg

namespace brenvik::services {
class BlocklistManager;
}  // namespace brenvik::services

namespace brenvik::viewmodels {
class AllowListViewModel;
class BlockListViewModel;
class FlowListViewModel;
class InteractiveConnectionDecisionListViewModel;
}  // namespace brenvik::viewmodels

namespace brenvik::automation {

using ::automation::AutomationArguments;
using ::automation::AutomationCaller;
using ::automation::AutomationCallResponse;
using ::automation::AutomationError;

enum class RuleListKind { block, allow };

// One rule as the tools show it.
struct RuleEntry {
    cg::UUID id;
    std::optional<std::string> domain;
    std::optional<std::string> executablePath;
    std::optional<std::string> appPath;
    std::optional<std::string> appName;
    std::optional<cg::RuleAppScope> appScope;
    bool isUntilQuit = false;

    static RuleEntry of(const cg::BlockRule& rule);
    static RuleEntry of(const cg::AllowRule& rule);
};
std::vector<RuleEntry> ruleEntries(RuleListKind kind);
JSON ruleObject(const RuleEntry& entry);
std::string ruleLine(const RuleEntry& entry);
std::string ruleLabel(const RuleEntry& entry);

// What an agent filters recorded activity by.
struct ActivityFilter {
    std::optional<std::string> search;  // lower-cased
    std::optional<std::string> status;
    std::optional<std::string> country;  // upper-cased
    bool includeSystem = true;

    static ActivityFilter read(const AutomationArguments& arguments);
};

// The verdicts the activity and detail tools report, for one walk on one thread. Where the filter
// host applies none of this user's rules (read on the main thread when the call starts), it let
// every recorded connection through, so none reads blocked or waiting by those rules.
class ReportedVerdicts {
public:
    explicit ReportedVerdicts(bool hostAppliesRules)
        : hostAppliesRules_(hostAppliesRules), policy_(cg::ConnectionPolicyService::shared()) {}
    cg::ConnectionPolicyDecision decision(const cg::Flow* flow, const cg::Process* process) const {
        return hostAppliesRules_ ? policy_.cachedDecision(flow, process) : cg::ConnectionPolicyDecision::allowed;
    }
    bool hostAppliesRules() const { return hostAppliesRules_; }

private:
    bool hostAppliesRules_;
    cg::ConnectionPolicyService::Verdicts policy_;
};

// One process's recorded connections under a filter. The connections belong to the process's
// lists, which never change once read, so holding the process keeps them.
struct AppActivity {
    std::shared_ptr<cg::Process> process;
    cg::ConnectionPolicyDecision decision = cg::ConnectionPolicyDecision::allowed;
    std::vector<const cg::Flow*> domains;
    std::vector<const cg::Flow*> ips;
    double lastSeen = 0;
    std::vector<std::string> countries;
    double bytesSent = 0;
    double bytesReceived = 0;
    std::int64_t blockedCount = 0;
};
std::optional<AppActivity> appActivity(const std::shared_ptr<cg::Process>& process, const ActivityFilter& filter,
                                       const ReportedVerdicts& verdicts);
AppActivity appActivity(const std::shared_ptr<cg::Process>& process, cg::ConnectionPolicyDecision decision,
                        std::vector<const cg::Flow*> domains, std::vector<const cg::Flow*> ips, const ReportedVerdicts& verdicts);
Object appActivityObject(const AppActivity& activity);
std::string_view decisionName(cg::ConnectionPolicyDecision decision);
std::string_view decisionMark(cg::ConnectionPolicyDecision decision);
bool isBlockedDecision(cg::ConnectionPolicyDecision decision);
JSON connectionObject(const cg::Flow& flow, const cg::Process& process, const ReportedVerdicts& verdicts);
std::string connectionLine(const cg::Flow& flow, const cg::Process& process, bool includeAddress, const ReportedVerdicts& verdicts);

// Traffic figures shared by the bandwidth, live, details tools.
JSON byteCounterJSON(std::uint64_t uploaded, std::uint64_t downloaded);
std::string bandwidthText(std::uint64_t uploaded, std::uint64_t downloaded);
std::map<std::string, std::string> trafficNames(const ProcessList& processes);
std::string displayName(const std::string& trafficKey, const std::map<std::string, std::string>& names);
std::string trafficProcessKey(const cg::Process& process);

class AutomationCommandRouter {
public:
    struct ToolOutput {
        JSON result;
        std::string text;
        // An answer made while it is written, in place of result and text.
        std::optional<::automation::AutomationAnswerParts> parts = std::nullopt;
    };
    using Completion = std::function<void(AutomationCallResponse)>;

    struct Environment {
        // Deadlines of waiting tools; null: the steady clock.
        std::shared_ptr<cg::platform::Clock> clock;
        // The filter host's installation state; null: the shared service.
        std::function<std::shared_ptr<cg::NetworkExtensionService>()> extensionService;
        // The live main-table model; null: FlowListViewModel::current().
        std::function<viewmodels::FlowListViewModel*()> flowList;
        // Brings the app's windows forward.
        std::function<void()> activateApp;
        // Rule-file imports; null: the shared service.
        std::function<cg::ImportService*()> imports;
        // Blocklist subscriptions and their downloads; null: the shared manager.
        std::function<services::BlocklistManager*()> blocklists;
        // The internet-access policies app bundles declare; null: the shared lookup service.
        std::function<cg::InternetAccessPolicyLookupService*()> accessPolicies;
        // Configuration export and import; null: the shared service.
        std::function<cg::ConfigurationTransferService*()> configurationTransfer;
    };

    explicit AutomationCommandRouter(Environment environment = {});
    ~AutomationCommandRouter();
    AutomationCommandRouter(const AutomationCommandRouter&) = delete;
    AutomationCommandRouter& operator=(const AutomationCommandRouter&) = delete;

    // Completion runs exactly once, on the main thread: at once for most tools, later for the
    // waiting ones. A call whose stop token is requested while it waits ends with failed.
    void execute(const std::string& tool, const JSON& arguments, const AutomationCaller& caller, Completion completion,
                 std::stop_token stop = {});

    viewmodels::BlockListViewModel& blockListViewModel() { return *blockList_; }
    viewmodels::AllowListViewModel& allowListViewModel() { return *allowList_; }
    viewmodels::InteractiveConnectionDecisionListViewModel& decisionListViewModel() { return *decisions_; }

    // One call in progress.
    class Call {
    public:
        Call(AutomationCaller caller, std::stop_token stop, Completion completion)
            : caller_(std::move(caller)), stop_(std::move(stop)), completion_(std::move(completion)) {}
        const AutomationCaller& caller() const { return caller_; }
        bool isCancelled() const { return stop_.stop_requested(); }
        bool isFinished() const { return finished_; }
        void succeed(ToolOutput output);
        void fail(const std::exception_ptr& error);
        void fail(const AutomationError& error);

    private:
        AutomationCaller caller_;
        std::stop_token stop_;
        Completion completion_;
        bool finished_ = false;
    };
    using CallPtr = std::shared_ptr<Call>;

private:
    struct Anchor {};
    using SyncHandler = std::function<ToolOutput(const AutomationArguments&, const Call&)>;
    using AsyncHandler = std::function<void(const AutomationArguments&, const CallPtr&)>;

    void dispatch(const std::string& tool, const AutomationArguments& arguments, const CallPtr& call);
    // Runs step now and then every interval until it returns true; stops when the router goes.
    void repeat(cg::platform::Duration interval, std::function<bool()> step);
    // Reads the processes with flows in the range and shapes the answer from them on the read
    // queue, then answers on the main thread: neither a large database nor the walk over its
    // connections holds the main thread (and get_status) up. Shapes use only thread-safe
    // services.
    void withRecentProcesses(const CallPtr& call, cg::RecentFlowsTimeInterval range, std::function<ToolOutput(ProcessList)> shape);
    cg::platform::TimePoint now() const;
    std::shared_ptr<cg::NetworkExtensionService> extensionService() const;
    // False while the filter host filters without this user's rules: what they decide of a
    // connection is then not what happened to it (the main window's banner says so).
    bool hostAppliesRules() const;
    viewmodels::FlowListViewModel* flowList() const;

    // Status and settings.
    ToolOutput getStatus(const AutomationArguments& arguments, const Call& call);
    ToolOutput setConnectionMode(const AutomationArguments& arguments);
    ToolOutput getSettings();
    ToolOutput updateSettings(const AutomationArguments& arguments);
    // Rules.
    ToolOutput listRules(RuleListKind kind, const AutomationArguments& arguments);
    ToolOutput addRules(RuleListKind kind, const AutomationArguments& arguments);
    ToolOutput removeRules(RuleListKind kind, const AutomationArguments& arguments);
    void importLittleSnitchRules(const AutomationArguments& arguments, const CallPtr& call);
    ToolOutput littleSnitchImportOutput(const cg::LittleSnitchImportCounts& imported, const std::vector<cg::UUID>& oldBlock,
                                        const std::vector<cg::UUID>& oldAllow);
    cg::ImportService& imports() const;
    services::BlocklistManager& blocklistManager() const;
    // Pending approvals and decisions.
    void refreshPending(const CallPtr& call, std::function<void()> then);
    ToolOutput pendingList(const std::vector<cg::InteractiveConnectionAlert>& alerts, std::optional<bool> timedOut) const;
    void listPendingConnections(const CallPtr& call);
    void decidePending(cg::InteractiveConnectionDecisionAction action, const AutomationArguments& arguments, const CallPtr& call);
    void waitForPendingConnections(const AutomationArguments& arguments, const CallPtr& call);
    ToolOutput listDecisions(const AutomationArguments& arguments);
    ToolOutput updateDecisions(const AutomationArguments& arguments, const Call& call);
    ToolOutput removeDecisions(const AutomationArguments& arguments);
    // Blocklists.
    ToolOutput listBlocklists();
    void addBlocklists(const AutomationArguments& arguments, const CallPtr& call);
    ToolOutput setBlocklistsEnabled(const AutomationArguments& arguments);
    void updateBlocklists(const AutomationArguments& arguments, const CallPtr& call);
    ToolOutput removeBlocklists(const AutomationArguments& arguments);
    void waitForBlocklistInstalls(const CallPtr& call, std::vector<std::string> ids, std::function<void()> then);
    // Activity.
    void listApps(const AutomationArguments& arguments, const CallPtr& call);
    ToolOutput getAppConnections(const AutomationArguments& arguments);
    void getActivityTree(const AutomationArguments& arguments, const CallPtr& call);
    void listCountries(const AutomationArguments& arguments, const CallPtr& call);
    ToolOutput listRecentlyBlocked();
    ToolOutput clearRecentlyBlocked();
    void clearNetworkActivity(const AutomationArguments& arguments, const CallPtr& call);
    // Traffic.
    ToolOutput getBandwidthUsage(const AutomationArguments& arguments);
    ToolOutput getLiveTraffic(const AutomationArguments& arguments);
    // Details.
    void getAppDetails(const AutomationArguments& arguments, const CallPtr& call);
    ToolOutput getDestinationDetails(bool ipTool, const AutomationArguments& arguments);
    // Configuration and windows.
    ToolOutput exportConfiguration(const AutomationArguments& arguments);
    void importConfiguration(const AutomationArguments& arguments, const CallPtr& call);
    static ToolOutput importConfigurationOutput(const cg::ConfigurationImportResult& result, const std::string& path, bool replace);
    cg::ConfigurationTransferService& configurationTransfer() const;
    ToolOutput openWindow(const AutomationArguments& arguments);

    Environment environment_;
    std::unique_ptr<viewmodels::BlockListViewModel> blockList_;
    std::unique_ptr<viewmodels::AllowListViewModel> allowList_;
    std::unique_ptr<viewmodels::InteractiveConnectionDecisionListViewModel> decisions_;
    std::shared_ptr<cg::platform::ConcurrentQueue> readQueue_ =
        std::make_shared<cg::platform::ConcurrentQueue>("com.corvane.Brenvik.automation-reads", 2);
    std::shared_ptr<Anchor> anchor_ = std::make_shared<Anchor>();
};

// Totals of a scope: the chart period of a timeframe that holds now, or the last time range.
cg::TrafficCounter periodTotals(const cg::TrafficScope& scope, cg::TrafficTimeframe timeframe);
cg::TrafficCounter rangeTotals(const cg::TrafficScope& scope, cg::RecentFlowsTimeInterval range);
// The explanation of an app's verdict: the policy object and the line after "Status: ".
std::pair<JSON, std::string> explainAppPolicy(const cg::Process& process, const cg::CodeSignatureInfo* signature,
                                              const ReportedVerdicts& verdicts);
// get_app_details' "Signature: " line: the package check, its package and maintainer.
std::string signatureLine(const cg::CodeSignatureInfo& signature);

}  // namespace brenvik::automation
