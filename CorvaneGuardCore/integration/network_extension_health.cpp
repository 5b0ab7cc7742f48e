/*
 * Works out whether the filter service is doing its job and announces each change of that verdict.
 * A check combines whether the host is expected, whether its process is there and the last known
 * filter switch, and lets the evaluator choose the state. The switch is loaded asynchronously, and
 * an answer that differs from the last one triggers another check. Checks also follow from a
 * repeating timer, host changes and the service's observer. The monitor's state has no lock; timer
 * ticks and load results arrive on the main queue, so start() belongs there too.
 */
#include "integration/network_extension_health.h"

#include "foundation/logger.h"
#include "foundation/notification_names.h"
#include "integration/network_extension_service.h"
#include "integration/systemd_filter_host.h"

namespace cg {

// The order of the tests sets their priority, and only a missing process is given time. With a
// grace period of 10 and a first miss at 100, the result is still running at 109 and notRunning at
// 110. Each other outcome clears missingSince, so a later miss gets a full period.
NetworkExtensionHealth NetworkExtensionHealthEvaluator::evaluate(bool isExpectedToRun, std::optional<bool> isFilterEnabled,
                                                                 bool isProcessRunning, double now, bool isAnswering) {
    if (!isExpectedToRun) {
        missingSince.reset();
        return NetworkExtensionHealth::notApplicable;
    }
    // An unknown switch state (nullopt) does not equal false, so it is not reported as turned off.
    if (isFilterEnabled == false) {
        missingSince.reset();
        return NetworkExtensionHealth::turnedOff;
    }
    // A host that is gone and does not answer either has stopped: the failed load was the look.
    if (!isAnswering) {
        missingSince.reset();
        return NetworkExtensionHealth::notRunning;
    }
    if (isProcessRunning) {
        missingSince.reset();
        return NetworkExtensionHealth::running;
    }
    // Only the first miss sets the time; repeated checks must not push the deadline back.
    if (!missingSince) missingSince = now;
    return now - *missingSince >= gracePeriod ? NetworkExtensionHealth::notRunning : NetworkExtensionHealth::running;
}

bool ExtensionProcessLocator::isRunning() {
    // Ask again in the background so a missed signal heals by the next check.
    presence_->refresh();
    auto current = presence_->runningHostPid();
    if (cachedPID_ && current == cachedPID_) return true;
    // A different pid still counts as running, so a restarted host is not taken for a missing one.
    if (current) {
        cachedPID_ = current;
        return true;
    }
    cachedPID_.reset();
    return false;
}

// Nothing is observed or scheduled yet: weak_from_this() works only once a shared_ptr owns the
// object, so that is left to start().
NetworkExtensionHealthMonitor::NetworkExtensionHealthMonitor(Dependencies dependencies,
                                                             std::shared_ptr<platform::Queue> mainQueue,
                                                             double gracePeriod, std::shared_ptr<NotificationCenter> center)
    : deps_(std::move(dependencies)), mainQueue_(std::move(mainQueue)), center_(std::move(center)),
      evaluator_(gracePeriod) {}

std::shared_ptr<NetworkExtensionHealthMonitor> NetworkExtensionHealthMonitor::shared() {
    static std::shared_ptr<NetworkExtensionHealthMonitor> instance = [] {
        // One host object serves both as the filter manager and as the source of process presence.
        auto host = SystemdFilterHost::shared();
        return create(NetworkExtensionService::shared(), host, host, platform::mainQueue());
    }();
    return instance;
}

std::shared_ptr<NetworkExtensionHealthMonitor> NetworkExtensionHealthMonitor::create(
    std::shared_ptr<NetworkExtensionService> service, std::shared_ptr<FilterManager> filterManager,
    std::shared_ptr<FilterHostPresence> presence, std::shared_ptr<platform::Queue> mainQueue) {
    auto locator = std::make_shared<ExtensionProcessLocator>(presence);
    // The callbacks hold the service weakly so that the monitor does not keep it alive. Once it is
    // gone, the host counts as not expected and the health becomes notApplicable.
    std::weak_ptr<NetworkExtensionService> weakService = service;
    Dependencies deps;
    // A host whose filter could not be switched on is still watched: its banner says so.
    deps.isExpectedToRun = [weakService] {
        auto s = weakService.lock();
        return s && s->isFilterHostSettled();
    };
    deps.isProcessRunning = [locator] { return locator->isRunning(); };
    deps.hostDidNotAnswer = [weakService] {
        auto s = weakService.lock();
        return s && s->filterHostDidNotAnswer();
    };
    deps.loadIsFilterEnabled = [filterManager](std::function<void(std::optional<bool>)> completion) {
        filterManager->loadFromPreferences(
            [filterManager, completion = std::move(completion)](std::optional<PlatformError> error) {
                // A failed load is passed on as nullopt, which didLoadFilterEnabled reads as "did
                // not answer", distinct from a filter that is switched off.
                if (error) {
                    completion(std::nullopt);
                } else {
                    completion(filterManager->configuration().isEnabled);
                }
            });
    };
    deps.uptime = [] {
        // The steady clock is not affected by changes to the system time, which would otherwise
        // stretch or cut the grace period.
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    deps.observeConfigurationChanges = [filterManager, mainQueue](std::function<void()> callback) {
        return filterManager->observeConfigurationChanges(std::move(callback), mainQueue);
    };
    deps.observeHostChanges = [presence, mainQueue](std::function<void()> callback) {
        return presence->observeChanges(std::move(callback), mainQueue);
    };
    auto monitor = std::make_shared<NetworkExtensionHealthMonitor>(std::move(deps), mainQueue);
    // A refused switch opens the main window at once; its banner comes with it, not at the
    // next tick.
    std::weak_ptr<NetworkExtensionHealthMonitor> weak = monitor;
    service->addObserver([weak] {
        // Without a timer the monitor has not been started, and the service's changes are ignored.
        if (auto m = weak.lock(); m && m->timer_) m->check();
    });
    return monitor;
}

void NetworkExtensionHealthMonitor::start() {
    // The timer doubles as the "started" mark, so a second call does not register the observers
    // twice.
    if (timer_) return;
    std::weak_ptr<NetworkExtensionHealthMonitor> weak = weak_from_this();
    if (deps_.observeConfigurationChanges) {
        configurationObserver_ = deps_.observeConfigurationChanges([weak] {
            auto self = weak.lock();
            if (!self || self->isLoading_) return;
            self->loadFilterEnabled();
        });
    }
    if (deps_.observeHostChanges) {
        hostObserver_ = deps_.observeHostChanges([weak] {
            if (auto self = weak.lock()) self->hostChanged();
        });
    }
    // The timer is set before the first check, so an observer that calls start() during that check
    // returns at the guard.
    scheduleTimer();
    check();
}

void NetworkExtensionHealthMonitor::hostChanged() {
    if (!deps_.isExpectedToRun()) return check();
    // Backdates the miss by the whole grace period, so an observed exit is not given the wait that
    // a miss found by polling gets. At uptime 500 with a period of 10 it is set to 490, and the
    // check below finds the period used up.
    if (!deps_.isProcessRunning()) evaluator_.missingSince = deps_.uptime() - evaluator_.gracePeriod;
    check();
}

void NetworkExtensionHealthMonitor::scheduleTimer() {
    std::weak_ptr<NetworkExtensionHealthMonitor> weak = weak_from_this();
    // Each tick fires once and arms the next. The weak reference lets the monitor be destroyed
    // while a tick is pending.
    timer_ = mainQueue_->asyncAfter(kCheckInterval, [weak] {
        if (auto self = weak.lock()) {
            self->scheduleTimer();
            self->check();
        }
    });
}

void NetworkExtensionHealthMonitor::loadFilterEnabled() {
    isLoading_ = true;
    std::weak_ptr<NetworkExtensionHealthMonitor> weak = weak_from_this();
    auto queue = mainQueue_;
    deps_.loadIsFilterEnabled([weak, queue](std::optional<bool> enabled) {
        // The completion may run on another thread, so the result moves to the main queue before
        // it touches any state.
        queue->async([weak, enabled] {
            if (auto self = weak.lock()) self->didLoadFilterEnabled(enabled);
        });
    });
}

void NetworkExtensionHealthMonitor::didLoadFilterEnabled(std::optional<bool> enabled) {
    isLoading_ = false;
    const bool answering = enabled.has_value();
    // The new check must depend on a changed answer: check() starts a load while the host is
    // missing, so checking after every reply would make the two call each other without pause.
    if (enabled != isFilterEnabled_ || answering != isAnswering_) {
        isFilterEnabled_ = enabled;
        isAnswering_ = answering;
        check();
    }
}

void NetworkExtensionHealthMonitor::check() {
    if (!deps_.isExpectedToRun()) {
        wasExpectedToRun_ = false;
        // Forgets what was learned about the previous run, so the next expected run starts with an
        // unknown switch and a host presumed to answer.
        isFilterEnabled_.reset();
        isAnswering_ = true;
        evaluator_.missingSince.reset();
        setHealth(NetworkExtensionHealth::notApplicable);
        return;
    }
    const bool wasExpected = wasExpectedToRun_;
    wasExpectedToRun_ = true;
    // On the first check of a run no load has finished yet, so the service's own finding that the
    // host did not answer is used.
    if (!wasExpected && deps_.hostDidNotAnswer && deps_.hostDidNotAnswer()) isAnswering_ = false;
    const bool running = deps_.isProcessRunning();
    // A load is started at the beginning of a run, when the process is missing, or while a warning
    // stands so that recovery is noticed. The evaluation below does not wait for it and uses the
    // last known switch state.
    if (!isLoading_ && (!wasExpected || !running || isWarning(health_))) loadFilterEnabled();
    setHealth(evaluator_.evaluate(true, isFilterEnabled_, running, deps_.uptime(), isAnswering_));
}

void NetworkExtensionHealthMonitor::setHealth(NetworkExtensionHealth health) {
    if (health == health_) return;
    if (isWarning(health)) {
        Logger::error("Filter service isn't filtering: " + caseName(health));
    } else if (isWarning(health_)) {
        Logger::info("Filter service is filtering again");
    }
    // Stored before anyone is told, so observers that read the health see the new value.
    health_ = health;
    // Iterates over a copy because an observer may add or remove observers. One removed during
    // this round can still be called once more.
    auto observers = observers_;
    for (auto& [id, observer] : observers) observer();
    center_->post(notifications::NetworkExtensionHealthDidChangeNotification, this);
}

std::uint64_t NetworkExtensionHealthMonitor::addObserver(std::function<void()> observer) {
    // Ids count upwards, so the id of a removed observer is not handed to a later one. The new
    // observer is not called with the current state.
    auto id = nextObserverID_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void NetworkExtensionHealthMonitor::removeObserver(std::uint64_t id) { observers_.erase(id); }

}  // namespace cg
