#pragma once
// Watches, once the filter host is installed and allowed, whether it still runs and whether its
// filter is still switched on; a missing process is reported only after a grace period.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "foundation/notification_center.h"
#include "integration/network_extension_status.h"
#include "integration/system_extension_platform.h"
#include "platform/dispatch.h"

namespace cg {

class NetworkExtensionService;

struct NetworkExtensionHealthEvaluator {
    explicit NetworkExtensionHealthEvaluator(double gracePeriod = 20) : gracePeriod(gracePeriod) {}

    // isAnswering: false once the host's filter configuration could not be read (it does not
    // answer, whether or not the system still names a process for it); such a host does not
    // filter and counts at once as not running, the failed load having been its grace.
    NetworkExtensionHealth evaluate(bool isExpectedToRun, std::optional<bool> isFilterEnabled, bool isProcessRunning,
                                    double now, bool isAnswering = true);

    double gracePeriod;                 // seconds
    std::optional<double> missingSince;  // uptime at which the process was first missed
};

// Finds the running filter host by what the system says owns it (its unit's main process or
// its bus name's owner), never by a process's file name, which anyone can choose.
class ExtensionProcessLocator {
public:
    explicit ExtensionProcessLocator(std::shared_ptr<FilterHostPresence> presence) : presence_(std::move(presence)) {}
    bool isRunning();
    const std::optional<pid_t>& cachedPID() const { return cachedPID_; }

private:
    std::shared_ptr<FilterHostPresence> presence_;
    std::optional<pid_t> cachedPID_;
};

class NetworkExtensionHealthMonitor : public std::enable_shared_from_this<NetworkExtensionHealthMonitor> {
public:
    struct Dependencies {
        std::function<bool()> isExpectedToRun;
        std::function<bool()> isProcessRunning;
        // Calls the completion (on any thread) with the filter's enabled flag, none on failure.
        std::function<void(std::function<void(std::optional<bool>)>)> loadIsFilterEnabled;
        std::function<double()> uptime;  // seconds, monotonic
        // Registers for filter-configuration changes; the callback runs on the main queue.
        std::function<Subscription(std::function<void()>)> observeConfigurationChanges;
        // Registers for the system's word that the filter host came or went (its bus name's
        // owner); the callback runs on the main queue. A host seen gone that way counts as gone
        // at once: the grace period is for a look that may have missed it. Null: none.
        std::function<Subscription(std::function<void()>)> observeHostChanges;
        // True when the host already failed to answer a load (the controller's own, at its
        // switch-on): the first check need not wait for another load's timeout. Null: never.
        std::function<bool()> hostDidNotAnswer;
    };

    static constexpr std::chrono::seconds kCheckInterval{10};

    NetworkExtensionHealthMonitor(Dependencies dependencies, std::shared_ptr<platform::Queue> mainQueue,
                                  double gracePeriod = 20,
                                  std::shared_ptr<NotificationCenter> center = NotificationCenter::defaultCenter());
    // Built on the shared filter-host controller and the Linux layer.
    static std::shared_ptr<NetworkExtensionHealthMonitor> shared();
    // The monitor of a filter-host controller: watched once its host is installed and switching
    // its filter on was answered; the filter's switch read from the filter manager.
    static std::shared_ptr<NetworkExtensionHealthMonitor> create(std::shared_ptr<NetworkExtensionService> service,
                                                                 std::shared_ptr<FilterManager> filterManager,
                                                                 std::shared_ptr<FilterHostPresence> presence,
                                                                 std::shared_ptr<platform::Queue> mainQueue);

    NetworkExtensionHealth health() const { return health_; }
    // Starts the timer and the configuration watch and checks at once; a second call does nothing.
    void start();
    void check();

    std::uint64_t addObserver(std::function<void()> observer);
    void removeObserver(std::uint64_t id);

    // For tests and diagnostics.
    const std::optional<bool>& isFilterEnabled() const { return isFilterEnabled_; }
    bool isLoadingFilterConfiguration() const { return isLoading_; }
    const NetworkExtensionHealthEvaluator& evaluator() const { return evaluator_; }

private:
    void scheduleTimer();
    void loadFilterEnabled();
    void didLoadFilterEnabled(std::optional<bool> enabled);
    void hostChanged();
    void setHealth(NetworkExtensionHealth health);

    Dependencies deps_;
    std::shared_ptr<platform::Queue> mainQueue_;
    std::shared_ptr<NotificationCenter> center_;
    NetworkExtensionHealth health_ = NetworkExtensionHealth::notApplicable;
    NetworkExtensionHealthEvaluator evaluator_;
    std::optional<bool> isFilterEnabled_;
    bool isAnswering_ = true;
    bool isLoading_ = false;
    bool wasExpectedToRun_ = false;
    std::shared_ptr<platform::WorkItem> timer_;
    Subscription configurationObserver_;
    Subscription hostObserver_;
    std::map<std::uint64_t, std::function<void()>> observers_;
    std::uint64_t nextObserverID_ = 1;
};

}  // namespace cg
