#include "flow/app_setting_service.h"

#include "foundation/file_service.h"
#include "foundation/logger.h"
#include "foundation/notification_names.h"
#include "platform/base64.h"
#include "platform/bundles.h"
#include "platform/dispatch.h"

namespace cg {

namespace {

using nlohmann::json;

std::string dumpCompact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

template <typename Element>
std::optional<Element> decodeElement(const json& value, std::string* error) {
    if constexpr (std::is_same_v<Element, BlocklistSubscription>) {
        auto decoded = BlocklistSubscription::fromJSON(value);
        if (!decoded && error) *error = "not a blocklist subscription";
        return decoded;
    } else {
        return Element::fromJSON(value, error);
    }
}

bool isMainApp() {
    const std::string identifier = platform::mainBundleIdentifier();
    return FileService::isMainAppBundleIdentifier(identifier.empty() ? std::nullopt : std::optional<std::string>(identifier));
}

std::string describe(const SettingsFileError& error) {
    return error.description.empty() ? std::string("the settings file could not be written") : error.description;
}

}  // namespace

template <typename Element>
std::string encodeSettingsList(const std::vector<Element>& elements) {
    json array = json::array();
    for (const auto& element : elements) array.push_back(element.toJSON());
    return platform::base64Encode(dumpCompact(array));
}

template <typename Element>
std::optional<std::vector<Element>> decodeSettingsList(const json& value, std::string_view key) {
    if (!value.is_string()) return std::nullopt;
    const auto bytes = platform::base64Decode(value.get_ref<const std::string&>());
    if (!bytes) return std::nullopt;
    const json array = json::parse(*bytes, nullptr, false);
    if (!array.is_array()) return std::nullopt;
    std::vector<Element> elements;
    elements.reserve(array.size());
    for (std::size_t index = 0; index < array.size(); ++index) {
        std::string error;
        if (auto element = decodeElement<Element>(array[index], &error)) {
            elements.push_back(std::move(*element));
        } else {
            // One bad element must not take the whole list (and, at the next save, the file) with it.
            Logger::error([&] {
                return "AppSettingService: Skipped element " + std::to_string(index) + " of \"" + std::string(key) +
                       "\" that does not decode: " + error;
            });
        }
    }
    return elements;
}

template std::string encodeSettingsList(const std::vector<BlockRule>&);
template std::string encodeSettingsList(const std::vector<AllowRule>&);
template std::string encodeSettingsList(const std::vector<BlocklistSubscription>&);
template std::optional<std::vector<BlockRule>> decodeSettingsList(const json&, std::string_view);
template std::optional<std::vector<AllowRule>> decodeSettingsList(const json&, std::string_view);
template std::optional<std::vector<BlocklistSubscription>> decodeSettingsList(const json&, std::string_view);

SettingsWriteError::SettingsWriteError(SettingsFileError error)
    : error_(std::move(error)), message_("The settings could not be saved: " + describe(error_)) {}

AppSettingService& AppSettingService::shared() {
    static AppSettingService* instance = new AppSettingService(
        EncryptionService::shared(), NotificationCenter::defaultCenter(), DistributedNotificationCenter::defaultCenter());
    return *instance;
}

AppSettingService::AppSettingService(EncryptionService& encryption, std::shared_ptr<NotificationCenter> center,
                                     std::shared_ptr<DistributedNotificationCenter> distributedCenter)
    : encryption_(encryption),
      center_(std::move(center)),
      distributedCenter_(std::move(distributedCenter)),
      isBlockListEnabled_{kIsBlockListEnabled, false, notifications::BlockRuleDataIsUpdatedFromMainApp, true, false},
      blockRules_{kBlockRules, {}, notifications::BlockRuleDataIsUpdatedFromMainApp, true},
      connectionHandlingModeRawValue_{kConnectionHandlingMode, std::string(rawValue(ConnectionHandlingMode::allowAll)),
                                      notifications::ConnectionPolicyDataIsUpdatedFromMainApp, true, true},
      allowApplePrograms_{kAllowApplePrograms, true, notifications::ConnectionPolicyDataIsUpdatedFromMainApp, true, false},
      allowDNSTraffic_{kAllowDNSTraffic, true, notifications::ConnectionPolicyDataIsUpdatedFromMainApp, true, false},
      globalAllowRules_{kGlobalAllowRules, {}, notifications::ConnectionPolicyDataIsUpdatedFromMainApp, true},
      blocklistSubscriptions_{kBlocklistSubscriptions, {}, notifications::BlocklistDataIsUpdatedFromMainApp, true} {}

// MARK: Generic reads and writes

std::optional<json> AppSettingService::readSettings() const {
    SettingsFileError error;
    auto settings = encryption_.readSettings(error);
    if (!settings || !settings->is_object()) return std::nullopt;
    return settings;
}

template <typename T>
T AppSettingService::read(const EncryptedUserDefault<T>& setting) const {
    const auto settings = readSettings();
    if (!settings) return setting.defaultValue;
    const auto it = settings->find(std::string(setting.key));
    if (it == settings->end()) return setting.defaultValue;
    if constexpr (std::is_same_v<T, bool>) {
        if (it->is_boolean()) return it->template get<bool>();
    } else {
        if (it->is_string()) return it->template get<std::string>();
    }
    return setting.defaultValue;
}

template <typename Element>
std::vector<Element> AppSettingService::read(const EncryptedCodableUserDefault<Element>& setting) const {
    const auto settings = readSettings();
    if (!settings) return setting.defaultValue;
    const auto it = settings->find(std::string(setting.key));
    if (it == settings->end()) return setting.defaultValue;
    auto decoded = decodeSettingsList<Element>(*it, setting.key);
    return decoded ? std::move(*decoded) : setting.defaultValue;
}

template <typename T>
bool AppSettingService::write(const EncryptedUserDefault<T>& setting, const T& value) {
    SettingsFileError error;
    const bool written = encryption_.updateSettings(
        [&](json& settings) {
            settings[std::string(setting.key)] = value;
            return true;
        },
        error);
    if (!written || !setting.notificationName) return written;
    announce(*setting.notificationName, std::any(value), setting.shouldNotifyToExtensionNetwork, setting.withNotificationDelay);
    return true;
}

template <typename Element>
bool AppSettingService::write(const EncryptedCodableUserDefault<Element>& setting, const std::vector<Element>& value) {
    const std::string encoded = encodeSettingsList(value);
    SettingsFileError error;
    const bool written = encryption_.updateSettings(
        [&](json& settings) {
            settings[std::string(setting.key)] = encoded;
            return true;
        },
        error);
    if (!written || !setting.notificationName) return written;
    announce(*setting.notificationName, std::any(value), setting.shouldNotifyToExtensionNetwork, false);
    return true;
}

template <typename Element>
bool AppSettingService::modify(const EncryptedCodableUserDefault<Element>& setting,
                               const std::function<void(std::vector<Element>&)>& change) {
    std::vector<Element> value;
    SettingsFileError error;
    // The read, the change and the write are one locked update, so no other writer slips between.
    const bool written = encryption_.updateSettings(
        [&](json& settings) {
            value = setting.defaultValue;
            if (const auto it = settings.find(std::string(setting.key)); it != settings.end()) {
                if (auto decoded = decodeSettingsList<Element>(*it, setting.key)) value = std::move(*decoded);
            }
            change(value);
            settings[std::string(setting.key)] = encodeSettingsList(value);
            return true;
        },
        error);
    if (!written || !setting.notificationName) return written;
    announce(*setting.notificationName, std::any(value), setting.shouldNotifyToExtensionNetwork, false);
    return true;
}

void AppSettingService::announce(std::string_view name, std::any object, bool toOtherProcesses, bool queued) {
    if (queued) {
        std::weak_ptr<NotificationCenter> weakCenter = center_;
        platform::mainQueue()->async([weakCenter, name = std::string(name), object = std::move(object)] {
            if (auto center = weakCenter.lock()) center->post(name, object);
        });
    } else if (center_) {
        center_->postMainThread(name, std::move(object));
    }
    // Only the app announces settings changes to other processes; never queued, so a change made
    // on the main thread reaches the filter host before this process's observers hear of it.
    if (toOtherProcesses && distributedCenter_ && isMainApp()) {
        distributedCenter_->post(name);
    }
}

// MARK: Properties

bool AppSettingService::isBlockListEnabled() const { return read(isBlockListEnabled_); }
bool AppSettingService::setIsBlockListEnabled(bool value) { return write(isBlockListEnabled_, value); }

std::vector<BlockRule> AppSettingService::blockRules() const { return read(blockRules_); }
bool AppSettingService::setBlockRules(const std::vector<BlockRule>& rules) { return write(blockRules_, rules); }
bool AppSettingService::modifyBlockRules(const std::function<void(std::vector<BlockRule>&)>& change) {
    return modify(blockRules_, change);
}

std::string AppSettingService::connectionHandlingModeRawValue() const { return read(connectionHandlingModeRawValue_); }
bool AppSettingService::setConnectionHandlingModeRawValue(const std::string& value) {
    return write(connectionHandlingModeRawValue_, value);
}

ConnectionHandlingMode AppSettingService::connectionHandlingMode() const {
    return connectionHandlingModeFromRawValue(connectionHandlingModeRawValue()).value_or(ConnectionHandlingMode::allowAll);
}

bool AppSettingService::setConnectionHandlingMode(ConnectionHandlingMode mode) {
    return setConnectionHandlingModeRawValue(std::string(rawValue(mode)));
}

bool AppSettingService::allowApplePrograms() const { return read(allowApplePrograms_); }
bool AppSettingService::setAllowApplePrograms(bool value) { return write(allowApplePrograms_, value); }
bool AppSettingService::allowDNSTraffic() const { return read(allowDNSTraffic_); }
bool AppSettingService::setAllowDNSTraffic(bool value) { return write(allowDNSTraffic_, value); }

std::vector<AllowRule> AppSettingService::globalAllowRules() const { return read(globalAllowRules_); }
bool AppSettingService::setGlobalAllowRules(const std::vector<AllowRule>& rules) { return write(globalAllowRules_, rules); }
bool AppSettingService::modifyGlobalAllowRules(const std::function<void(std::vector<AllowRule>&)>& change) {
    return modify(globalAllowRules_, change);
}

std::vector<BlocklistSubscription> AppSettingService::blocklistSubscriptions() const {
    return read(blocklistSubscriptions_);
}
bool AppSettingService::setBlocklistSubscriptions(const std::vector<BlocklistSubscription>& subscriptions) {
    return write(blocklistSubscriptions_, subscriptions);
}
bool AppSettingService::modifyBlocklistSubscriptions(
    const std::function<void(std::vector<BlocklistSubscription>&)>& change) {
    return modify(blocklistSubscriptions_, change);
}

std::optional<std::vector<BlocklistSubscription>> AppSettingService::loadBlocklistSettings() const {
    const auto settings = readSettings();
    if (!settings) return std::nullopt;
    const auto it = settings->find(std::string(kBlocklistSubscriptions));
    if (it == settings->end()) return std::vector<BlocklistSubscription>{};
    auto decoded = decodeSettingsList<BlocklistSubscription>(*it, kBlocklistSubscriptions);
    return decoded ? std::move(*decoded) : std::vector<BlocklistSubscription>{};
}

void AppSettingService::applyImportPlan(const ConfigurationImportPlan& plan) {
    if (!plan.blockList && !plan.allowList && !plan.appSettings) return;
    SettingsFileError error;
    const bool written = encryption_.updateSettings(
        [&](json& settings) {
            if (plan.blockList) {
                settings[std::string(kIsBlockListEnabled)] = plan.blockList->isEnabled;
                settings[std::string(kBlockRules)] = encodeSettingsList(plan.blockList->rules);
            }
            if (plan.allowList) settings[std::string(kGlobalAllowRules)] = encodeSettingsList(*plan.allowList);
            if (plan.appSettings) {
                settings[std::string(kConnectionHandlingMode)] = std::string(rawValue(plan.appSettings->connectionHandlingMode));
                settings[std::string(kAllowApplePrograms)] = plan.appSettings->allowsApplePrograms;
                settings[std::string(kAllowDNSTraffic)] = plan.appSettings->allowsDNSTraffic;
            }
            return true;
        },
        error);
    if (!written) throw SettingsWriteError(std::move(error));
}

}  // namespace cg
