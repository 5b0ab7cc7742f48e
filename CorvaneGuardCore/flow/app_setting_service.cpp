/*
 * Keeps the filtering settings as keys of one JSON object that EncryptionService reads and
 * updates. Flags and the mode text sit there as plain values, while lists are base64 text that is
 * split on the way in into elements that decode and raw JSON that does not. List setters go
 * through modify, which opens the slot, edits the decoded part and puts both parts back inside one
 * updateSettings call; announce runs after that call has succeeded. Bulk loads take all settings
 * from one read, and a per-thread SharedFilteringLoad can spread that read over several loads.
 * applyImportPlan uses the same slot steps but posts nothing.
 */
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

// The replace handler turns invalid UTF-8 in a string into U+FFFD. With the library's default
// handler, dump would throw on such a string and one odd rule text would abort the write.
std::string dumpCompact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Gives the element types one decoding interface. BlocklistSubscription::fromJSON takes no error
// argument, so a fixed text stands in for its reason; error may be null when the caller does not
// need one.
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

// An empty identifier is passed on as no identifier at all, so the check sees a missing value and
// not an empty name.
bool isMainApp() {
    const std::string identifier = platform::mainBundleIdentifier();
    return FileService::isMainAppBundleIdentifier(identifier.empty() ? std::nullopt : std::optional<std::string>(identifier));
}

// Keeps the exception message complete when the error carries no description.
std::string describe(const SettingsFileError& error) {
    return error.description.empty() ? std::string("the settings file could not be written") : error.description;
}

}  // namespace

// Elements that did not decode go behind the decoded ones, so a write can change positions but not
// the order within each group. Stored as [A, x, B] with x undecodable, the list is written back as
// [A, B, x].
template <typename Element>
std::string encodeSettingsList(const std::vector<Element>& elements, const json& undecodable) {
    json array = json::array();
    for (const auto& element : elements) array.push_back(element.toJSON());
    for (const auto& element : undecodable) array.push_back(element);
    return platform::base64Encode(dumpCompact(array));
}

// Splits a stored value into its two parts without logging. No value means the outer form is
// wrong: not a string, not base64, or not a JSON array. An encoded [] is a valid empty list, and
// an array in which nothing decodes is still a list, with all its elements in undecodable.
template <typename Element>
std::optional<StoredSettingsList<Element>> decodeStoredSettingsList(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto bytes = platform::base64Decode(value.get_ref<const std::string&>());
    if (!bytes) return std::nullopt;
    // With exceptions turned off, text that is not JSON yields a discarded value. That value is no
    // array, so the next check covers parse failures as well as JSON of another shape.
    json array = json::parse(*bytes, nullptr, false);
    if (!array.is_array()) return std::nullopt;
    StoredSettingsList<Element> stored;
    stored.elements.reserve(array.size());
    for (auto& element : array) {
        if (auto decoded = decodeElement<Element>(element, nullptr)) {
            stored.elements.push_back(std::move(*decoded));
        } else {
            // Moving is possible because the array is a local copy and decoding this element has
            // already failed; the raw JSON is what a later write puts back.
            stored.undecodable.push_back(std::move(element));
        }
    }
    return stored;
}

// Used for reads, where the undecodable part is dropped from the result but stays in the file.
// Callers must tell no value, which makes them use a default, from an empty vector, which is a
// real answer.
template <typename Element>
std::optional<std::vector<Element>> decodeSettingsList(const json& value, std::string_view key) {
    auto stored = decodeStoredSettingsList<Element>(value);
    if (!stored) return std::nullopt;
    if (!stored->undecodable.empty()) {
        // One bad element must not take the whole list with it; writes keep it as it is.
        Logger::error([&] {
            std::string error;
            // The first pass asked for no reason, so the first failing element is decoded again to
            // get one. The log line gives the count of all skipped elements but the reason of that
            // one alone.
            decodeElement<Element>(stored->undecodable.front(), &error);
            return "AppSettingService: Skipped " + std::to_string(stored->undecodable.size()) + " element(s) of \"" +
                   std::string(key) + "\" that do not decode: " + error;
        });
    }
    return std::move(stored->elements);
}

