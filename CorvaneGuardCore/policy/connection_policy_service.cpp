/*
 * Gives the verdict on a connection (allow, block or ask) from the handling mode, the user's
 * rules, the subscribed blocklists and two exemptions, one for system programs and one for DNS.
 * The mode and the exemption switches live in atomics that are filled at construction and changed
 * by the setters, an import or a reload. Verdicts::decide holds the ranking of the rules; the
 * functions around it choose how far classification may go and which verdicts are passed on. The
 * last part finds programs that still need classifying and does that work on a queue, so that
 * later verdicts find the answer in the cache.
 */
#include "policy/connection_policy_service.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "foundation/file_service.h"
#include "foundation/logger.h"
#include "foundation/notification_names.h"
#include "policy/interactive_debug_state_logger.h"

namespace cg {

namespace {

// Splits exact values from patterns for the ranking in Verdicts::decide: "api.example.com" is
// exact, "*.example.com" is a pattern.
bool isPattern(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

const char* boolText(bool value) { return value ? "true" : "false"; }

// Made on first use and shared by the services that were given no queue of their own; being
// serial, it runs one warming task at a time.
std::shared_ptr<platform::Queue> sharedWarmingQueue() {
    static const auto queue = std::make_shared<platform::SerialQueue>("com.corvane.corvaneguardcore.apple-signing-warming");
    return queue;
}

}  // namespace

const std::shared_ptr<BlocklistService>& SharedBlocklistMatcher::service() const {
    // Held once taken, so a verdict never waits on the shared instance's lock again.
    std::call_once(taken_, [this] { service_ = BlocklistService::shared(); });
    return service_;
}

bool SharedBlocklistMatcher::matches(std::optional<std::string_view> hostname, std::string_view ip) const {
    return service()->match(hostname, ip).has_value();
}

namespace {

// The shared service's lists as they were when pinned; keeps the service for them.
class PinnedBlocklistMatcher final : public SubscribedBlocklistMatcher {
public:
    // The parameter is moved from, so the lists are pinned through the member. That works because
    // service_ is declared before lists_ and so is initialised first; the same order destroys the
    // lists before the service can go.
    explicit PinnedBlocklistMatcher(std::shared_ptr<BlocklistService> service) : service_(std::move(service)), lists_(service_->pinned()) {}
    bool matches(std::optional<std::string_view> hostname, std::string_view ip) const override {
        return lists_.match(hostname, ip).has_value();
    }

private:
    std::shared_ptr<BlocklistService> service_;
    BlocklistService::Pinned lists_;
};

}  // namespace

std::shared_ptr<const SubscribedBlocklistMatcher> SharedBlocklistMatcher::pinned() const {
    return std::make_shared<PinnedBlocklistMatcher>(service());
}

ConnectionPolicyService& ConnectionPolicyService::shared() {
    static ConnectionPolicyService* instance = [] {
        Dependencies deps;
        deps.settings = &AppSettingService::shared();
        // The rule services and the policy each load the settings: one read serves all three.
        AppSettingService::SharedFilteringLoad load(*deps.settings);
        // The load object above must exist before these first uses and lives until the lambda
        // returns, so it spans the construction of the rule services and of the policy.
        deps.blockRules = &BlockRuleService::shared();
        deps.allowRules = &AllowRuleService::shared();
        deps.blocklists = std::make_shared<SharedBlocklistMatcher>();
        deps.classifier = &AppleProgramClassifier::shared();
        deps.center = NotificationCenter::defaultCenter();
        deps.distributedCenter = DistributedNotificationCenter::defaultCenter();
        deps.logSnapshot = [](const ConnectionPolicyService&, const std::string& reason) {
            InteractiveDebugStateLogger::logAppSnapshot(reason);
        };
        return new ConnectionPolicyService(std::move(deps));
    }();
    return *instance;
}

// Settings, both rule services and the classifier are required and held as plain pointers, so they
// must outlive this object. The blocklists, the two notification centers, the warming queue and
// the snapshot logger may be left out; each use checks for that.
ConnectionPolicyService::ConnectionPolicyService(Dependencies dependencies) : deps_(std::move(dependencies)) {
    if (!deps_.settings || !deps_.blockRules || !deps_.allowRules || !deps_.classifier) {
        throw std::invalid_argument("ConnectionPolicyService needs settings, both rule services and a classifier");
    }
    SettingsFileError error;
    // Only the mode and the two switches are needed here, so the rule lists are left out of the
    // load.
    if (auto loaded = deps_.settings->loadFilteringSettings(&error, AppSettingService::Lists::none)) {
        mode_.store(loaded->connectionHandlingMode, std::memory_order_release);
        allowApplePrograms_.store(loaded->allowApplePrograms, std::memory_order_release);
        allowDNSTraffic_.store(loaded->allowDNSTraffic, std::memory_order_release);
    } else {
        Logger::error("ConnectionPolicyService: The settings could not be read: " + error.description);
        // Outside the network extension reloadData returns at once, so a retry there would achieve
        // nothing.
        if (FileService::isCorvaneGuardNetworkExtensionBundle()) reloadRetry_.scheduleAfterFailure([this] { reloadData(); });
    }
    if (deps_.center) {
        reloadObserver_ = deps_.center->addObserver(notifications::ShouldReloadDataNotification,
                                                    [this](const Notification&) { handleShouldReloadDataNotification(); });
    }
    if (deps_.distributedCenter) {
        distributedReloadObserver_ = deps_.distributedCenter->addObserver(
            notifications::ConnectionPolicyDataIsUpdatedFromMainApp, [this](const Notification&) { handleShouldReloadDataNotification(); });
    }
}

ConnectionPolicyService::~ConnectionPolicyService() {
    // The observers' callbacks capture this object, so they are dropped before any member is
    // destroyed.
    reloadObserver_.reset();
    distributedReloadObserver_.reset();
}

// MARK: Verdicts

ConnectionPolicyDecision ConnectionPolicyService::decision(const Flow* flow, const Process* process) const {
    // Without a context there is no remote port, and so the DNS exemption cannot apply.
    return decide(flow, process, std::nullopt, Classification::allowed);
}

ConnectionPolicyDecision ConnectionPolicyService::decision(const Flow* flow, const Process* process,
                                                           const ConnectionPolicyContext& context) const {
    return decide(flow, process, context.remotePort, Classification::allowed);
}

ConnectionPolicyDecision ConnectionPolicyService::cachedDecision(const Flow* flow, const Process* process) const {
    // A program not yet classified counts as no system program here, so the result can be askUser
    // or blockedByBlockAll where decision() would allow the flow.
    return decide(flow, process, std::nullopt, Classification::cacheOnly);
}

ConnectionPolicyDecision ConnectionPolicyService::cachedDecision(const Flow* flow, const Process* process,
                                                                 const ConnectionPolicyContext& context) const {
    return decide(flow, process, context.remotePort, Classification::cacheOnly);
}

std::optional<ConnectionPolicyDecision> ConnectionPolicyService::decisionFromMemory(const Flow* flow, const Process* process,
                                                                                   const ConnectionPolicyContext& context) const {
    // Raised only when the verdict got as far as the system program exemption and the cache had no
    // answer. A flow settled earlier by a rule gets its verdict even if its program is unknown;
    // once the flag is up, the verdict is withheld, even one the DNS exemption allowed.
    bool unclassified = false;
    const auto verdict = decide(flow, process, context.remotePort, Classification::cacheOnly, &unclassified);
    if (unclassified) return std::nullopt;
    return verdict;
}

std::optional<ConnectionPolicyDecision> ConnectionPolicyService::blockDecisionForUnconfirmedHostname(
    const Flow& flow, const Process* process, const ConnectionPolicyContext& context) const {
    const auto verdict = decide(&flow, process, context.remotePort, Classification::allowed);
    // Only blocks that come from a rule or a list are passed on; blockedByBlockAll, allowed and
    // askUser all give nothing.
    if (verdict == ConnectionPolicyDecision::blockedByBlockList || verdict == ConnectionPolicyDecision::blockedBySubscribedBlocklist) {
        return verdict;
    }
    return std::nullopt;
}

std::optional<ConnectionPolicyDecision> ConnectionPolicyService::blockDecisionWithoutHostname(
    const Flow& flow, const Process* process, const ConnectionPolicyContext& context, bool* undecidedFromMemory) const {
    using D = ConnectionPolicyDecision;
    // One reading of the mode and the lists for the verdict and for what could lift it.
    const Verdicts verdicts(*this, false);
    // The pointer is also a switch: when given, only the cache is asked and a missing
    // classification is reported through it; when null, an inspection may run. The flag is only
    // ever raised, so the caller must pass it in as false.
    const auto verdict = verdicts.decide(&flow, process, context.remotePort,
                                         undecidedFromMemory ? Classification::cacheOnly : Classification::allowed,
                                         undecidedFromMemory);
    if (undecidedFromMemory && *undecidedFromMemory) return std::nullopt;
    const auto& allows = verdicts.allowRules().indexes;
    // A domain allowed for one app beats every rule but an exact block for that app.
    if (!allows.appScopedDomains.empty()) return std::nullopt;
    // A block is returned only if no Allow List rule naming a host could lift it once the hostname
    // is known.
    switch (verdict) {
        // Take a flow to a blocked address and an Allow List rule for "example.com". Under Block
        // All the name could still win, so there is no verdict yet; in the other modes the Block
        // List is judged first and the block stands.
        case D::blockedByBlockList:
            // Only Block All lets an Allow List rule beat a Block List rule.
            if (verdicts.mode_ == ConnectionHandlingMode::blockAll && allows.namesHosts) return std::nullopt;
            return verdict;
        case D::blockedBySubscribedBlocklist:
        case D::blockedByBlockAll:
            if (allows.namesHosts) return std::nullopt;
            return verdict;
        // Neither is a block, so there is nothing to report early.
        case D::allowed:
        case D::askUser: return std::nullopt;
    }
    return std::nullopt;
}

// Reads the mode once, while the rules are fetched on first use and then kept, so verdicts from
// one object rest on the same mode and rules. The two exemption switches are still read from the
// service each time they are needed.
ConnectionPolicyService::Verdicts::Verdicts(const ConnectionPolicyService& service, bool pinLists)
    : service_(service), mode_(service.mode()), pinLists_(pinLists) {}

const BlockRuleService::Snapshot* ConnectionPolicyService::Verdicts::blockRules() const {
    // A null snapshot is a valid result, meaning the Block List is off, so a separate flag records
    // that the question was asked. Testing the pointer alone would ask again on each call and
    // could see the list switched on between two verdicts.
    if (!blockRulesTaken_) {
        blockRulesTaken_ = true;
        if (service_.deps_.blockRules->isBlockListEnabled()) blockRules_ = service_.deps_.blockRules->snapshot();
    }
    return blockRules_.get();
}

const AllowRuleService::Snapshot& ConnectionPolicyService::Verdicts::allowRules() const {
    // The snapshot is held by this object, so the returned reference is good for as long as the
    // object lives.
    if (!allowRules_) allowRules_ = service_.deps_.allowRules->snapshot();
    return *allowRules_;
}

// Works down a fixed ranking and stops at the first match: rules limited to the app, then the
// global rules and subscribed lists in an order set by the mode, then the system program
// exemption, then DNS, and last the mode's default. The exemption stands behind the rules because
// it may cost a slow inspection, which a matching rule spares.
ConnectionPolicyDecision ConnectionPolicyService::Verdicts::decide(const Flow* flow, const Process* process,
                                                                   std::optional<std::int64_t> remotePort,
                                                                   Classification classification, bool* unclassified) const {
    using D = ConnectionPolicyDecision;
    const auto* blocks = blockRules();
    // Asked only once the rules limited to the app have matched nothing, so only the others.
    const auto blockedByRule = [&] { return blocks && blocks->matchingGlobalRule(flow, process); };
    const auto allowedByRule = [&] { return allowRules().isAllowedByGlobalRule(flow, process); };

    // Rules limited to the flow's app come first, whatever the mode.
    const auto scopedBlock = blocks && flow && process ? blocks->matchingAppScopedRule(flow, process) : std::nullopt;
    if (flow && process) {
        const auto scopedAllow = allowRules().matchingAppScopedValue(flow, process);
        // For one app, blocking "*.example.com" and allowing "api.example.com" lets that host
        // through. Blocking "api.example.com" exactly wins over any allow, and of two patterns the
        // block wins.
        if (scopedBlock && scopedAllow) {
            // An exact rule beats a pattern; between two of the same kind blocking wins.
            if (!isPattern(scopedBlock->matchedValue)) return D::blockedByBlockList;
            if (!isPattern(*scopedAllow)) return D::allowed;
            return D::blockedByBlockList;
        }
        if (scopedAllow) return D::allowed;
    }
    if (scopedBlock) return D::blockedByBlockList;

    switch (mode_) {
        case ConnectionHandlingMode::allowAll:
            // Allow List rules matter in this mode only inside subscribedBlocklistHolds, where
            // they can lift a list's match.
            if (blockedByRule()) return D::blockedByBlockList;
            return subscribedBlocklistHolds(flow) ? D::blockedBySubscribedBlocklist : D::allowed;
        case ConnectionHandlingMode::blockAll:
            // Allow rules are judged before block rules here, so a flow matched by both gets past
            // the Block List. A subscribed list can still hold it: a rule that allows the program
            // but not the destination does not lift the list's match.
            if (allowedByRule()) {
                return subscribedBlocklistHolds(flow) ? D::blockedBySubscribedBlocklist : D::allowed;
            }
            if (blockedByRule()) return D::blockedByBlockList;
            if (subscribedBlocklistHolds(flow)) return D::blockedBySubscribedBlocklist;
            if (service_.appleProgramExemptionHolds(process, classification, unclassified)) return D::allowed;
            if (service_.dnsExemptionHolds(flow, remotePort)) return D::allowed;
            return D::blockedByBlockAll;
        case ConnectionHandlingMode::askUnknown:
            // The reverse of Block All: a flow matched by both a block and an allow rule is
            // blocked.
            if (blockedByRule()) return D::blockedByBlockList;
            if (allowedByRule()) {
                return subscribedBlocklistHolds(flow) ? D::blockedBySubscribedBlocklist : D::allowed;
            }
            if (subscribedBlocklistHolds(flow)) return D::blockedBySubscribedBlocklist;
            if (service_.appleProgramExemptionHolds(process, classification, unclassified)) return D::allowed;
            if (service_.dnsExemptionHolds(flow, remotePort)) return D::allowed;
            return D::askUser;
    }
    // Reached only by a mode value outside the three cases, as each of them returns.
    return D::allowed;
}

bool ConnectionPolicyService::Verdicts::subscribedBlocklistHolds(const Flow* flow) const {
    const auto& matcher = service_.deps_.blocklists;
    // With no flow there is no destination to look up, and with no matcher no lists, so nothing is
    // held.
    if (!flow || !matcher) return false;
    // Pinning happens at most once per object, and only when a verdict gets this far. Without
    // pinning, or if pinned() gave null, the live matcher answers.
    if (pinLists_ && !blocklistsTaken_) {
        blocklistsTaken_ = true;
        blocklists_ = matcher->pinned();
    }
    std::optional<std::string_view> hostname;
    if (flow->hostname()) hostname = *flow->hostname();
    if (!(blocklists_ ? *blocklists_ : *matcher).matches(hostname, flow->ip())) return false;
    // Only an Allow List rule for the destination lifts a list's match.
    return !allowRules().isDestinationAllowed(flow);
}

// All the conditions must hold: outbound UDP to port 53 passes, while TCP to port 53, inbound UDP
// or a flow whose remote port is unknown does not.
bool ConnectionPolicyService::dnsExemptionHolds(const Flow* flow, std::optional<std::int64_t> remotePort) const {
    return allowDNSTraffic() && flow && flow->socketProtocol() == Flow::SocketProtocol::udp &&
           flow->direction() == Flow::Direction::outbound && remotePort && *remotePort == 53;
}

std::string ConnectionPolicyService::appleProgramPath(const Process& process) {
    return appleProgramPath(process.appPath(), process.executablePath());
}

std::string ConnectionPolicyService::appleProgramPath(const std::optional<std::string>& appPath, std::string_view executablePath) {
    // A blank app path stays the path judged: such a process is never a system program.
    const std::string_view path = appPath ? std::string_view(*appPath) : executablePath;
    return std::string(trimmedWhitespaceAndNewlines(path));
}

bool ConnectionPolicyService::appleProgramExemptionHolds(const Process* process, Classification classification,
                                                         bool* unclassified) const {
    // With the switch off the classifier is not asked, and the caller's unclassified flag stays as
    // it was.
    if (!allowApplePrograms() || !process) return false;
    const std::string path = appleProgramPath(*process);
    if (path.empty()) return false;
    if (classification == Classification::cacheOnly) {
        const auto cached = deps_.classifier->cachedAppleProgramClassification(path);
        // A cached "no" is a full answer and leaves the flag alone; only a missing one raises it.
        if (!cached && unclassified) *unclassified = true;
        return cached.value_or(false);
    }
    // May run an inspection or wait for one already under way, so this call can be slow.
    return deps_.classifier->classifyAppleProgram(path);
}

// Judges a process by itself, with no destination known. Allow All answers false before any rule
// is read; otherwise an allow rule wins over a block rule, and only a process matched by neither
// reaches the system program test, which may run an inspection.
bool ConnectionPolicyService::allowsProcessWithoutFlow(const Process& process) const {
    if (mode() == ConnectionHandlingMode::allowAll) return false;
    if (deps_.allowRules->isAllowedByGlobalRule(nullptr, &process)) return true;
    if (deps_.blockRules->matchingRule(nullptr, &process)) return false;
    if (allowApplePrograms()) {
        const std::string path = appleProgramPath(process);
        return !path.empty() && deps_.classifier->classifyAppleProgram(path);
    }
    return false;
}

// MARK: Settings

namespace {

// Stores value, has it saved, and puts the value before it back when the save failed and no one
// changed it since: the filter host goes by the file, so memory must not claim what it lacks.
template <typename T, typename Save>
bool storeAndSave(std::atomic<T>& slot, T value, Save&& save) {
    // The new value takes effect before the save, so verdicts already use it while the file is
    // being written.
    const T previous = slot.exchange(value, std::memory_order_acq_rel);
    if (save()) return true;
    // A copy, because a failed exchange overwrites it. If a change from allowAll to blockAll
    // cannot be saved, the slot goes back to allowAll; if another thread has set askUnknown
    // meanwhile, the exchange fails and askUnknown stays.
    T expected = value;
    slot.compare_exchange_strong(expected, previous, std::memory_order_acq_rel);
    return false;
}

}  // namespace

bool ConnectionPolicyService::setMode(ConnectionHandlingMode mode, SettingsFileError* error) {
    const bool saved = storeAndSave(mode_, mode, [&] {
        return deps_.settings->setConnectionHandlingModeRawValue(std::string(rawValue(mode)), error);
    });
    // Logged only after a successful save, so a snapshot never reports a mode that was rolled
    // back.
    if (saved) logSnapshot("🔁 switched mode to " + std::string(rawValue(mode)));
    return saved;
}

bool ConnectionPolicyService::setAllowApplePrograms(bool value, SettingsFileError* error) {
    return storeAndSave(allowApplePrograms_, value, [&] { return deps_.settings->setAllowApplePrograms(value, error); });
}

bool ConnectionPolicyService::setAllowDNSTraffic(bool value, SettingsFileError* error) {
    return storeAndSave(allowDNSTraffic_, value, [&] { return deps_.settings->setAllowDNSTraffic(value, error); });
}

void ConnectionPolicyService::applyImportedPolicy(ConnectionHandlingMode mode, bool allowApplePrograms, bool allowDNSTraffic) {
    // Changes memory only: unlike the setters, nothing is saved here and no failure is reported.
    mode_.store(mode, std::memory_order_release);
    allowApplePrograms_.store(allowApplePrograms, std::memory_order_release);
    allowDNSTraffic_.store(allowDNSTraffic, std::memory_order_release);
    logSnapshot("🔁 imported mode " + std::string(rawValue(mode)));
}

void ConnectionPolicyService::logSnapshot(const std::string& reason) const {
    // A logger given in the dependencies takes precedence. Otherwise this service and its own rule
    // services are passed as the sources, so the snapshot describes this instance.
    if (deps_.logSnapshot) {
        deps_.logSnapshot(*this, reason);
        return;
    }
    InteractiveDebugStateLogger::logAppSnapshot(
        reason, InteractiveDebugStateLogger::Sources{this, deps_.blockRules, deps_.allowRules,
                                                     &InteractiveDebugStateLogger::reloadSharedDecisions});
}

void ConnectionPolicyService::handleShouldReloadDataNotification() { reloadData(); }

void ConnectionPolicyService::reloadData() {
    // Only the network extension takes its values from the file again; in other processes the
    // notification has no effect here.
    if (!FileService::isCorvaneGuardNetworkExtensionBundle()) return;
    SettingsFileError error;
    const auto loaded = deps_.settings->loadFilteringSettings(&error, AppSettingService::Lists::none);
    if (!loaded) {
        // Never fall back to the defaults: that would mean Allow All until the next change.
        NELogger::error("ConnectionPolicyService: The settings could not be read (" + error.description + "); keeping mode " +
                        std::string(rawValue(mode())) + " in effect and trying again");
        // The retry runs this same method, so each failed attempt schedules the next until a load
        // succeeds.
        reloadRetry_.scheduleAfterFailure([this] { reloadData(); });
        return;
    }
    reloadRetry_.succeeded();
    // Kept in locals so that the debug line reports what was loaded, even if a setter changes a
    // value in between.
    const auto mode = loaded->connectionHandlingMode;
    mode_.store(mode, std::memory_order_release);
    const bool apple = loaded->allowApplePrograms;
    allowApplePrograms_.store(apple, std::memory_order_release);
    const bool dns = loaded->allowDNSTraffic;
    allowDNSTraffic_.store(dns, std::memory_order_release);
    NELogger::debug([&] {
        return "✅ ConnectionPolicyService: Loaded mode = " + std::string(rawValue(mode)) + ", allowApplePrograms = " + boolText(apple) +
               ", allowDNSTraffic = " + boolText(dns);
    });
}

// MARK: Classification for the app

std::vector<std::string> ConnectionPolicyService::appleProgramSigningPathsNeedingClassification(
    const std::vector<std::shared_ptr<Process>>& processes) const {
    std::vector<std::string> paths;
    // Under Allow All, or with the exemption off, no verdict asks for a classification, so there
    // is nothing to prepare.
    if (mode() == ConnectionHandlingMode::allowAll || !allowApplePrograms()) return paths;
    const auto allowed = deps_.allowRules->snapshot();
    std::unordered_set<std::string> seen;
    for (const auto& process : processes) {
        if (!process) continue;
        // A program that an allow or block rule already settles by its path is skipped, which
        // spares an inspection whose answer would not be needed for it.
        if (allowed->indexes.executablePaths.contains(process->blockRuleExecutablePath())) continue;
        if (process->appPath() && !process->appPath()->empty() && allowed->indexes.appPaths.contains(*process->appPath())) continue;
        if (deps_.blockRules->matchingRule(nullptr, process.get())) continue;
        std::string path = appleProgramPath(*process);
        if (path.empty()) continue;
        // Any known answer will do, "no" included; a path that names no file also counts as known.
        if (deps_.classifier->cachedAppleProgramClassification(path)) continue;
        // Keeps the order of first appearance: three processes of one program give one path. The
        // set takes a copy, so the path can still be moved into the result.
        if (seen.insert(path).second) paths.push_back(std::move(path));
    }
    return paths;
}

std::future<bool> ConnectionPolicyService::warmAppleProgramSigningCacheIfNeeded(const std::vector<std::string>& paths,
                                                                                  std::stop_token stop) {
    // std::function needs a callable that can be copied and a promise can only be moved, hence the
    // shared pointer.
    auto promise = std::make_shared<std::promise<bool>>();
    auto answer = promise->get_future();
    warmAppleProgramSigningCacheIfNeeded(paths, std::move(stop), [promise](bool classifiedAny) { promise->set_value(classifiedAny); });
    return answer;
}

// Calls done once: directly on the caller's thread when no usable path is left, otherwise on the
// queue after the loop. True means that at least one path was handed to classifyAppleProgram, not
// that a system program was found.
void ConnectionPolicyService::warmAppleProgramSigningCacheIfNeeded(const std::vector<std::string>& paths, std::stop_token stop,
                                                                   std::function<void(bool)> done) {
    std::vector<std::string> work;
    for (const auto& path : paths) {
        std::string trimmed(trimmedWhitespaceAndNewlines(path));
        if (!trimmed.empty()) work.push_back(std::move(trimmed));
    }
    // unique removes only neighbouring duplicates, so the sort must come first: "/b", "/a", "/b"
    // becomes "/a", "/b".
    std::sort(work.begin(), work.end());
    work.erase(std::unique(work.begin(), work.end()), work.end());

    if (work.empty()) {
        done(false);
        return;
    }
    const auto queue = deps_.warmingQueue ? deps_.warmingQueue : sharedWarmingQueue();
    // The task captures this pointer instead of the service, so it does not depend on the service
    // still existing; the classifier must outlive the task.
    AppleProgramClassifier* classifier = deps_.classifier;
    queue->async([classifier, work = std::move(work), stop = std::move(stop), done = std::move(done)] {
        bool classifiedAny = false;
        for (const auto& path : work) {
            // Checked between paths, so an inspection already running is finished first. done is
            // still called after a stop and tells whether anything was classified before it.
            if (stop.stop_requested()) break;
            // A verdict may have classified the path since the list was made; such a path does not
            // count as work done here.
            if (classifier->cachedAppleProgramClassification(path)) continue;
            classifier->classifyAppleProgram(path);
            classifiedAny = true;
        }
        done(classifiedAny);
    });
}

}  // namespace cg
