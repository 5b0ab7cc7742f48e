/*
 * Looks at the process IDs on a repeating main queue timer and, when they differ from the last
 * look, queues a sweep of the rules that end with their app. The sweep deletes the expired rules,
 * then the remembered decisions that belonged to them, then announces the change. The checks for
 * whether an app can be blocked this way go through the same matching as the sweep, so both agree
 * on what counts as the rule's app. Queued work holds anchor_ weakly and does nothing once the
 * service is gone.
 */
#include "services/until_quit_block_service.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "foundation/logger.h"
#include "foundation/notification_names.h"

namespace brenvik::services {

namespace {

bool hasUntilQuitRules(const cg::BlockRuleService& service) {
    // Read where they are kept: a copy of a list of many thousand rules at every look would
    // cost the main thread that much time and memory.
    const auto snapshot = service.snapshot();
    return std::any_of(snapshot->rules.begin(), snapshot->rules.end(),
                       [](const cg::BlockRule& r) { return r.untilQuitSince().has_value(); });
}

}  // namespace

UntilQuitBlockService& UntilQuitBlockService::shared() {
    // Stays allocated until the process ends, so its destructor does not run among those of other
    // statics.
    static auto* service = new UntilQuitBlockService(Services{&cg::BlockRuleService::shared(), &cg::InteractiveConnectionDecisionStore::shared(),
                                                              cg::NotificationCenter::defaultCenter(),
                                                              std::make_shared<RunningApplications>()});
    return *service;
}

UntilQuitBlockService::UntilQuitBlockService(Services services) : services_(std::move(services)) {}

UntilQuitBlockService::~UntilQuitBlockService() {
    // The anchor goes first: a callback already queued then finds its weak pointer empty and
    // returns before it touches the destroyed service.
    anchor_.reset();
    if (watchItem_) watchItem_->cancel();
}

void UntilQuitBlockService::startObserving() {
    if (observing_) return;
    observing_ = true;
    // Recorded before the sweep below, so a process that ends in between still shows up as a
    // change at the first look.
    lastProcessIDs_ = services_.applications->processIDs();
    scheduleWatch();
    removeExpiredRules();
}

void UntilQuitBlockService::scheduleWatch() {
    std::weak_ptr<Anchor> weak = anchor_;
    watchItem_ = cg::platform::mainQueue()->asyncAfter(kWatchInterval, [this, weak] {
        if (!weak.lock()) return;
        // Sets the next look before doing this one, so the early returns in watch() cannot end the
        // timer.
        scheduleWatch();
        watch();
    });
}

void UntilQuitBlockService::watch() {
    if (!hasUntilQuitRules(*services_.blockRules)) {
        // An empty list differs from any real one, so the first look after a new rule appears
        // leads to a sweep, even if its app quit before that look.
        lastProcessIDs_.clear();
        return;
    }
    auto pids = services_.applications->processIDs();
    if (pids == lastProcessIDs_) return;
    lastProcessIDs_ = std::move(pids);
    std::weak_ptr<Anchor> weak = anchor_;
    cg::platform::mainQueue()->async([this, weak] {
        if (weak.lock()) removeExpiredRules();
    });
}

bool UntilQuitBlockService::ruleAppMatches(const RunningApplication& application, const cg::BlockRule& rule) const {
    if (rule.appPath() && application.bundlePath && *application.bundlePath == *rule.appPath()) return true;
    if (rule.executablePath() && application.executablePath == *rule.executablePath()) return true;
    // The identifier comes last and finds an app that runs from another path than the rule's. It
    // needs the rule's app path to look the identifier up, so a rule with only an executable path
    // matches by that path alone.
    if (!rule.appPath() || !application.bundleIdentifier) return false;
    auto identifier = services_.applications->bundleIdentifierAt(*rule.appPath());
    return identifier && *identifier == *application.bundleIdentifier;
}

bool UntilQuitBlockService::isRuleAppRunning(const cg::BlockRule& rule) const {
    for (const auto& application : services_.applications->list()) {
        if (ruleAppMatches(application, rule)) return true;
    }
    return false;
}

bool UntilQuitBlockService::canBlockUntilQuit(const cg::Process& process) const {
    if (!process.appPath() && !process.bundleID()) return false;
    if (cg::trimmedWhitespaceAndNewlines(process.executablePath()).empty()) return false;
    // A temporary rule, not added to the Block List, lets the sweep's own matching answer the
    // question.
    return isRuleAppRunning(cg::BlockRule(process));
}

bool UntilQuitBlockService::canBlockUntilQuitSnapshot(const cg::InteractiveConnectionProcessSnapshot& snapshot) const {
    if (!snapshot.appPath && !snapshot.bundleID) return false;
    auto executable = cg::trimmedWhitespaceAndNewlines(snapshot.executablePath);
    if (executable.empty()) return false;
    // Takes the trimmed path because the matching compares paths exactly.
    return isRuleAppRunning(cg::BlockRule(std::nullopt, std::string(executable), snapshot.appPath));
}

bool UntilQuitBlockService::canBlockUntilQuitProgram(const std::string& executablePath) const {
    // The record finds the program's app as the activity table's records do: its desktop entry.
    return canBlockUntilQuit(cg::Process(0, "", executablePath, 0, 0, 0, 0));
}

void UntilQuitBlockService::removeExpiredRules() {
    std::vector<cg::BlockRule> untilQuit;
    for (const auto& rule : services_.blockRules->blockRules()) {
        if (rule.untilQuitSince()) untilQuit.push_back(rule);
    }
    // Leaves before the applications are listed when there is no rule to check.
    if (untilQuit.empty()) return;
    const auto applications = services_.applications->list();
    std::vector<cg::BlockRule> expired;
    for (const auto& rule : untilQuit) {
        // The extra second allows for a launch date slightly later than the rule. For a rule made
        // at 1000.0, a copy launched at 1000.6 keeps it, while one launched at 1001.4 does not.
        const double limit = *rule.untilQuitSince() + 1.0;
        const bool keeps = std::any_of(applications.begin(), applications.end(), [&](const RunningApplication& a) {
            // A copy without a launch date counts as started at 0, so it keeps the rule rather
            // than ending it on a guess.
            return ruleAppMatches(a, rule) && a.launchDate.value_or(0) <= limit;
        });
        if (!keeps) expired.push_back(rule);
    }
    if (expired.empty()) return;
    std::unordered_set<cg::UUID> ids;
    for (const auto& rule : expired) ids.insert(rule.id);
    services_.blockRules->deleteRules(ids);
    // Works from the copies in expired, since the service has already dropped the rules
    // themselves.
    pruneDecisions(expired);
    if (services_.center) services_.center->postMainThread(cg::notifications::BlockRulesDidChangeNotification);
    cg::Logger::debug([&] { return "UntilQuitBlockService: removed " + std::to_string(expired.size()) + " Block Until Quit rules"; });
}

void UntilQuitBlockService::pruneDecisions(const std::vector<cg::BlockRule>& removedRules) {
    std::set<std::string> paths;
    for (const auto& rule : removedRules) {
        if (rule.appPath()) paths.insert(*rule.appPath());
        if (rule.executablePath()) paths.insert(*rule.executablePath());
    }
    std::set<cg::UUID> ids;
    for (const auto& decision : services_.decisionStore->decisions()) {
        // Allow decisions and blocks of a narrower scope stay, even for the same program.
        if (decision.scope != cg::InteractiveConnectionDecisionScope::application ||
            decision.action != cg::InteractiveConnectionDecisionAction::block) {
            continue;
        }
        const auto& p = decision.process;
        // The id is compared as well, because a program's id can be its path.
        if ((p.appPath && paths.count(*p.appPath)) || paths.count(p.executablePath) || paths.count(p.id)) ids.insert(decision.id);
    }
    // A store that cannot be written keeps the decisions; the rules are gone all the same.
    if (!ids.empty()) (void)services_.decisionStore->removeDecisionIDs(ids);
}

}  // namespace brenvik::services
