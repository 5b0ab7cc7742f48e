/*
 * Turns a tool name and its arguments into one handler run and one answer. execute() wraps the
 * caller, stop token and completion in a shared Call, checks the name and arguments against the
 * catalog, and passes the validated arguments to dispatch(), at once or after a running import.
 * Handlers either return their output, which dispatch() hands to the Call, or keep the Call and
 * answer it later from the main queue. Errors thrown while a handler starts come back to execute()
 * and become failure responses. Work that outlives the first call holds a weak pointer to anchor_
 * and checks it before going on, so the anchor must live exactly as long as the router.
 */
#include "automation/command_router.h"

#include <map>

#include "automation/catalog.h"
#include "automation/recent_activity_cache.h"
#include "database/database_service.h"
#include "integration/network_extension_service.h"
#include "transfer/configuration_transfer_service.h"
#include "viewmodels/allow_list_view_model.h"
#include "viewmodels/block_list_view_model.h"
#include "viewmodels/flow_list_view_model.h"
#include "viewmodels/interactive_connection_decision_list_view_model.h"

namespace brenvik::automation {

namespace Tool = ::automation::AutomationToolName;
namespace Catalog = ::automation::AutomationToolCatalog;

// The first answer wins: finished_ is set and the completion moved out before it runs, so a
// completion that reaches this call again finds it finished. The move also frees whatever the
// completion captured once it returns. When parts is set, result and text are ignored.
void AutomationCommandRouter::Call::succeed(ToolOutput output) {
    if (finished_) return;
    finished_ = true;
    auto completion = std::move(completion_);
    completion(output.parts ? AutomationCallResponse::success(std::move(*output.parts))
                            : AutomationCallResponse::success(std::move(output.result), std::move(output.text)));
}

void AutomationCommandRouter::Call::fail(const AutomationError& error) {
    if (finished_) return;
    finished_ = true;
    auto completion = std::move(completion_);
    completion(AutomationCallResponse::failure(error));
}

// Sorts a caught exception into a response: an AutomationError keeps its own code and message, any
// other standard exception becomes a failed error carrying its what() text, and anything else gets
// a fixed sentence. The pointer must not be null, since rethrowing a null one is undefined.
void AutomationCommandRouter::Call::fail(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const AutomationError& automationError) {
        fail(automationError);
    } catch (const std::exception& other) {
        fail(AutomationError::failed(other.what()));
    } catch (...) {
        fail(AutomationError::failed("The operation couldn't be completed."));
    }
}

// Both rule models work on the same services value and start from the rules it holds at this
// moment.
AutomationCommandRouter::AutomationCommandRouter(Environment environment) : environment_(std::move(environment)) {
    auto services = viewmodels::RuleServices::shared();
    blockList_ = std::make_unique<viewmodels::BlockListViewModel>(services, services.blockRules->blockRules());
    allowList_ = std::make_unique<viewmodels::AllowListViewModel>(services, services.allowRules->allowRules());
    decisions_ = std::make_unique<viewmodels::InteractiveConnectionDecisionListViewModel>(
        viewmodels::InteractiveConnectionDecisionListViewModel::sharedServices());
}

// Defined here because the header only forward-declares the view models, and unique_ptr needs
// their complete types to delete them.
AutomationCommandRouter::~AutomationCommandRouter() = default;

cg::platform::TimePoint AutomationCommandRouter::now() const {
    return environment_.clock ? environment_.clock->now() : std::chrono::steady_clock::now();
}

std::shared_ptr<cg::NetworkExtensionService> AutomationCommandRouter::extensionService() const {
    return environment_.extensionService ? environment_.extensionService() : cg::NetworkExtensionService::shared();
}

// With no extension service at all the rules count as applied; only a service that reports
// otherwise makes this false.
bool AutomationCommandRouter::hostAppliesRules() const {
    const auto extension = extensionService();
    return !(extension && extension->rulesNotApplied());
}

viewmodels::FlowListViewModel* AutomationCommandRouter::flowList() const {
    return environment_.flowList ? environment_.flowList() : viewmodels::FlowListViewModel::current();
}

