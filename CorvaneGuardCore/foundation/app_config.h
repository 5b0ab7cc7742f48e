#pragma once
// The preferences of this process, in its own standard user-defaults store. Nothing is cached:
// every read asks the store, so a value placed there from outside is seen at the next read.
// No preference announces its own change; the code that changes one posts where needed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/recent_flows_time_interval.h"
#include "foundation/traffic_timeframe.h"
#include "foundation/user_default.h"
#include "platform/defaults.h"

namespace cg {

class AppConfig {
public:
    struct Constants {
        // Autosave name of the status item.
        static constexpr std::string_view statusItemAutosaveName = "BrenvikStatusItem";
    };

    // The process's instance, on the standard store.
    static AppConfig& shared();
    // A null store means the process's standard store, looked up at every access.
    explicit AppConfig(std::shared_ptr<platform::DefaultsStore> store = nullptr);
    AppConfig(const AppConfig&) = delete;
    AppConfig& operator=(const AppConfig&) = delete;

    RecentFlowsTimeInterval selectedTimeInterval() const { return selectedTimeInterval_.get(); }
    void setSelectedTimeInterval(RecentFlowsTimeInterval v) { selectedTimeInterval_.set(v); }

    // Nothing remembered, or a stored text that names no timeframe, reads as nothing.
    std::optional<TrafficTimeframe> trafficPopoverTimeframe() const;
    void setTrafficPopoverTimeframe(std::optional<TrafficTimeframe> v);
    std::optional<std::string> trafficPopoverTimeframeRawValue() const { return trafficPopoverTimeframeRawValue_.get(); }
    void setTrafficPopoverTimeframeRawValue(std::optional<std::string> v) { trafficPopoverTimeframeRawValue_.set(v); }

    // Nothing means nobody has chosen yet.
    std::optional<bool> isUseCrashReport() const { return isUseCrashReport_.get(); }
    void setIsUseCrashReport(std::optional<bool> v) { isUseCrashReport_.set(v); }

    bool isSortedAlphabetically() const { return isSortedAlphabetically_.get(); }
    void setIsSortedAlphabetically(bool v) { isSortedAlphabetically_.set(v); }

    // Nothing means nobody has chosen yet.
    std::optional<bool> backgroundModeEnabled() const { return backgroundModeEnabled_.get(); }
    void setBackgroundModeEnabled(std::optional<bool> v) { backgroundModeEnabled_.set(v); }

    bool launchAtLogin() const { return launchAtLogin_.get(); }
    void setLaunchAtLogin(bool v) { launchAtLogin_.set(v); }

    bool hideDockIcon() const { return hideDockIcon_.get(); }
    void setHideDockIcon(bool v) { hideDockIcon_.set(v); }

    bool isAutomationServerEnabled() const { return isAutomationServerEnabled_.get(); }
    void setIsAutomationServerEnabled(bool v) { isAutomationServerEnabled_.set(v); }

    bool showStatusInMenuBar() const { return showStatusInMenuBar_.get(); }
    void setShowStatusInMenuBar(bool v) { showStatusInMenuBar_.set(v); }

    std::int64_t statusBarDisplayMode() const { return statusBarDisplayMode_.get(); }
    void setStatusBarDisplayMode(std::int64_t v) { statusBarDisplayMode_.set(v); }

    bool showArrowsInMenuBar() const { return showArrowsInMenuBar_.get(); }
    void setShowArrowsInMenuBar(bool v) { showArrowsInMenuBar_.set(v); }

    bool mapViewIsOpen() const { return mapViewIsOpen_.get(); }
    void setMapViewIsOpen(bool v) { mapViewIsOpen_.set(v); }

    // Tuning values: the program never writes them; they are read afresh each time and
    // returned as stored (consumers apply their own bounds).
    bool verboseRuntimeLogging() const { return verboseRuntimeLogging_.get(); }
    void setVerboseRuntimeLogging(bool v) { verboseRuntimeLogging_.set(v); }
    std::int64_t maxInMemoryFlowsPerProcess() const { return maxInMemoryFlowsPerProcess_.get(); }
    void setMaxInMemoryFlowsPerProcess(std::int64_t v) { maxInMemoryFlowsPerProcess_.set(v); }
    std::int64_t dnsCacheMaxEntries() const { return dnsCacheMaxEntries_.get(); }
    void setDnsCacheMaxEntries(std::int64_t v) { dnsCacheMaxEntries_.set(v); }
    std::int64_t dnsCacheTTLSeconds() const { return dnsCacheTTLSeconds_.get(); }
    void setDnsCacheTTLSeconds(std::int64_t v) { dnsCacheTTLSeconds_.set(v); }

    // Reads a preference, lets the caller change it in place and writes it back, also when
    // unchanged: modify(&AppConfig::hideDockIcon, &AppConfig::setHideDockIcon, fn).
    template <typename T, typename F>
    void modify(T (AppConfig::*getter)() const, void (AppConfig::*setter)(T), F&& change) {
        T value = (this->*getter)();
        std::forward<F>(change)(value);
        (this->*setter)(std::move(value));
    }

    // Empties the defaults domain of the main bundle identifier, keys of other owners included.
    void clearAllSettings();

private:
    std::shared_ptr<platform::DefaultsStore> store_;
    CodableUserDefault<RecentFlowsTimeInterval> selectedTimeInterval_;
    UserDefault<std::optional<std::string>> trafficPopoverTimeframeRawValue_;
    UserDefault<std::optional<bool>> isUseCrashReport_;
    UserDefault<bool> isSortedAlphabetically_;
    UserDefault<std::optional<bool>> backgroundModeEnabled_;
    UserDefault<bool> launchAtLogin_;
    UserDefault<bool> hideDockIcon_;
    UserDefault<bool> isAutomationServerEnabled_;
    UserDefault<bool> showStatusInMenuBar_;
    UserDefault<std::int64_t> statusBarDisplayMode_;
    UserDefault<bool> showArrowsInMenuBar_;
    UserDefault<bool> mapViewIsOpen_;
    UserDefault<bool> verboseRuntimeLogging_;
    UserDefault<std::int64_t> maxInMemoryFlowsPerProcess_;
    UserDefault<std::int64_t> dnsCacheMaxEntries_;
    UserDefault<std::int64_t> dnsCacheTTLSeconds_;
};

}  // namespace cg
