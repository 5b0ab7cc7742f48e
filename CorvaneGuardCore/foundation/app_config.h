#pragma once
// The preferences of this process, in its own standard user-defaults store. Nothing is cached:
// every read asks the store, so a value placed there from outside is seen at the next read.
// No preference announces its own change; the code that changes one posts where needed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "foundation/recent_flows_time_interval.h"
#include "foundation/traffic_timeframe.h"
#include "foundation/user_default.h"
#include "platform/defaults.h"

namespace cg {

struct SettingsFileError;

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
    bool setSelectedTimeInterval(RecentFlowsTimeInterval v, SettingsFileError* error = nullptr) {
        return write(selectedTimeInterval_, v, error);
    }

    // Nothing remembered, or a stored text that names no timeframe, reads as nothing.
    std::optional<TrafficTimeframe> trafficPopoverTimeframe() const;
    bool setTrafficPopoverTimeframe(std::optional<TrafficTimeframe> v, SettingsFileError* error = nullptr);
    std::optional<std::string> trafficPopoverTimeframeRawValue() const { return trafficPopoverTimeframeRawValue_.get(); }
    bool setTrafficPopoverTimeframeRawValue(std::optional<std::string> v, SettingsFileError* error = nullptr) {
        return write(trafficPopoverTimeframeRawValue_, v, error);
    }

    // Nothing means nobody has chosen yet.
    std::optional<bool> isUseCrashReport() const { return isUseCrashReport_.get(); }
    bool setIsUseCrashReport(std::optional<bool> v, SettingsFileError* error = nullptr) {
        return write(isUseCrashReport_, v, error);
    }

    bool isSortedAlphabetically() const { return isSortedAlphabetically_.get(); }
    bool setIsSortedAlphabetically(bool v, SettingsFileError* error = nullptr) {
        return write(isSortedAlphabetically_, v, error);
    }

    // Nothing means nobody has chosen yet.
    std::optional<bool> backgroundModeEnabled() const { return backgroundModeEnabled_.get(); }
    bool setBackgroundModeEnabled(std::optional<bool> v, SettingsFileError* error = nullptr) {
        return write(backgroundModeEnabled_, v, error);
    }

    bool launchAtLogin() const { return launchAtLogin_.get(); }
    bool setLaunchAtLogin(bool v, SettingsFileError* error = nullptr) { return write(launchAtLogin_, v, error); }

    bool hideDockIcon() const { return hideDockIcon_.get(); }
    bool setHideDockIcon(bool v, SettingsFileError* error = nullptr) { return write(hideDockIcon_, v, error); }

    bool isAutomationServerEnabled() const { return isAutomationServerEnabled_.get(); }
    bool setIsAutomationServerEnabled(bool v, SettingsFileError* error = nullptr) {
        return write(isAutomationServerEnabled_, v, error);
    }

    bool showStatusInMenuBar() const { return showStatusInMenuBar_.get(); }
    bool setShowStatusInMenuBar(bool v, SettingsFileError* error = nullptr) {
        return write(showStatusInMenuBar_, v, error);
    }

    std::int64_t statusBarDisplayMode() const { return statusBarDisplayMode_.get(); }
    bool setStatusBarDisplayMode(std::int64_t v, SettingsFileError* error = nullptr) {
        return write(statusBarDisplayMode_, v, error);
    }

    bool showArrowsInMenuBar() const { return showArrowsInMenuBar_.get(); }
    bool setShowArrowsInMenuBar(bool v, SettingsFileError* error = nullptr) {
        return write(showArrowsInMenuBar_, v, error);
    }

    bool mapViewIsOpen() const { return mapViewIsOpen_.get(); }
    bool setMapViewIsOpen(bool v, SettingsFileError* error = nullptr) { return write(mapViewIsOpen_, v, error); }

    // Tuning values: the program never writes them; they are read afresh each time and
    // returned as stored (consumers apply their own bounds).
    bool verboseRuntimeLogging() const { return verboseRuntimeLogging_.get(); }
    bool setVerboseRuntimeLogging(bool v, SettingsFileError* error = nullptr) {
        return write(verboseRuntimeLogging_, v, error);
    }
    std::int64_t maxInMemoryFlowsPerProcess() const { return maxInMemoryFlowsPerProcess_.get(); }
    bool setMaxInMemoryFlowsPerProcess(std::int64_t v, SettingsFileError* error = nullptr) {
        return write(maxInMemoryFlowsPerProcess_, v, error);
    }
    std::int64_t dnsCacheMaxEntries() const { return dnsCacheMaxEntries_.get(); }
    bool setDnsCacheMaxEntries(std::int64_t v, SettingsFileError* error = nullptr) {
        return write(dnsCacheMaxEntries_, v, error);
    }
    std::int64_t dnsCacheTTLSeconds() const { return dnsCacheTTLSeconds_.get(); }
    bool setDnsCacheTTLSeconds(std::int64_t v, SettingsFileError* error = nullptr) {
        return write(dnsCacheTTLSeconds_, v, error);
    }

    // Reads a preference, lets the caller change it in place and writes it back, also when
    // unchanged: modify(&AppConfig::hideDockIcon, &AppConfig::setHideDockIcon, fn).
    template <typename T, typename F>
    bool modify(T (AppConfig::*getter)() const, bool (AppConfig::*setter)(T, SettingsFileError*), F&& change) {
        T value = (this->*getter)();
        std::forward<F>(change)(value);
        return (this->*setter)(std::move(value), nullptr);
    }

    // How the messages of a failed write name the file.
    static constexpr std::string_view fileName = "the preferences file";

    // Empties the defaults domain of the main bundle identifier, keys of other owners included.
    void clearAllSettings();

private:
    // Every setter answers whether the preferences file took the value; when it did not, reads
    // go on giving what the file holds, and `error` says why.
    template <typename Preference, typename T>
    bool write(const Preference& preference, const T& value, SettingsFileError* error) {
        std::error_code failure;
        return reportWrite(preference.set(value, &failure), failure, error);
    }
    static bool reportWrite(bool stored, const std::error_code& failure, SettingsFileError* error);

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