namespace {

// Each hop holds the step strongly and the router weakly: a finished step is released, and a
// destroyed router runs nothing further.
void scheduleStep(std::weak_ptr<void> router, cg::platform::Duration interval, std::shared_ptr<std::function<bool()>> step) {
    // The next wait is set only after a step has returned false, so steps of one loop never
    // overlap and a slow step pushes the later ones back.
    cg::platform::mainQueue()->asyncAfter(interval, [router, interval, step] {
        if (router.expired()) return;
        if ((*step)()) return;
        scheduleStep(router, interval, step);
    });
}

}  // namespace

// The first step runs inside the caller, so a condition that already holds needs no timer, and an
// exception from it reaches the caller. Later steps run from the main queue, outside that caller's
// try block. With an interval of one second, a step that first returns true on its third look ends
// the loop after about two seconds.
void AutomationCommandRouter::repeat(cg::platform::Duration interval, std::function<bool()> step) {
    if (step()) return;
    scheduleStep(std::weak_ptr<void>(anchor_), interval, std::make_shared<std::function<bool()>>(std::move(step)));
}

void AutomationCommandRouter::withRecentProcesses(const CallPtr& call, cg::RecentFlowsTimeInterval range,
                                                  std::function<ToolOutput(ProcessList)> shape) {
    // Checked before anything is queued; the throw travels through dispatch() to execute(), which
    // fails the call.
    auto database = cg::DatabaseService::shared();
    if (!database || !database->isConnected()) throw AutomationError::unavailable(kActivityUnavailableMessage);
    std::weak_ptr<void> router(anchor_);
    readQueue_->async([router, range, call, shape = std::move(shape)]() mutable {
        std::optional<ToolOutput> output;
        std::exception_ptr error;
        // An exception must not leave the queue's task, so it is carried to the main thread as a
        // pointer. The call is not touched here because its finished_ flag has no lock.
        try {
            output = shape(RecentActivityCache::shared().processes(range));
        } catch (...) {
            error = std::current_exception();
        }
        cg::platform::mainQueue()->async([router, output = std::move(output), error, call]() mutable {
            if (router.expired()) return;
            if (error) return call->fail(error);
            // Without an error, shape has returned, so output holds a value.
            call->succeed(std::move(*output));
        });
    });
}

void AutomationCommandRouter::execute(const std::string& tool, const JSON& arguments, const AutomationCaller& caller,
                                      Completion completion, std::stop_token stop) {
    auto call = std::make_shared<Call>(caller, std::move(stop), std::move(completion));
    const auto* entry = Catalog::tool(tool);
    if (!entry) {
        std::vector<std::string> names;
        for (const auto& known : Catalog::tools()) names.push_back(known.name());
        call->fail(AutomationError(AutomationError::Code::unknownTool, "Unknown tool " + tool + ". Tools: " + joined(names, ", ") + "."));
        return;
    }
    std::optional<AutomationArguments> validated;
    // Arguments are checked before any wait for an import, so a malformed call is refused at once.
    try {
        validated.emplace(*entry, arguments);
    } catch (...) {
        return call->fail(std::current_exception());
    }
    // Holds the name and the call by value because it may run after execute() has returned. It
    // also holds the bare router pointer, so a delayed run must check the anchor first.
    const auto run = [this, name = entry->name(), call](const AutomationArguments& validatedArguments) {
        try {
            dispatch(name, validatedArguments, call);
        } catch (...) {
            call->fail(std::current_exception());
        }
    };
    auto& transfer = configurationTransfer();
    if (entry->isReadOnly() || !transfer.isImporting()) return run(*validated);
    std::weak_ptr<Anchor> alive = anchor_;
    transfer.afterImports([alive, run, call, validated = std::move(*validated)] {
        // The anchor comes first: run() uses the router, which may have been destroyed during the
        // import.
        if (alive.expired() || call->isFinished()) return;
        // A caller that left during the wait gets a failure, and the handler never starts, so
        // nothing is changed on its behalf.
        if (call->isCancelled()) return call->fail(AutomationError::failed("The call was cancelled."));
        run(validated);
    });
}

// An unset function and one that returns null both lead to the shared service.
cg::ConfigurationTransferService& AutomationCommandRouter::configurationTransfer() const {
    auto* service = environment_.configurationTransfer ? environment_.configurationTransfer() : nullptr;
    return service ? *service : cg::ConfigurationTransferService::shared();
}

