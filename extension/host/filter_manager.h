#pragma once
// The filter host's FilterManager object: the app's enabled switch. Reading is open to anyone
// the bus policy lets through; a change is allowed to root, or to a caller polkit authorises for
// com.corvane.CorvaneGuard.manage-filter. The configuration persists in the shared folder, and
// enabling or disabling installs or removes the filtering rules.
//
//   object     /com/corvane/CorvaneGuard/FilterManager
//   interface  com.corvane.CorvaneGuard.FilterManager
//     LoadConfiguration() -> a{sv}    SaveConfiguration(a{sv})
//     properties BuildNumber s, ShortVersion s, StatusNotes as     signal ConfigurationDidChange()
//
// StatusNotes are the host's own sentences about what it does differently from the usual (an
// unreadable configuration replaced, a slower way of finding socket owners), for the app to show.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "filter_configuration.h"
#include "platform/dispatch.h"

namespace sdbus {
class IConnection;
class IObject;
class IProxy;
}  // namespace sdbus

namespace brenvik::extension {

inline constexpr const char* kFilterManagerPath = "/com/corvane/CorvaneGuard/FilterManager";
inline constexpr const char* kFilterManagerInterface = "com.corvane.CorvaneGuard.FilterManager";
inline constexpr const char* kManageFilterAction = "com.corvane.CorvaneGuard.manage-filter";

// Asks whether a bus client may perform an action.
class Authority {
public:
    struct Answer {
        bool authorized = false;
        std::string failure;  // why the question could not be asked; empty otherwise
        // Not authorised because somebody had to be asked and no authentication agent could.
        bool challenge = false;
    };
    virtual ~Authority() = default;
    // done may run on any thread, once.
    virtual void checkAuthorization(const std::string& busName, const std::string& action, bool allowInteraction,
                                    std::function<void(Answer)> done) = 0;
};

// polkit's org.freedesktop.PolicyKit1.Authority on the given connection.
std::shared_ptr<Authority> makePolkitAuthority(sdbus::IConnection& connection);

class FilterManagerObject {
public:
    struct Options {
        sdbus::IConnection* connection = nullptr;
        std::shared_ptr<FilterConfigurationStore> store;
        std::shared_ptr<Authority> authority;
        // Installs (true) or removes (false) the filtering rules; false when that failed.
        std::function<bool(bool enabled)> applyFiltering;
        // Saving and rule changes run here, one at a time, off the bus thread.
        std::shared_ptr<cg::platform::Queue> workQueue;
        std::string buildNumber;
        std::string shortVersion;
        // Times the log lines of refused changes (none: the system clock).
        std::shared_ptr<cg::platform::Clock> clock;
    };

    // Registers the object on the connection. Throws sdbus::Error when that fails.
    explicit FilterManagerObject(Options options);
    ~FilterManagerObject();
    FilterManagerObject(const FilterManagerObject&) = delete;
    FilterManagerObject& operator=(const FilterManagerObject&) = delete;

    // Loads the stored configuration and applies its switch (start-up). Runs on the caller's thread.
    bool applyStoredConfiguration();
    FilterConfiguration configuration() const;

    // Sets (or, with nothing, clears) the note on one topic; notes are listed in topic order.
    void setStatusNote(const std::string& topic, std::optional<std::string> text);
    std::vector<std::string> statusNotes() const;

    static constexpr const char* kConfigurationTopic = "configuration";

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace brenvik::extension
