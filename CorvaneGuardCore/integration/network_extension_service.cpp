/*
 * Drives the filter host through a status: requests go out through submit(), answers come back as
 * delegate callbacks, and most of them end in setStatus(). Reaching installed starts a second
 * chain, in which setUpFilter() loads the filter configuration and, unless it already filters,
 * saves it switched on. The outcome of that chain is kept in the permission flag and the set-up
 * failure fields, not in the status, so readers combine both. Switching off and changes made
 * elsewhere also load first and then decide, with onMain() bringing each completion back. No lock
 * guards the state, so calls have to stay on the main queue.
 */
#include "integration/network_extension_service.h"

#include <sys/stat.h>
#include <unistd.h>


#include "foundation/logger.h"
#include "foundation/notification_names.h"
#include "foundation/rules_owner.h"
#include "integration/systemd_filter_host.h"
#include "platform/defaults.h"

namespace cg {

namespace {
// The default load and store below share this key; under another name the recorded build would no
// longer be found and would read as none.
constexpr const char* kLastInstalledBuildKey = "lastInstalledNetworkExtensionBuildNumber";
}  // namespace

// Fills in the collaborators the caller left empty. Nothing is submitted or observed here, because
// weak_from_this() yields an empty pointer until a shared_ptr owns the object; that work waits for
// start().
NetworkExtensionService::NetworkExtensionService(Environment environment) : env_(std::move(environment)) {
    if (!env_.mainQueue) env_.mainQueue = platform::mainQueue();
    if (!env_.notificationCenter) env_.notificationCenter = NotificationCenter::defaultCenter();
    // With this default no reinstall is ever decided and no replacement is ever cancelled, since
    // both decisions require a running host.
    if (!env_.isExtensionProcessRunning) env_.isExtensionProcessRunning = [] { return false; };
    if (!env_.loadLastInstalledBuildNumber) {
        env_.loadLastInstalledBuildNumber = []() -> std::optional<std::string> {
            auto value = platform::DefaultsStore::standard()->value(kLastInstalledBuildKey);
            // A value of another type counts as no record, so get<std::string>() is reached only
            // for a string.
            if (!value || !value->is_string()) return std::nullopt;
            return value->get<std::string>();
        };
    }
    if (!env_.storeLastInstalledBuildNumber) {
        env_.storeLastInstalledBuildNumber = [](std::optional<std::string> value) {
            if (value) {
                platform::DefaultsStore::standard()->set(kLastInstalledBuildKey, *value);
            } else {
                platform::DefaultsStore::standard()->remove(kLastInstalledBuildKey);
            }
        };
    }
}

// Ownership by the shared_ptr has to come before start(), which hands out weak references to the
// service.
std::shared_ptr<NetworkExtensionService> NetworkExtensionService::create(Environment environment) {
    std::shared_ptr<NetworkExtensionService> service(new NetworkExtensionService(std::move(environment)));
    service->start();
    return service;
}

std::shared_ptr<NetworkExtensionService> NetworkExtensionService::shared() {
    // The static keeps the service for the rest of the process. One host object serves as both
    // extension manager and filter manager, and the load, store and notification centre left unset
    // here get the constructor's defaults.
    static std::shared_ptr<NetworkExtensionService> instance = [] {
        auto host = SystemdFilterHost::shared();
        Environment environment;
        environment.extensionManager = host;
        environment.filterManager = host;
        environment.mainQueue = platform::mainQueue();
        environment.isExtensionProcessRunning = [host] { return host->runningHostPid().has_value(); };
        environment.embeddedExtensionBundlePath = defaultEmbeddedExtensionBundlePath();
        // Evaluated anew at each refreshRulesOwner(), so a change of the console user is picked up
        // without rebuilding the service.
        environment.rulesNotTakenReason = [] {
            return cg::rulesNotTakenReason(*UserAccounts::system(), ::getuid(), seatManagerRuns());
        };
        return create(std::move(environment));
    }();
    return instance;
}

void NetworkExtensionService::start() {
    // A preview stops before any observer, request or timer is set up, so it needs neither
    // manager.
    if (env_.isDesignTimePreview) {
        setStatus(NetworkExtensionStatus::notInstalled());
        return;
    }
    startObservingExtensionChanges();
    // Filtering switched on outside the app (root's own SaveConfiguration) is the app's state too:
    // the quit question and the status follow what the host holds, not only the app's own saves.
    if (env_.filterManager) {
        // The subscription is a member of this service, so a strong capture in its callback could
        // keep the service alive through itself.
        std::weak_ptr<NetworkExtensionService> weak = weak_from_this();
        configurationObserver_ = env_.filterManager->observeConfigurationChanges(
            [weak] {
                if (auto self = weak.lock()) self->hostConfigurationChanged();
            },
            env_.mainQueue);
    }
    refreshStatus();
    std::weak_ptr<NetworkExtensionService> weak = weak_from_this();
    // The delay gives the properties request from refreshStatus() time to be answered. If the
    // status is still not installed when the check runs, the check does nothing.
    env_.mainQueue->asyncAfter(kReinstallCheckDelay, [weak] {
        if (auto self = weak.lock()) self->checkAndReinstallNetworkExtensionIfNeeded();
    });
}

// Turns false for the length of each refresh, because refreshStatus() passes through the checking
// status; permissionGranted_ itself survives that.
bool NetworkExtensionService::isExtensionReady() const {
    return status_.kind() == NetworkExtensionStatus::Case::installed && permissionGranted_;
}

bool NetworkExtensionService::isFilterHostSettled() const {
    return status_.kind() == NetworkExtensionStatus::Case::installed && (permissionGranted_ || filterSetupFailed_);
}

std::uint64_t NetworkExtensionService::addObserver(std::function<void()> observer) {
    auto id = nextObserverID_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

// An unknown id is ignored. An observer removed while a notification is running is still called in
// that round, which works on a copy.
void NetworkExtensionService::removeObserver(std::uint64_t id) { observers_.erase(id); }

void NetworkExtensionService::notifyObservers() {
    // A copy, so an observer may remove itself.
    auto observers = observers_;
    for (auto& [id, observer] : observers) observer();
}

// The one place where the status changes. Observers are told first, then the notification is
// posted, and last the filter set-up starts if the status is installed. permissionGranted_ is left
// alone, so it can still be true from before the change.
void NetworkExtensionService::setStatus(NetworkExtensionStatus status) {
    // An equal status is stored but not announced and starts no set-up. A refresh of an installed
    // host still does both, because it goes installed, checking, installed: two changes, the
    // second of which runs setUpFilter() again.
    if (status == status_) {
        status_ = std::move(status);
        return;
    }
    status_ = std::move(status);
    // A refusal answered the set-up of the host as it was; a new state gets a new set-up.
    filterSetupFailed_ = false;
    filterSetupFailure_.reset();
    filterHostDidNotAnswer_ = false;
    notifyObservers();
    env_.notificationCenter->post(notifications::NEStatusChangedNotification, this);
    if (status_.kind() == NetworkExtensionStatus::Case::installed) setUpFilter();
}

// Tells the observers only; unlike a status change, this posts nothing to the notification centre.
void NetworkExtensionService::setPermissionGranted(bool granted) {
    if (granted == permissionGranted_) return;
    permissionGranted_ = granted;
    notifyObservers();
}

void NetworkExtensionService::setFilterSetupFailed(bool failed) {
    if (failed == filterSetupFailed_) return;
    filterSetupFailed_ = failed;
    notifyObservers();
}

// Clears the did-not-answer flag on every call, even when the failure stays the same, so a caller
// that wants the flag set must set it afterwards.
void NetworkExtensionService::setFilterSetupFailure(std::optional<PlatformError> failure) {
    filterHostDidNotAnswer_ = false;
    // Compared before the move below, which would leave nothing to compare with.
    const bool same = failure == filterSetupFailure_;
    filterSetupFailure_ = std::move(failure);
    if (!same) notifyObservers();
}

void NetworkExtensionService::submit(ExtensionRequestKind kind) {
    auto request = std::make_shared<ExtensionRequest>(kind, extensionIdentifier);
    env_.extensionManager->submitRequest(request, env_.mainQueue, weak_from_this());
}

// The checking status is set before the request goes out, so that whatever the answer sets comes
// after it and is not overwritten.
void NetworkExtensionService::installNetworkExtension() {
    setStatus(NetworkExtensionStatus::isCheckingStatus());
    submit(ExtensionRequestKind::activation);
}

void NetworkExtensionService::uninstallNetworkExtension() {
    setStatus(NetworkExtensionStatus::uninstalling());
    submit(ExtensionRequestKind::deactivation);
}

// Logs and notifies only when the reason differs from the last one, so repeated refreshes with the
// same reason stay quiet. A missing callback counts as no reason.
void NetworkExtensionService::refreshRulesOwner() {
    auto reason = env_.rulesNotTakenReason ? env_.rulesNotTakenReason() : std::nullopt;
    if (reason == rulesNotTakenReason_) return;
    if (reason) Logger::error("The filter service does not take this user's rules: " + *reason);
    rulesNotTakenReason_ = std::move(reason);
    notifyObservers();
}

void NetworkExtensionService::refreshStatus() {
    // The user at the console changes without the host's state changing; each look asks again.
    refreshRulesOwner();
    setStatus(NetworkExtensionStatus::isCheckingStatus());
    Logger::debug("Filter service: refreshStatus");
    submit(ExtensionRequestKind::properties);
}

void NetworkExtensionService::requestFoundProperties(const ExtensionRequestPtr&,
                                                     const std::vector<ExtensionProperties>& properties) {
    // Dropped before the records are read, so a host that is gone, being removed or without a
    // readable build does not keep the number of an earlier one.
    activeBuildNumber_.reset();
    std::vector<ExtensionProperties> kept;
    for (const auto& record : properties) {
        if (record.bundleIdentifier == extensionIdentifier) kept.push_back(record);
    }
    if (kept.empty()) {
        setStatus(NetworkExtensionStatus::notInstalled());
        return;
    }
    // A single record is applied even while it is uninstalling and then shows as such. Among
    // several, the first that is not uninstalling wins; if all are uninstalling, the status is not
    // installed.
    if (kept.size() == 1) {
        applyProperties(kept.front());
    } else {
        Logger::debug([&] { return "Found multiple properties for extension: " + describe(kept); });
        const ExtensionProperties* active = nullptr;
        for (const auto& record : kept) {
            if (!record.isUninstalling) {
                active = &record;
                break;
            }
        }
        if (active) {
            applyProperties(*active);
        } else {
            setStatus(NetworkExtensionStatus::notInstalled());
        }
    }
    Logger::debug([&] {
        return "Found properties for extension: " + describe(kept) + ", status: " + status_.caseName();
    });
}

// The order of the tests is the precedence: a record both uninstalling and enabled shows as
// uninstalling, and one both awaiting approval and enabled shows as needing approval. The build
// number is set before setStatus(), whose observers run at once and may read it.
void NetworkExtensionService::applyProperties(const ExtensionProperties& properties) {
    if (properties.isUninstalling) {
        setStatus(NetworkExtensionStatus::uninstalling());
    } else if (properties.isAwaitingUserApproval) {
        setStatus(NetworkExtensionStatus::needsUserApproval());
    } else if (properties.isEnabled) {
        // A host whose build cannot be read reports no build rather than an empty one.
        if (!properties.bundleVersion.empty()) activeBuildNumber_ = properties.bundleVersion;
        setStatus(NetworkExtensionStatus::installed());
    } else {
        setStatus(NetworkExtensionStatus::needsUserApproval());
    }
}

void NetworkExtensionService::requestDidFinish(const ExtensionRequestPtr& request, ExtensionRequestResult result) {
    // The request is finished whatever the result, so its cancellation mark goes too and the set
    // does not keep the request alive.
    cancelledReplacementRequests_.erase(request);
    if (result != ExtensionRequestResult::completed) {
        std::string message = "Filter service request failed with result: " + describe(result);
        Logger::error(message);
        setStatus(NetworkExtensionStatus::error(message));
        return;
    }
    if (request->identifier() == extensionIdentifier) refreshStatus();
}

void NetworkExtensionService::requestDidFail(const ExtensionRequestPtr& request, const PlatformError& error) {
    // Handled before the general case, which would put the whole status into error;
    // restartFilterHost() never changed the status, so there is nothing to undo.
    if (request->kind() == ExtensionRequestKind::restart) {
        // The host is where it was; the banner that offered the restart says why it did not happen.
        Logger::error("Failed to restart the filter host: " + error.localizedDescription);
        setFilterSetupFailure(error);
        return;
    }
    bool wasCancelledReplacement = cancelledReplacementRequests_.erase(request) > 0;
    // A cancellation asked for by actionForReplacingExtension() comes back as a failure. The
    // install had left the status at checking, so a refresh is needed to read the real state
    // again.
    if (wasCancelledReplacement) {
        Logger::info("Filter service replacement cancelled as intended: " + error.localizedDescription);
        refreshStatus();
        return;
    }
    Logger::error("Filter service request failed: " + error.localizedDescription);
    setStatus(NetworkExtensionStatus::error(filterServiceRequestFailureMessage(error, request->kind())));
}

void NetworkExtensionService::requestNeedsUserApproval(const ExtensionRequestPtr&) {
    Logger::debug("requestNeedsUserApproval");
    setStatus(NetworkExtensionStatus::needsUserApproval());
}

// Cancels only when build and short version both match and the host runs; a stopped host of the
// same version is replaced, which gives it a chance to start again. The request is remembered so
// that requestDidFail() can tell this cancellation from a real failure.
ReplacementAction NetworkExtensionService::actionForReplacingExtension(const ExtensionRequestPtr& request,
                                                                       const ExtensionProperties& existing,
                                                                       const ExtensionProperties& replacement) {
    if (existing.bundleVersion == replacement.bundleVersion &&
        existing.bundleShortVersion == replacement.bundleShortVersion && env_.isExtensionProcessRunning()) {
        cancelledReplacementRequests_.insert(request);
        Logger::info("Keeping the running filter service " + existing.bundleShortVersion + " (" +
                     existing.bundleVersion + "): the replacement has the same version");
        return ReplacementAction::cancel;
    }
    Logger::debug("✅ actionForReplacingExtension = .replace");
    return ReplacementAction::replace;
}

// The completion may run on any thread and may outlive the service. It therefore holds the queue
// itself and only a weak reference, which is locked on the main queue; if the service is gone by
// then, the handler is skipped.
FilterManager::Completion NetworkExtensionService::onMain(
    void (NetworkExtensionService::*handler)(std::optional<PlatformError>)) {
    std::weak_ptr<NetworkExtensionService> weak = weak_from_this();
    auto queue = env_.mainQueue;
    return [weak, queue, handler](std::optional<PlatformError> error) {
        queue->async([weak, handler, error = std::move(error)]() mutable {
            if (auto self = weak.lock()) ((*self).*handler)(std::move(error));
        });
    };
}

void NetworkExtensionService::startFilterManager() {
    // Clears the last failure first, so observers see none while the new attempt is under way.
    // filterSetupFailed_ keeps its value until the attempt is answered.
    setFilterSetupFailure(std::nullopt);
    setUpFilter();
}

void NetworkExtensionService::restartFilterHost() {
    setFilterSetupFailure(std::nullopt);
    submit(ExtensionRequestKind::restart);
}

void NetworkExtensionService::setUpFilter() {
    refreshRulesOwner();
    env_.filterManager->loadFromPreferences(onMain(&NetworkExtensionService::didLoadForStart));
}

void NetworkExtensionService::didLoadForStart(std::optional<PlatformError> error) {
    if (error) {
        Logger::error("Failed to load the filter configuration: " + error->localizedDescription);
        setFilterSetupFailure(*error);
        // Has to follow setFilterSetupFailure(), which resets it. Only a failed load sets this
        // flag; a failed save means the host had answered the load.
        filterHostDidNotAnswer_ = true;
        setFilterSetupFailed(true);
        return;
    }
    FilterConfiguration configuration = env_.filterManager->configuration();
    // A host that already filters sockets needs no save: the description and the DNS flag the
    // app would write change nothing it does, and every save asks the user for permission.
    const FilterProviderConfiguration sockets{true, false};
    // Missing provider settings are read as the sockets-only ones, so an enabled configuration
    // without any also ends here. One that is disabled, or enabled with other settings, goes on to
    // the save.
    if (configuration.isEnabled && configuration.providerConfiguration.value_or(sockets) == sockets) {
        Logger::debug("✅ The filter configuration already filters");
        setPermissionGranted(true);
        setFilterSetupFailure(std::nullopt);
        setFilterSetupFailed(false);
        return;
    }
    configuration.isEnabled = true;
    configuration.providerConfiguration = FilterProviderConfiguration{true, false};
    configuration.localizedDescription = "Brenvik filter service";
    configuration.disableEncryptedDNSSettings = true;
    // The save takes no configuration of its own, so the edited one must be handed to the manager
    // first.
    env_.filterManager->setConfiguration(configuration);
    env_.filterManager->saveToPreferences(onMain(&NetworkExtensionService::didSaveForStart));
}

void NetworkExtensionService::hostConfigurationChanged() {
    // Only the switch that the app did not make is learned here; one switched off shows as the
    // health monitor's "turned off".
    if (status_.kind() != NetworkExtensionStatus::Case::installed || permissionGranted_) return;
    env_.filterManager->loadFromPreferences(onMain(&NetworkExtensionService::didLoadAfterChange));
}

void NetworkExtensionService::didLoadAfterChange(std::optional<PlatformError> error) {
    // The status and the flag are tested again because the load is asynchronous: the host may have
    // left the installed state, or the app's own switch-on may have succeeded, since
    // hostConfigurationChanged() looked. A load error is dropped here, as nobody asked for this
    // attempt.
    if (error || status_.kind() != NetworkExtensionStatus::Case::installed || permissionGranted_) return;
    const FilterConfiguration configuration = env_.filterManager->configuration();
    const FilterProviderConfiguration sockets{true, false};
    if (!configuration.isEnabled || configuration.providerConfiguration.value_or(sockets) != sockets) return;
    Logger::info("The filter service was switched on outside the app");
    setPermissionGranted(true);
    setFilterSetupFailure(std::nullopt);
    setFilterSetupFailed(false);
}

// A failed save leaves permissionGranted_ as it was and records the reason, which is enough for
// isFilterHostSettled() to hold while the host is installed.
void NetworkExtensionService::didSaveForStart(std::optional<PlatformError> error) {
    if (error) {
        Logger::error("Failed to save the filter configuration: " + error->localizedDescription);
        setFilterSetupFailure(*error);
        setFilterSetupFailed(true);
        return;
    }
    Logger::debug("✅ Successfully saved the filter configuration");
    setPermissionGranted(true);
    setFilterSetupFailure(std::nullopt);
    setFilterSetupFailed(false);
}

// Loads before saving, so that switching off changes only the enabled flag and keeps the other
// settings the host holds.
void NetworkExtensionService::stopFilterManager() {
    env_.filterManager->loadFromPreferences(onMain(&NetworkExtensionService::didLoadForStop));
}

void NetworkExtensionService::didLoadForStop(std::optional<PlatformError> error) {
    // Failures on the way to switching off are only logged; the set-up failure fields speak of
    // switching on and restarting.
    if (error) {
        Logger::error("Failed to load the filter configuration: " + error->localizedDescription);
        return;
    }
    FilterConfiguration configuration = env_.filterManager->configuration();
    configuration.isEnabled = false;
    env_.filterManager->setConfiguration(configuration);
    env_.filterManager->saveToPreferences(onMain(&NetworkExtensionService::didSaveForStop));
}

void NetworkExtensionService::didSaveForStop(std::optional<PlatformError> error) {
    if (error) {
        // The filter may still be on, so the flag keeps saying what it said.
        Logger::error("Failed to save the filter configuration: " + error->localizedDescription);
        return;
    }
    // Cleared only after the save succeeded. From then on hostConfigurationChanged() no longer
    // returns early for an installed host, so a later switch-on from outside is noticed.
    setPermissionGranted(false);
}

void NetworkExtensionService::startObservingExtensionChanges() {
    auto error = env_.extensionManager->addWorkspaceObserver(weak_from_this(), env_.mainQueue);
    // Not fatal: the service goes on without these events, and its status then follows its own
    // requests and refreshes.
    if (error) {
        Logger::error("Failed to start observing system extension changes: " + error->localizedDescription);
    } else {
        Logger::debug("Successfully started observing system extension changes.");
    }
}

void NetworkExtensionService::stopObservingExtensionChanges() { env_.extensionManager->removeWorkspaceObserver(this); }

// This and the two callbacks below announce a change still to come, so the text is only logged and
// the state is asked for afresh instead of being derived from the event.
void NetworkExtensionService::systemExtensionWillBecomeEnabled(const std::string& information) {
    Logger::debug("System extension will become enabled: " + information);
    refreshStatus();
}

void NetworkExtensionService::systemExtensionWillBecomeDisabled(const std::string& information) {
    Logger::debug("System extension will become disabled: " + information);
    refreshStatus();
}

void NetworkExtensionService::systemExtensionWillBecomeInactive(const std::string& information) {
    Logger::debug("System extension will become inactive: " + information);
    refreshStatus();
}

std::optional<std::string> NetworkExtensionService::embeddedExtensionBuildNumber() const {
    const auto& path = env_.embeddedExtensionBundlePath;
    struct stat st {};
    // The empty path is tested first, so stat() runs only on a real one; its result serves just to
    // tell whether something exists there.
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        Logger::debug("Filter service not found at: " + path.string());
        return std::nullopt;
    }
    auto versions = readExtensionBundleVersions(path);
    if (!versions || !versions->bundleVersion) {
        Logger::debug("Could not read build number from extension bundle at: " + path.string());
        return std::nullopt;
    }
    Logger::debug("Found filter service build number: " + *versions->bundleVersion);
    return versions->bundleVersion;
}

// Compares the carried build with the one the host reports, or with the recorded one when the host
// reports none. With 42 embedded: active 41 gives true, active 42 gives false, no active but 42
// recorded gives false, and neither known gives true. Without an installed, running host or a
// readable embedded build the answer is false.
bool NetworkExtensionService::shouldReinstallExtension() {
    if (status_.kind() != NetworkExtensionStatus::Case::installed || !env_.isExtensionProcessRunning()) return false;
    auto embedded = embeddedExtensionBuildNumber();
    if (!embedded) {
        Logger::debug("Could not get current filter service build number");
        return false;
    }
    const auto& active = activeBuildNumber_;
    const auto stored = env_.loadLastInstalledBuildNumber();
    const auto& reference = active ? active : stored;
    const bool reinstall = !reference || *reference != *embedded;
    // Records the build when it is confirmed or when nothing was recorded yet. For active 41,
    // recorded 41 and embedded 42 the record stays 41 here, and the caller moves it to 42 when it
    // goes ahead.
    if (!reinstall || !stored) env_.storeLastInstalledBuildNumber(*embedded);
    Logger::debug([&] {
        return "Filter service build: embedded " + *embedded + ", active " + active.value_or("unknown") +
               ", stored " + stored.value_or("none") + ", reinstall " + (reinstall ? "true" : "false");
    });
    return reinstall;
}

void NetworkExtensionService::checkAndReinstallNetworkExtensionIfNeeded() {
    if (!shouldReinstallExtension()) return;
    Logger::debug("✅ Reinstalling filter service for new version");
    // Recorded when the install is requested, not when it completes. For a host that reports no
    // build, the next check then finds the record equal to the embedded build and does not ask for
    // another install.
    if (auto embedded = embeddedExtensionBuildNumber()) env_.storeLastInstalledBuildNumber(*embedded);
    installNetworkExtension();
}

}  // namespace cg