// Picks the handler by comparing names in turn. Branches through run answer before this returns;
// the others receive the call and must answer it themselves. The arguments belong to the caller
// and may be gone once this returns, so a handler that finishes later has to copy what it needs.
void AutomationCommandRouter::dispatch(const std::string& tool, const AutomationArguments& args, const CallPtr& call) {
    using Sync = std::function<ToolOutput()>;
    const auto run = [&](const Sync& handler) { call->succeed(handler()); };
    const auto& a = args;
    const std::string_view name = tool;
    if (name == Tool::getStatus) return run([&] { return getStatus(a, *call); });
    if (name == Tool::setConnectionMode) return run([&] { return setConnectionMode(a); });
    if (name == Tool::getSettings) return run([&] { return getSettings(); });
    if (name == Tool::updateSettings) return run([&] { return updateSettings(a); });
    if (name == Tool::listPendingConnections) return listPendingConnections(call);
    if (name == Tool::allowPendingConnections) return decidePending(cg::InteractiveConnectionDecisionAction::allow, a, call);
    if (name == Tool::blockPendingConnections) return decidePending(cg::InteractiveConnectionDecisionAction::block, a, call);
    if (name == Tool::waitForPendingConnections) return waitForPendingConnections(a, call);
    if (name == Tool::listDecisions) return run([&] { return listDecisions(a); });
    if (name == Tool::updateDecisions) return run([&] { return updateDecisions(a, *call); });
    if (name == Tool::removeDecisions) return run([&] { return removeDecisions(a); });
    // The block and allow tools share their handlers and differ only in the kind passed:
    // addBlockRules and addAllowRules both end in addRules().
    if (name == Tool::listBlockRules) return run([&] { return listRules(RuleListKind::block, a); });
    if (name == Tool::addBlockRules) return run([&] { return addRules(RuleListKind::block, a); });
    if (name == Tool::removeBlockRules) return run([&] { return removeRules(RuleListKind::block, a); });
    if (name == Tool::listAllowRules) return run([&] { return listRules(RuleListKind::allow, a); });
    if (name == Tool::addAllowRules) return run([&] { return addRules(RuleListKind::allow, a); });
    if (name == Tool::removeAllowRules) return run([&] { return removeRules(RuleListKind::allow, a); });
    if (name == Tool::listBlocklists) return run([&] { return listBlocklists(); });
    if (name == Tool::addBlocklists) return addBlocklists(a, call);
    if (name == Tool::setBlocklistsEnabled) return run([&] { return setBlocklistsEnabled(a); });
    if (name == Tool::updateBlocklists) return updateBlocklists(a, call);
    if (name == Tool::removeBlocklists) return run([&] { return removeBlocklists(a); });
    if (name == Tool::listApps) return listApps(a, call);
    if (name == Tool::getAppDetails) return getAppDetails(a, call);
    if (name == Tool::getAppConnections) return run([&] { return getAppConnections(a); });
    // The flag tells the shared handler which tool asked: false for a domain, true for an IP
    // address.
    if (name == Tool::getDomainDetails) return run([&] { return getDestinationDetails(false, a); });
    if (name == Tool::getIPDetails) return run([&] { return getDestinationDetails(true, a); });
    if (name == Tool::getActivityTree) return getActivityTree(a, call);
    if (name == Tool::listCountries) return listCountries(a, call);
    if (name == Tool::listRecentlyBlocked) return run([&] { return listRecentlyBlocked(); });
    if (name == Tool::clearRecentlyBlocked) return run([&] { return clearRecentlyBlocked(); });
    if (name == Tool::clearNetworkActivity) return clearNetworkActivity(a, call);
    if (name == Tool::getBandwidthUsage) return run([&] { return getBandwidthUsage(a); });
    if (name == Tool::getLiveTraffic) return run([&] { return getLiveTraffic(a); });
    if (name == Tool::exportConfiguration) return run([&] { return exportConfiguration(a); });
    if (name == Tool::importConfiguration) return importConfiguration(a, call);
    if (name == Tool::importLittleSnitchRules) return importLittleSnitchRules(a, call);
    if (name == Tool::openWindow) return run([&] { return openWindow(a); });
    // execute() has already refused names outside the catalog, so this is reached by a catalog
    // tool that has no branch above. Without it such a call would get no answer.
    call->fail(AutomationError(AutomationError::Code::unknownTool, "Unknown tool " + tool + "."));
}

}  // namespace brenvik::automation