// The template bodies live in this .cpp, so other source files can link only against the element
// types instantiated here. A new list type needs its own line in each of these groups, and in the
// one for openListSlot.
template std::string encodeSettingsList(const std::vector<BlockRule>&, const json&);
template std::string encodeSettingsList(const std::vector<AllowRule>&, const json&);
template std::string encodeSettingsList(const std::vector<BlocklistSubscription>&, const json&);
template std::optional<std::vector<BlockRule>> decodeSettingsList(const json&, std::string_view);
template std::optional<std::vector<AllowRule>> decodeSettingsList(const json&, std::string_view);
template std::optional<std::vector<BlocklistSubscription>> decodeSettingsList(const json&, std::string_view);

namespace detail {

// Must run inside an updateSettings callback, since it may edit settings. A missing key gives an
// empty slot, a readable list gives its two parts, and a value that is no list is moved to another
// key. After such a move the original key is gone, so the next call finds it missing and starts
// with an empty slot.
template <typename Element>
ListSlot<Element> openListSlot(json& settings, std::string_view key, SettingsFileError& error) {
    ListSlot<Element> slot;
    const auto it = settings.find(std::string(key));
    if (it == settings.end()) return slot;
    if (auto stored = decodeStoredSettingsList<Element>(*it)) {
        slot.stored = std::move(*stored);
        return slot;
    }
    // A value that is no list at all cannot take the change without being lost.
    std::string aside = std::string(key) + ".unreadable";
    // Looks for a free name so that a value kept earlier is not overwritten. For blockRules the
    // names tried are blockRules.unreadable, then blockRules.unreadable-2, then
    // blockRules.unreadable-3.
    for (int n = 2; settings.contains(aside); ++n) aside = std::string(key) + ".unreadable-" + std::to_string(n);
    // Adding a key leaves the iterator valid because the JSON object is an ordered map. The value
    // has to be moved out before the erase below destroys its old entry.
    settings[aside] = std::move(*it);
    settings.erase(std::string(key));
    slot.movedAside = true;
    error.kind = SettingsFileError::Kind::movedAside;
    error.description = "the stored \"" + std::string(key) + "\" could not be read and was kept aside as \"" + aside +
                        "\" in the settings file; the change was not saved";
    Logger::error("AppSettingService: " + error.description);
    return slot;
}

template ListSlot<BlockRule> openListSlot(json&, std::string_view, SettingsFileError&);
template ListSlot<AllowRule> openListSlot(json&, std::string_view, SettingsFileError&);
template ListSlot<BlocklistSubscription> openListSlot(json&, std::string_view, SettingsFileError&);

void logKeptElements(std::string_view key, std::size_t count) {
    if (count == 0) return;
    Logger::error([&] {
        return "AppSettingService: Kept " + std::to_string(count) + " element(s) of \"" + std::string(key) +
               "\" that do not decode, as they were";
    });
}

}  // namespace detail

namespace {

using detail::ListSlot;
using detail::openListSlot;

// Replaces the whole value under the key. The undecodable part must come from the slot opened in
// the same update; passing an empty array where the slot held elements would delete them from the
// file.
template <typename Element>
void putList(json& settings, std::string_view key, const std::vector<Element>& value, const json& undecodable) {
    detail::logKeptElements(key, undecodable.size());
    settings[std::string(key)] = encodeSettingsList(value, undecodable);
}

// Assigns out on success as well as on failure, so a variable the caller reuses does not keep the
// error of an earlier call.
bool report(bool written, const SettingsFileError& error, SettingsFileError* out) {
    if (out) *out = error;
    return written;
}

}  // namespace

// The message is built from the member error_ because the parameter has been moved from by then.
// This relies on error_ being declared before message_ in the class.
SettingsWriteError::SettingsWriteError(SettingsFileError error)
    : error_(std::move(error)), message_("The settings could not be saved: " + describe(error_)) {}

// The instance is created on first use, which the language makes safe across threads, and is not
// deleted, so it stays usable while other static objects are destroyed at exit.
AppSettingService& AppSettingService::shared() {
    static AppSettingService* instance = new AppSettingService(
        EncryptionService::shared(), NotificationCenter::defaultCenter(), DistributedNotificationCenter::defaultCenter());
    return *instance;
}

