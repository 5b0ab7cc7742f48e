#pragma once
// Ends "Block Until Quit" rules: a whole-app Block List rule with the time it was made blocks the
// app only while the copy that was running then keeps running. Once at launch and whenever the
// set of running processes changes, every such rule whose app no longer runs (or runs only as a
// copy started more than a second after the rule) is deleted with the app-wide block decisions
// remembered for it. Linux announces no launches or quits to the desktop: while such rules
// exist, the process list is looked at every 3 seconds. Main thread only.

#include <sys/types.h>

#include <memory>
#include <vector>

#include "approval/decision_store.h"
#include "approval/interactive_connection_records.h"
#include "flow/block_rule_service.h"
#include "flow/process.h"
#include "foundation/notification_center.h"
#include "platform/dispatch.h"
#include "services/running_programs.h"

namespace brenvik::services {

class UntilQuitBlockService {
public:
    static constexpr cg::platform::Duration kWatchInterval = std::chrono::seconds(3);

    struct Services {
        cg::BlockRuleService* blockRules = nullptr;
        cg::InteractiveConnectionDecisionStore* decisionStore = nullptr;
        std::shared_ptr<cg::NotificationCenter> center;
        std::shared_ptr<const RunningApplications> applications;
    };

    static UntilQuitBlockService& shared();
    explicit UntilQuitBlockService(Services services);
    ~UntilQuitBlockService();
    UntilQuitBlockService(const UntilQuitBlockService&) = delete;
    UntilQuitBlockService& operator=(const UntilQuitBlockService&) = delete;

    // Starts watching the running processes and sweeps once; a second call does nothing.
    void startObserving();
    bool isObserving() const { return observing_; }
    // The sweep.
    void removeExpiredRules();

    bool ruleAppMatches(const RunningApplication& application, const cg::BlockRule& rule) const;
    bool isRuleAppRunning(const cg::BlockRule& rule) const;
    // Only an app (an app bundle, or on Linux a desktop entry that launches it) that runs now
    // can be blocked until it quits.
    bool canBlockUntilQuit(const cg::Process& process) const;
    bool canBlockUntilQuitSnapshot(const cg::InteractiveConnectionProcessSnapshot& snapshot) const;
    // A program named by its executable's path (the automation tools).
    bool canBlockUntilQuitProgram(const std::string& executablePath) const;
    // Forgets the app-wide block decisions that belonged to removed rules.
    void pruneDecisions(const std::vector<cg::BlockRule>& removedRules);

private:
    struct Anchor {};
    void scheduleWatch();
    void watch();

    Services services_;
    std::shared_ptr<Anchor> anchor_ = std::make_shared<Anchor>();
    bool observing_ = false;
    std::shared_ptr<cg::platform::WorkItem> watchItem_;
    std::vector<pid_t> lastProcessIDs_;
};

}  // namespace brenvik::services
