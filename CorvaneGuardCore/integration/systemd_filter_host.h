#pragma once
// The Linux layer of the filter-host controller. The filter host is the systemd unit
// com.corvane.CorvaneGuard.NetworkExtension.service; it is installed (enabled and started),
// upgraded (restarted), removed (stopped and disabled) and described through systemd's D-Bus
// API on the system bus. The enabled switch lives in the filter host's own object:
//
//   bus name   com.corvane.CorvaneGuard.NetworkExtension (owned by the filter host, root only)
//   object     /com/corvane/CorvaneGuard/FilterManager
//   interface  com.corvane.CorvaneGuard.FilterManager
//     LoadConfiguration() -> a{sv}     "Enabled" b, "LocalizedDescription" s,
//                                      "DisableEncryptedDNSSettings" b, and when a provider
//                                      configuration is set "FilterSockets" b, "FilterPackets" b
//     SaveConfiguration(a{sv})         the same keys; the host authorises the caller with the
//                                      polkit action com.corvane.CorvaneGuard.manage-filter
//     property BuildNumber s, ShortVersion s   the running host's build
//     signal ConfigurationDidChange()
//
// The unit's state maps to the record the controller reads: no record when the unit is missing,
// or stopped and disabled (not installed); enabled when active; uninstalling while it stops
// after being disabled; otherwise (enabled but stopped or failed) it waits for the user. The
// running host is the owner of its bus name, or the unit's main process while it is active and
// until the bus says that nobody owns the name.
// Where systemd's bus API is absent (the host run by hand in the foreground), a host that owns
// its bus name and answers LoadConfiguration is the running, enabled one; installing it finds it
// running, and its bus name coming back stands for the unit becoming active. One seen in this run
// that is gone has stopped: it stays the installed host, shown as not running.
//
// All bus traffic runs on one thread of its own (sd-bus is not thread-safe); calls that change
// the system allow interactive authorisation, so polkit can ask the user. Replies and signals
// are handed to the caller's queue; nothing here touches a caller's state on the bus thread.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "integration/system_extension_platform.h"

namespace cg {

class SystemdFilterHost final : public ExtensionManager,
                                public FilterManager,
                                public FilterHostPresence,
                                public std::enable_shared_from_this<SystemdFilterHost> {
public:
    static constexpr const char* kUnitName = "com.corvane.CorvaneGuard.NetworkExtension.service";
    static constexpr const char* kHostBusName = "com.corvane.CorvaneGuard.NetworkExtension";
    static constexpr const char* kFilterManagerPath = "/com/corvane/CorvaneGuard/FilterManager";
    static constexpr const char* kFilterManagerInterface = "com.corvane.CorvaneGuard.FilterManager";

    struct Options {
        std::string unitName = kUnitName;
        std::filesystem::path embeddedExtensionBundlePath = defaultEmbeddedExtensionBundlePath();
        // Calls that may wait for the user to authorise them.
        std::uint64_t authorizedCallTimeoutMicroseconds = 300ull * 1000 * 1000;
        // Reads of the filter host's own object: it answers them from memory, so one that has not
        // answered by then is stuck, and the person is told so instead of waiting for the bus's 25 s.
        std::uint64_t hostReadTimeoutMicroseconds = 2ull * 1000 * 1000;
    };

    // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set) on its own thread.
    static std::shared_ptr<SystemdFilterHost> create(Options options);
    static std::shared_ptr<SystemdFilterHost> create() { return create(Options{}); }
    static std::shared_ptr<SystemdFilterHost> shared();
    ~SystemdFilterHost() override;

    // ExtensionManager
    void submitRequest(ExtensionRequestPtr request, std::shared_ptr<platform::Queue> deliveryQueue,
                       std::weak_ptr<ExtensionRequestDelegate> delegate) override;
    std::optional<PlatformError> addWorkspaceObserver(std::weak_ptr<ExtensionWorkspaceObserver> observer,
                                                      std::shared_ptr<platform::Queue> deliveryQueue) override;
    void removeWorkspaceObserver(const ExtensionWorkspaceObserver* observer) override;

    // FilterManager
    void loadFromPreferences(Completion completion) override;
    void saveToPreferences(Completion completion) override;
    FilterConfiguration configuration() const override;
    void setConfiguration(const FilterConfiguration& configuration) override;
    Subscription observeConfigurationChanges(std::function<void()> callback,
                                             std::shared_ptr<platform::Queue> deliveryQueue) override;

    // FilterHostPresence
    std::optional<pid_t> runningHostPid() const override;
    void refresh() override;
    Subscription observeChanges(std::function<void()> callback, std::shared_ptr<platform::Queue> deliveryQueue) override;

    // Runs fn on the bus thread after everything queued before it (for tests).
    void sync(std::function<void()> fn);

    struct Impl;

private:
    explicit SystemdFilterHost(Options options);
    // presence: of the host's bus name; otherwise of the filter configuration.
    Subscription observe(bool presence, std::function<void()> callback, std::shared_ptr<platform::Queue> deliveryQueue);
    std::unique_ptr<Impl> impl_;
};

}  // namespace cg