// The braces fill key, default, notification name and the flag for other processes, and for plain
// settings also the flag for a queued local post. The switch and the block rules share one
// notification; the mode, both allow flags and the global allow rules share another. The mode is
// the one setting whose local post is queued.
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
    // The reason for a failed read is dropped here, so single reads cannot tell a missing file
    // from an unreadable one; both end in the default. Callers that need the difference use the
    // load methods.
    if (!settings || !settings->is_object()) return std::nullopt;
    return settings;
}

template <typename T>
T AppSettingService::read(const EncryptedUserDefault<T>& setting) const {
    const auto settings = readSettings();
    if (!settings) return setting.defaultValue;
    const auto it = settings->find(std::string(setting.key));
    if (it == settings->end()) return setting.defaultValue;
    // The stored type is checked and not converted. A switch stored as the number 1 is no boolean,
    // so it reads as the default and not as true.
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
    // The default replaces the list only when the value as a whole is unreadable. With one bad
    // element among three, the result is the two good ones.
    return decoded ? std::move(*decoded) : setting.defaultValue;
}

// Stores the value under its key and announces it once updateSettings has returned, so an observer
// that reads the setting back finds it in the file. The notification object holds exactly T, a
// bool or a std::string, and an any_cast to another type fails.
template <typename T>
bool AppSettingService::write(const EncryptedUserDefault<T>& setting, const T& value, SettingsFileError* errorOut) {
    SettingsFileError error;
    const bool written = encryption_.updateSettings(
        [&](json& settings) {
            settings[std::string(setting.key)] = value;
            return true;
        },
        error);
    if (!written || !setting.notificationName) return report(written, error, errorOut);
    announce(*setting.notificationName, std::any(value), setting.shouldNotifyToExtensionNetwork, setting.withNotificationDelay);
    return report(true, error, errorOut);
}

// Replacing a list is expressed as a change that ignores the old content. That way the elements
// that do not decode survive here too: setting an empty list over a stored [A, x], with x
// undecodable, writes [x].
template <typename Element>
bool AppSettingService::write(const EncryptedCodableUserDefault<Element>& setting, const std::vector<Element>& value,
                              SettingsFileError* errorOut) {
    return modify<Element>(setting, [&](std::vector<Element>& list) { list = value; }, errorOut);
}

// Results leave the locked callback through the captured locals: value for the announcement,
// movedAside and asideError for the outcome. The change callback sees the decoded elements only,
// and the others are added again behind its result.
template <typename Element>
bool AppSettingService::modify(const EncryptedCodableUserDefault<Element>& setting,
                               const std::function<void(std::vector<Element>&)>& change, SettingsFileError* errorOut) {
    std::vector<Element> value;
    SettingsFileError error;
    SettingsFileError asideError;
    bool movedAside = false;
    // The read, the change and the write are one locked update, so no other writer slips between.
    const bool written = encryption_.updateSettings(
        [&](json& settings) {
            auto slot = openListSlot<Element>(settings, setting.key, asideError);
            if (slot.movedAside) {
                movedAside = true;
                return true;  // writes the move, not the change
            }
            // An empty slot can mean a missing key or a stored empty list. Asking for the key
            // separates them, so a default applies to the first case and a list emptied on purpose
            // stays empty.
            const bool stored = settings.contains(std::string(setting.key));
            value = stored ? std::move(slot.stored.elements) : setting.defaultValue;
            change(value);
            putList(settings, setting.key, value, slot.stored.undecodable);
            return true;
        },
        error);
    // A successful write of the move is still a failed change, so it returns false with asideError
    // and posts nothing. If even the move could not be written, the next line reports the write's
    // own error instead.
    if (written && movedAside) return report(false, asideError, errorOut);
    if (!written || !setting.notificationName) return report(written, error, errorOut);
    announce(*setting.notificationName, std::any(value), setting.shouldNotifyToExtensionNetwork, false);
    return report(true, error, errorOut);
}

// Posts locally first in code, either from a queued block or through postMainThread, then to other
// processes. A missing center skips its own part and leaves the other one working.
void AppSettingService::announce(std::string_view name, std::any object, bool toOtherProcesses, bool queued) {
    if (queued) {
        // The block holds the center weakly, so a pending post does not keep it alive and is
        // dropped if the center has gone. The name is copied into the block because a string_view
        // might not outlive this call.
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
        // Just the name goes out, without the value, so a receiver has to read the settings file
        // to learn what changed.
        distributedCenter_->post(name);
    }
}

