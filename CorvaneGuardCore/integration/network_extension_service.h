#pragma once
// The app-side controller of the filter host: installs, upgrades and removes it, learns its
// state, switches the filter on and off, re-installs it when the app carries another build,
// and tells the app when the state changes. Everything runs on the main queue: platform
// callbacks are moved there before they touch any state.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "foundation/notification_center.h"
#include "integration/network_extension_status.h"
#include "integration/system_extension_platform.h"
#include "platform/dispatch.h"

namespace cg {

class NetworkExtensionService final : public ExtensionRequestDelegate,
                                      public ExtensionWorkspaceObserver,
                                      public std::enable_shared_from_this<NetworkExtensionService> {
public:
    struct Environment {
        std::shared_ptr<ExtensionManager> extensionManager;
        std::shared_ptr<FilterManager> filterManager;
        std::shared_ptr<platform::Queue> mainQueue;
        // True when the filter host runs (by its unit's main pid or its bus name's owner).
        std::function<bool()> isExtensionProcessRunning;
        std::filesystem::path embeddedExtensionBundlePath;
        // The last installed or confirmed build ("lastInstalledNetworkExtensionBuildNumber").
        std::function<std::optional<std::string>()> loadLastInstalledBuildNumber;
        std::function<void(std::optional<std::string>)> storeLastInstalledBuildNumber;
        std::shared_ptr<NotificationCenter> notificationCenter;
        bool isDesignTimePreview = false;
        // Why the filter host takes none of this user's rules (another user is at the console,
        // nobody is, no seat manager and several accounts); none, or null, when it takes them.
        std::function<std::optional<std::string>()> rulesNotTakenReason;
    };

    static constexpr const char* extensionIdentifier = kNetworkExtensionIdentifier;

    // Builds the service and runs its start-up: observation, a status refresh and, 3 seconds
    // later on the main queue, the reinstall check. Call on the main queue.
    static std::shared_ptr<NetworkExtensionService> create(Environment environment);
    // The process's instance on the Linux layer, created on first use (on the main queue).
    static std::shared_ptr<NetworkExtensionService> shared();

    const NetworkExtensionStatus& networkExtensionStatus() const { return status_; }
    bool isPermissionGranted() const { return permissionGranted_; }
    const std::optional<std::string>& activeExtensionBuildNumber() const { return activeBuildNumber_; }
    bool isExtensionReady() const;
    // True when the last attempt to switch filtering on did not succeed (refused, no one to ask,
    // or the filter host did not answer); false again once it succeeds or the status changes.
    bool filterSetupFailed() const { return filterSetupFailed_; }
    // Why the last switch-on or restart the person (or the start-up) asked for did not succeed;
    // none while one is under way, after one succeeded, and after the status changed.
    const std::optional<PlatformError>& filterSetupFailure() const { return filterSetupFailure_; }
    // The last switch-on failed because the running host did not answer its configuration's load.
    bool filterHostDidNotAnswer() const { return filterHostDidNotAnswer_; }
    // The filter host runs and switching its filter on has either succeeded or been answered with
    // a refusal: the app can show its main window (a refused switch leaves filtering as it was).
    bool isFilterHostSettled() const;
    // Why the filter host applies none of this user's rules, as of the last status refresh;
    // none when it applies them.
    const std::optional<std::string>& rulesNotTakenReason() const { return rulesNotTakenReason_; }
    // The same while the host filters: then what this user's rules decide of a connection is not
    // what the host did with it, and no window or tool shows a passed connection as blocked.
    std::optional<std::string> rulesNotApplied() const {
        return isExtensionReady() ? rulesNotTakenReason_ : std::nullopt;
    }

    void installNetworkExtension();
    void uninstallNetworkExtension();
    void refreshStatus();
    void checkAndReinstallNetworkExtensionIfNeeded();
    void startFilterManager();
    // Starts the filter host again (it stopped, or stopped answering); a refusal or failure is
    // kept in filterSetupFailure() and leaves the status as it was.
    void restartFilterHost();
    void stopFilterManager();
    void startObservingExtensionChanges();
    void stopObservingExtensionChanges();

    // Readers of the status and the permission flag are told after either changes value.
    std::uint64_t addObserver(std::function<void()> observer);
    void removeObserver(std::uint64_t id);

    // The build number of the filter host bundle the app carries, or none.
    std::optional<std::string> embeddedExtensionBuildNumber() const;
    // The reinstall decision; stores the embedded build where the decision says so.
    bool shouldReinstallExtension();

    // Platform callbacks (all arrive on the main queue).
    void requestDidFinish(const ExtensionRequestPtr& request, ExtensionRequestResult result) override;
    void requestDidFail(const ExtensionRequestPtr& request, const PlatformError& error) override;
    void requestNeedsUserApproval(const ExtensionRequestPtr& request) override;
    ReplacementAction actionForReplacingExtension(const ExtensionRequestPtr& request, const ExtensionProperties& existing,
                                                  const ExtensionProperties& replacement) override;
    void requestFoundProperties(const ExtensionRequestPtr& request,
                                const std::vector<ExtensionProperties>& properties) override;
    void systemExtensionWillBecomeEnabled(const std::string& information) override;
    void systemExtensionWillBecomeDisabled(const std::string& information) override;
    void systemExtensionWillBecomeInactive(const std::string& information) override;

    static constexpr std::chrono::seconds kReinstallCheckDelay{3};

private:
    explicit NetworkExtensionService(Environment environment);
    void start();
    void setStatus(NetworkExtensionStatus status);
    void setPermissionGranted(bool granted);
    void setFilterSetupFailed(bool failed);
    void setFilterSetupFailure(std::optional<PlatformError> failure);
    void notifyObservers();
    void submit(ExtensionRequestKind kind);
    void applyProperties(const ExtensionProperties& properties);
    void setUpFilter();
    void didLoadForStart(std::optional<PlatformError> error);
    void didLoadForStop(std::optional<PlatformError> error);
    // Wraps a filter-manager completion so it runs on the main queue with the service alive.
    FilterManager::Completion onMain(void (NetworkExtensionService::*handler)(std::optional<PlatformError>));
    void didSaveForStart(std::optional<PlatformError> error);
    void hostConfigurationChanged();
    void refreshRulesOwner();
    void didLoadAfterChange(std::optional<PlatformError> error);
    void didSaveForStop(std::optional<PlatformError> error);

    Environment env_;
    NetworkExtensionStatus status_ = NetworkExtensionStatus::unknown();
    bool permissionGranted_ = false;
    bool filterSetupFailed_ = false;
    std::optional<PlatformError> filterSetupFailure_;
    bool filterHostDidNotAnswer_ = false;
    std::optional<std::string> activeBuildNumber_;
    std::set<ExtensionRequestPtr> cancelledReplacementRequests_;  // by object identity
    std::map<std::uint64_t, std::function<void()>> observers_;
    std::uint64_t nextObserverID_ = 1;
    Subscription configurationObserver_;
    std::optional<std::string> rulesNotTakenReason_;
};

}  // namespace cg
