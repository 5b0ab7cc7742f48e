#pragma once
// What the filter-host controller needs from the system, as small interfaces: requests to
// install, remove and describe the filter host, a watch on its state, the filter manager that
// holds the enabled switch, and the identity of the running filter host. The Linux layer
// (systemd_filter_host.h) drives systemd and the filter host over D-Bus; tests use fakes.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch.h"

namespace cg {

inline constexpr const char* kNetworkExtensionIdentifier = "com.corvane.CorvaneGuard.NetworkExtension";

struct PlatformError {
    std::string name;  // machine-readable error name
    std::string localizedDescription;
    bool operator==(const PlatformError&) const = default;
};

// One installed filter host as the system describes it.
struct ExtensionProperties {
    std::string bundleIdentifier;
    std::string bundleVersion;
    std::string bundleShortVersion;
    bool isEnabled = false;
    bool isAwaitingUserApproval = false;
    bool isUninstalling = false;

    std::string description() const;
    bool operator==(const ExtensionProperties&) const = default;
};
std::string describe(const std::vector<ExtensionProperties>& list);

// restart: start the filter host again where it stopped or stopped answering; a failure is
// reported to the delegate as it is (it is not a state of the installation).
enum class ExtensionRequestKind { activation, deactivation, properties, restart };
enum class ExtensionRequestResult { completed, willCompleteAfterReboot };
enum class ReplacementAction { cancel, replace };
std::string describe(ExtensionRequestResult result);

// A submitted request; its identity is the object's.
class ExtensionRequest {
public:
    ExtensionRequest(ExtensionRequestKind kind, std::string identifier) : kind_(kind), identifier_(std::move(identifier)) {}
    ExtensionRequestKind kind() const { return kind_; }
    const std::string& identifier() const { return identifier_; }

private:
    ExtensionRequestKind kind_;
    std::string identifier_;
};
using ExtensionRequestPtr = std::shared_ptr<ExtensionRequest>;

class ExtensionRequestDelegate {
public:
    virtual ~ExtensionRequestDelegate() = default;
    virtual void requestDidFinish(const ExtensionRequestPtr& request, ExtensionRequestResult result) = 0;
    virtual void requestDidFail(const ExtensionRequestPtr& request, const PlatformError& error) = 0;
    virtual void requestNeedsUserApproval(const ExtensionRequestPtr& request) = 0;
    virtual ReplacementAction actionForReplacingExtension(const ExtensionRequestPtr& request,
                                                          const ExtensionProperties& existing,
                                                          const ExtensionProperties& replacement) = 0;
    virtual void requestFoundProperties(const ExtensionRequestPtr& request,
                                        const std::vector<ExtensionProperties>& properties) = 0;
};

class ExtensionWorkspaceObserver {
public:
    virtual ~ExtensionWorkspaceObserver() = default;
    virtual void systemExtensionWillBecomeEnabled(const std::string& information) = 0;
    virtual void systemExtensionWillBecomeDisabled(const std::string& information) = 0;
    virtual void systemExtensionWillBecomeInactive(const std::string& information) = 0;
};

class ExtensionManager {
public:
    virtual ~ExtensionManager() = default;
    // Every delegate callback runs on deliveryQueue; the delegate is held weakly.
    virtual void submitRequest(ExtensionRequestPtr request, std::shared_ptr<platform::Queue> deliveryQueue,
                               std::weak_ptr<ExtensionRequestDelegate> delegate) = 0;
    // Observer callbacks run on deliveryQueue. Returns the error when the watch cannot be set up.
    virtual std::optional<PlatformError> addWorkspaceObserver(std::weak_ptr<ExtensionWorkspaceObserver> observer,
                                                              std::shared_ptr<platform::Queue> deliveryQueue) = 0;
    virtual void removeWorkspaceObserver(const ExtensionWorkspaceObserver* observer) = 0;
};

struct FilterProviderConfiguration {
    bool filterSockets = false;
    bool filterPackets = false;
    bool operator==(const FilterProviderConfiguration&) const = default;
};

struct FilterConfiguration {
    bool isEnabled = false;
    std::optional<FilterProviderConfiguration> providerConfiguration;
    std::string localizedDescription;
    bool disableEncryptedDNSSettings = false;
    bool operator==(const FilterConfiguration&) const = default;
};

// Cancels a registration when dropped.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }
    void reset() {
        if (cancel_) std::exchange(cancel_, nullptr)();
    }
    bool active() const { return static_cast<bool>(cancel_); }

private:
    std::function<void()> cancel_;
};

// The filter host's configuration, held in memory between a load and a save like the
// system's shared filter manager.
class FilterManager {
public:
    // Completions may arrive on any thread; callers move them to their own queue.
    using Completion = std::function<void(std::optional<PlatformError>)>;
    virtual ~FilterManager() = default;
    virtual void loadFromPreferences(Completion completion) = 0;
    virtual void saveToPreferences(Completion completion) = 0;
    virtual FilterConfiguration configuration() const = 0;
    virtual void setConfiguration(const FilterConfiguration& configuration) = 0;
    // The callback runs on deliveryQueue whenever the filter configuration changes.
    virtual Subscription observeConfigurationChanges(std::function<void()> callback,
                                                     std::shared_ptr<platform::Queue> deliveryQueue) = 0;
};

// The running filter host, known by its unit's main process or its bus name's owner.
class FilterHostPresence {
public:
    virtual ~FilterHostPresence() = default;
    // The process id of the running filter host as last learned; none when it is not running.
    virtual std::optional<pid_t> runningHostPid() const = 0;
    // Asks the system again, asynchronously; the answer updates runningHostPid().
    virtual void refresh() = 0;
    // The callback runs on deliveryQueue when the system says the filter host came or went (its
    // bus name changed owner), at once rather than at the next look.
    virtual Subscription observeChanges(std::function<void()> callback, std::shared_ptr<platform::Queue> deliveryQueue) {
        (void)callback;
        (void)deliveryQueue;
        return {};
    }
};

// The filter host bundle the app carries (its Info.plist names the build):
// <prefix>/lib/brenvik/SystemExtensions/<identifier>.systemextension, prefix being the folder
// above the running program's.
std::filesystem::path defaultEmbeddedExtensionBundlePath();

struct ExtensionBundleVersions {
    std::optional<std::string> bundleVersion;       // CFBundleVersion
    std::optional<std::string> bundleShortVersion;  // CFBundleShortVersionString
};
// Reads Contents/Info.plist of a bundle; none when it cannot be opened or decoded.
std::optional<ExtensionBundleVersions> readExtensionBundleVersions(const std::filesystem::path& bundle);

}  // namespace cg