// MARK: Properties

bool AppSettingService::isBlockListEnabled() const { return read(isBlockListEnabled_); }
bool AppSettingService::setIsBlockListEnabled(bool value, SettingsFileError* error) {
    return write(isBlockListEnabled_, value, error);
}

std::vector<BlockRule> AppSettingService::blockRules() const { return read(blockRules_); }
bool AppSettingService::setBlockRules(const std::vector<BlockRule>& rules, SettingsFileError* error) {
    return write(blockRules_, rules, error);
}
bool AppSettingService::modifyBlockRules(const std::function<void(std::vector<BlockRule>&)>& change, SettingsFileError* error) {
    return modify(blockRules_, change, error);
}

std::string AppSettingService::connectionHandlingModeRawValue() const { return read(connectionHandlingModeRawValue_); }
// The text is stored as given, without a check against the known modes. An unknown text reads back
// unchanged here, while connectionHandlingMode() turns it into allowAll.
bool AppSettingService::setConnectionHandlingModeRawValue(const std::string& value, SettingsFileError* error) {
    return write(connectionHandlingModeRawValue_, value, error);
}

ConnectionHandlingMode AppSettingService::connectionHandlingMode() const {
    return connectionHandlingModeFromRawValue(connectionHandlingModeRawValue()).value_or(ConnectionHandlingMode::allowAll);
}

// Goes through the raw setter, so observers receive the mode as a std::string and not as the enum.
bool AppSettingService::setConnectionHandlingMode(ConnectionHandlingMode mode, SettingsFileError* error) {
    return setConnectionHandlingModeRawValue(std::string(rawValue(mode)), error);
}

bool AppSettingService::allowApplePrograms() const { return read(allowApplePrograms_); }
bool AppSettingService::setAllowApplePrograms(bool value, SettingsFileError* error) {
    return write(allowApplePrograms_, value, error);
}
bool AppSettingService::allowDNSTraffic() const { return read(allowDNSTraffic_); }
bool AppSettingService::setAllowDNSTraffic(bool value, SettingsFileError* error) { return write(allowDNSTraffic_, value, error); }

std::vector<AllowRule> AppSettingService::globalAllowRules() const { return read(globalAllowRules_); }
bool AppSettingService::setGlobalAllowRules(const std::vector<AllowRule>& rules, SettingsFileError* error) {
    return write(globalAllowRules_, rules, error);
}
bool AppSettingService::modifyGlobalAllowRules(const std::function<void(std::vector<AllowRule>&)>& change,
                                               SettingsFileError* error) {
    return modify(globalAllowRules_, change, error);
}

std::vector<BlocklistSubscription> AppSettingService::blocklistSubscriptions() const {
    return read(blocklistSubscriptions_);
}
bool AppSettingService::setBlocklistSubscriptions(const std::vector<BlocklistSubscription>& subscriptions,
                                                  SettingsFileError* error) {
    return write(blocklistSubscriptions_, subscriptions, error);
}
bool AppSettingService::modifyBlocklistSubscriptions(
    const std::function<void(std::vector<BlocklistSubscription>&)>& change, SettingsFileError* error) {
    return modify(blocklistSubscriptions_, change, error);
}

namespace {
// Innermost live SharedFilteringLoad of this thread. The outer_ pointers link it to those around
// it, which makes a stack that needs no lock.
thread_local AppSettingService::SharedFilteringLoad* tSharedFilteringLoad = nullptr;
}  // namespace

// Nothing is read yet; the first load that can use this object does that. The service is held by
// reference and must outlive it.
AppSettingService::SharedFilteringLoad::SharedFilteringLoad(const AppSettingService& service)
    : service_(service), outer_(tSharedFilteringLoad) {
    tSharedFilteringLoad = this;
}

// Restores the enclosing object, which is right only if objects end in reverse order of creation
// and on the thread that made them. Keep them as scoped locals.
AppSettingService::SharedFilteringLoad::~SharedFilteringLoad() { tSharedFilteringLoad = outer_; }

