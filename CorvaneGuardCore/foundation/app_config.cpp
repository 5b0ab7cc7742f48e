/*
 * Holds the defaults, lookup keys and less direct accessors of the preferences object, which binds
 * a shared store to a set of typed preference members. Reads go straight from a member to the
 * store, while writes pass through the write template and end in reportWrite, which turns a
 * failure into an error record. The popover timeframe is kept as text and converted on the way in
 * and out. Clearing works on the store itself, below the typed members.
 */
#include "foundation/app_config.h"


#include "foundation/encryption_service.h"
#include "foundation/logger.h"
#include "platform/bundles.h"

namespace cg {

namespace {
// Raw values of TrafficTimeframe, in the order of its cases.
constexpr std::string_view kTimeframeRawValues[] = {"fiveMinutes", "hour", "day", "week", "month"};

template <typename T>
UserDefault<T> preference(const std::shared_ptr<platform::DefaultsStore>& store, std::string key, T defaultValue) {
    return UserDefault<T>{std::move(key), std::move(defaultValue), store, std::nullopt};
}
}  // namespace

AppConfig& AppConfig::shared() {
    static AppConfig instance;
    return instance;
}

// store_ is declared before the preferences, so it is already set when their initializers copy it.
// The 64-bit preferences name their type because a plain literal such as 2000 would deduce int and
// not fit the member.
AppConfig::AppConfig(std::shared_ptr<platform::DefaultsStore> store)
    : store_(std::move(store)),
      selectedTimeInterval_{"selectedTimeInterval", RecentFlowsTimeInterval::last15Minutes, store_, std::nullopt, false},
      trafficPopoverTimeframeRawValue_(preference<std::optional<std::string>>(store_, "trafficPopoverTimeframe", std::nullopt)),
      isUseCrashReport_(preference<std::optional<bool>>(store_, "isUseCrashReport", std::nullopt)),
      isSortedAlphabetically_(preference(store_, "isSortedAlphabetically", false)),
      backgroundModeEnabled_(preference<std::optional<bool>>(store_, "backgroundModeEnabled", std::nullopt)),
      launchAtLogin_(preference(store_, "launchAtLogin", false)),
      hideDockIcon_(preference(store_, "hideDockIcon", false)),
      isAutomationServerEnabled_(preference(store_, "isAutomationServerEnabled", false)),
      showStatusInMenuBar_(preference(store_, "showStatusInMenuBar", true)),
      statusBarDisplayMode_(preference<std::int64_t>(store_, "statusBarDisplayMode", 0)),
      showArrowsInMenuBar_(preference(store_, "showArrowsInMenuBar", false)),
      mapViewIsOpen_(preference(store_, "mapViewIsOpen", false)),
      verboseRuntimeLogging_(preference(store_, "verboseRuntimeLogging", false)),
      maxInMemoryFlowsPerProcess_(preference<std::int64_t>(store_, "maxInMemoryFlowsPerProcess", 2000)),
      dnsCacheMaxEntries_(preference<std::int64_t>(store_, "dnsCacheMaxEntries", 50000)),
      dnsCacheTTLSeconds_(preference<std::int64_t>(store_, "dnsCacheTTLSeconds", 3600)) {}

std::optional<TrafficTimeframe> AppConfig::trafficPopoverTimeframe() const {
    auto raw = trafficPopoverTimeframeRawValue_.get();
    if (!raw) return std::nullopt;
    // The position in the table becomes the enum value, so both must keep the same order: "day" is
    // found at index 2 and returned as the case with value 2, while "Day" matches nothing.
    for (std::size_t i = 0; i < std::size(kTimeframeRawValues); ++i) {
        if (*raw == kTimeframeRawValues[i]) return static_cast<TrafficTimeframe>(i);
    }
    return std::nullopt;
}

bool AppConfig::setTrafficPopoverTimeframe(std::optional<TrafficTimeframe> v, SettingsFileError* error) {
    // Nothing maps to the table's size, 5, and so fails the range check just as an out-of-range
    // enum value does; both store nothing. A value of 3 stores "week".
    auto index = v ? static_cast<std::size_t>(*v) : std::size(kTimeframeRawValues);
    if (index < std::size(kTimeframeRawValues)) {
        return setTrafficPopoverTimeframeRawValue(std::string(kTimeframeRawValues[index]), error);
    }
    return setTrafficPopoverTimeframeRawValue(std::nullopt, error);
}

bool AppConfig::reportWrite(bool stored, const std::error_code& failure, SettingsFileError* error) {
    if (!error) return stored;
    *error = SettingsFileError{};
    if (!stored) {
        error->kind = SettingsFileError::Kind::writeFailed;
        // A write can fail without setting a code, so a fixed text keeps the description from
        // reading as success.
        error->description = failure ? failure.message() : std::string("the file could not be written");
        error->fileName = std::string(fileName);
    }
    return stored;
}

void AppConfig::clearAllSettings() {
    auto bundleIdentifier = platform::mainBundleIdentifier();
    if (bundleIdentifier.empty()) {
        NELogger::error("❌ Unable to get bundle identifier for clearing settings");
        return;
    }
    auto store = detail::resolveStore(store_);
    // The loop walks a local snapshot, so removing keys from the store does not disturb it.
    auto all = store->snapshot();
    for (const auto& item : all.items()) store->remove(item.key());
    // The switch is read from the emptied domain, as every later read will be.
    if (verboseRuntimeLogging()) {
        detail::writeEntry(1, 0, "✅ All AppConfig settings cleared for domain: " + bundleIdentifier);
    }
}

}  // namespace cg