// Serves the load from a shared read when one fits, and otherwise from a read of its own. With a
// shared read, a load of blockRules (1) sets given_ to 1; a load of the other two lists (6) still
// fits, as 1 & 6 is 0, and makes it 7; a later load of all (7) overlaps and reads the file again.
// A load of none (0) fits at any time and gets the flags.
std::optional<FilteringSettings> AppSettingService::loadFilteringSettings(SettingsFileError* errorOut, Lists lists) const {
    SettingsFileError error;
    std::optional<FilteringSettings> loaded;
    SharedFilteringLoad* shared = tSharedFilteringLoad;
    while (shared && &shared->service_ != this) shared = shared->outer_;
    const auto asked = static_cast<unsigned>(lists);
    if (shared && (shared->given_ & asked) == 0) {
        // All lists are read whatever this load asked for, since later ones may want the rest.
        // loaded_ is set after a failure too, so the following loads get the same error without
        // another try. A write made after this read is not seen by loads served from it.
        if (!shared->loaded_) {
            shared->settings_ = readFilteringSettings(shared->error_, Lists::all);
            shared->loaded_ = true;
        }
        error = shared->error_;
        if (shared->settings_) {
            // The flags are copied; each list is moved to the one load that asks for it.
            FilteringSettings& all = *shared->settings_;
            loaded.emplace();
            loaded->isBlockListEnabled = all.isBlockListEnabled;
            loaded->connectionHandlingModeRawValue = all.connectionHandlingModeRawValue;
            loaded->connectionHandlingMode = all.connectionHandlingMode;
            loaded->allowApplePrograms = all.allowApplePrograms;
            loaded->allowDNSTraffic = all.allowDNSTraffic;
            if (asked & static_cast<unsigned>(Lists::blockRules)) loaded->blockRules = std::move(all.blockRules);
            if (asked & static_cast<unsigned>(Lists::globalAllowRules)) loaded->globalAllowRules = std::move(all.globalAllowRules);
            if (asked & static_cast<unsigned>(Lists::blocklistSubscriptions)) {
                loaded->blocklistSubscriptions = std::move(all.blocklistSubscriptions);
            }
            // The lists just moved out are empty now. Marking them keeps a later load from taking
            // an emptied list for the stored one. After a failed read nothing is marked, as
            // nothing was given.
            shared->given_ |= asked;
        }
    } else {
        loaded = readFilteringSettings(error, lists);
    }
    if (errorOut) *errorOut = error;
    return loaded;
}

// Decodes the settings from one read, so the values belong to the same state of the file. No value
// is returned only for a read that reports an error.
std::optional<FilteringSettings> AppSettingService::readFilteringSettings(SettingsFileError& error, Lists lists) const {
    auto settings = encryption_.readSettings(error);
    if (!settings) {
        if (error) return std::nullopt;
        settings = json::object();  // no file yet: every default
    }
    auto boolean = [&](const EncryptedUserDefault<bool>& setting) {
        const auto it = settings->find(std::string(setting.key));
        return it != settings->end() && it->is_boolean() ? it->get<bool>() : setting.defaultValue;
    };
    auto list = [&]<typename Element>(const EncryptedCodableUserDefault<Element>& setting, Lists which) {
        // A list that was not asked for is left empty without decoding or logging, and does not
        // get its default. Callers must not take it for an empty stored list.
        if ((static_cast<unsigned>(lists) & static_cast<unsigned>(which)) == 0) return std::vector<Element>{};
        const auto it = settings->find(std::string(setting.key));
        if (it == settings->end()) return setting.defaultValue;
        auto decoded = decodeSettingsList<Element>(*it, setting.key);
        return decoded ? std::move(*decoded) : setting.defaultValue;
    };
    FilteringSettings loaded;
    loaded.isBlockListEnabled = boolean(isBlockListEnabled_);
    loaded.blockRules = list(blockRules_, Lists::blockRules);
    loaded.connectionHandlingModeRawValue = connectionHandlingModeRawValue_.defaultValue;
    if (const auto it = settings->find(std::string(kConnectionHandlingMode)); it != settings->end() && it->is_string()) {
        loaded.connectionHandlingModeRawValue = it->get<std::string>();
    }
    // The raw text is kept beside the mode, so an unknown text can still be seen by the caller
    // although the mode says allowAll.
    loaded.connectionHandlingMode =
        connectionHandlingModeFromRawValue(loaded.connectionHandlingModeRawValue).value_or(ConnectionHandlingMode::allowAll);
    loaded.allowApplePrograms = boolean(allowApplePrograms_);
    loaded.allowDNSTraffic = boolean(allowDNSTraffic_);
    loaded.globalAllowRules = list(globalAllowRules_, Lists::globalAllowRules);
    loaded.blocklistSubscriptions = list(blocklistSubscriptions_, Lists::blocklistSubscriptions);
    return loaded;
}

namespace {

// The subscriptions of one read of the file: none when there is no file yet (a fresh install),
// the key is missing or does not decode; nothing only when a file could not be read.
std::optional<std::vector<BlocklistSubscription>> storedSubscriptions(const std::optional<json>& settings,
                                                                      const SettingsFileError& error) {
    // This test has to come first: no settings without an error means no file, while the next line
    // treats missing settings as a failed read.
    if (!settings && !error) return std::vector<BlocklistSubscription>{};
    if (!settings || !settings->is_object()) return std::nullopt;
    const auto it = settings->find(std::string(AppSettingService::kBlocklistSubscriptions));
    if (it == settings->end()) return std::vector<BlocklistSubscription>{};
    auto decoded = decodeSettingsList<BlocklistSubscription>(*it, AppSettingService::kBlocklistSubscriptions);
    return decoded ? std::move(*decoded) : std::vector<BlocklistSubscription>{};
}

}  // namespace

std::optional<std::vector<BlocklistSubscription>> AppSettingService::loadBlocklistSettings() const {
    SettingsFileError error;
    const auto settings = encryption_.readSettings(error);
    return storedSubscriptions(settings, error);
}

// Asks for the one key it needs. The error handed out is that of the read; a list value that does
// not decode comes back as an empty vector with no reason in errorOut.
std::optional<std::vector<BlocklistSubscription>> AppSettingService::blocklistSettingsForStatus(SettingsFileError* errorOut) const {
    SettingsFileError error;
    const std::string_view keys[] = {kBlocklistSubscriptions};
    const auto settings = encryption_.readSettingsValues(error, keys);
    if (errorOut) *errorOut = error;
    return storedSubscriptions(settings, error);
}

// Works like modify for several keys at once, and failures are thrown instead of returned. Keys
// belonging to a part the plan does not have keep their stored values.
void AppSettingService::applyImportPlan(const ConfigurationImportPlan& plan) {
    if (!plan.blockList && !plan.allowList && !plan.appSettings) return;
    SettingsFileError error;
    SettingsFileError asideError;
    bool movedAside = false;
    const bool written = encryption_.updateSettings(
        [&](json& settings) {
            // Both lists are opened before anything is put, so a list moved aside leaves the
            // whole plan unwritten.
            ListSlot<BlockRule> blockSlot;
            ListSlot<AllowRule> allowSlot;
            if (plan.blockList) blockSlot = openListSlot<BlockRule>(settings, kBlockRules, asideError);
            if (plan.allowList) allowSlot = openListSlot<AllowRule>(settings, kGlobalAllowRules, asideError);
            if (blockSlot.movedAside || allowSlot.movedAside) {
                // Returning true here saves the value that was moved aside but nothing of the
                // plan. A later import then finds that key free.
                movedAside = true;
                return true;
            }
            if (plan.blockList) {
                settings[std::string(kIsBlockListEnabled)] = plan.blockList->isEnabled;
                putList(settings, kBlockRules, plan.blockList->rules, blockSlot.stored.undecodable);
            }
            if (plan.allowList) putList(settings, kGlobalAllowRules, *plan.allowList, allowSlot.stored.undecodable);
            if (plan.appSettings) {
                // The mode is stored as its raw text, as the setter does. The enum itself would
                // become a JSON number, which the reads reject as no string and replace with the
                // default.
                settings[std::string(kConnectionHandlingMode)] = std::string(rawValue(plan.appSettings->connectionHandlingMode));
                settings[std::string(kAllowApplePrograms)] = plan.appSettings->allowsApplePrograms;
                settings[std::string(kAllowDNSTraffic)] = plan.appSettings->allowsDNSTraffic;
            }
            return true;
        },
        error);
    // A list moved aside is checked before a failed write, because in that case the update did
    // succeed and error does not explain why the plan was left out.
    if (written && movedAside) throw SettingsWriteError(std::move(asideError));
    if (!written) throw SettingsWriteError(std::move(error));
}

}  // namespace cg
