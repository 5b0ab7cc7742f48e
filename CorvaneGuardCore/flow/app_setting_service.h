#pragma once
// The filtering settings that the app and the filter host share, kept in the encrypted settings
// file and nowhere else: every read decrypts the file (a status call's look excepted, see
// blocklistSettingsForStatus), every write is one locked read-change-write of the whole file. A
// successful write is announced in this process and, from the app, to the other processes.
//
// Nothing stored is dropped by a write. A list element that does not decode is written back as
// it was; a stored list value that is no list at all is kept under "<key>.unreadable" in the
// file and the change fails (reported as movedAside); the next change then starts afresh. A
// change onto a file that can never be read is saved in a new file once EncryptionService has
// moved the old one aside.

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "flow/blocklist_subscription.h"
#include "flow/configuration_import_plan.h"
#include "flow/connection_values.h"
#include "flow/rules.h"
#include "foundation/encryption_service.h"
#include "foundation/notification_center.h"
#include "foundation/distributed_notification_center.h"
#include "platform/bus.h"
#include "platform/crypto.h"

namespace cg {

// A boolean or string setting stored as itself.
template <typename T>
struct EncryptedUserDefault {
    std::string_view key;
    T defaultValue;
    std::optional<std::string_view> notificationName;
    bool shouldNotifyToExtensionNetwork = false;
    // Post the local notification from a block queued on the main queue.
    bool withNotificationDelay = false;
};

// A list setting stored as base64 of the list's JSON; the local post is never queued.
template <typename Element>
struct EncryptedCodableUserDefault {
    std::string_view key;
    std::vector<Element> defaultValue;
    std::optional<std::string_view> notificationName;
    bool shouldNotifyToExtensionNetwork = false;
};

// Lists written by setRuleLists, each as references to the rules it is made of.
struct RuleListsUpdate {
    std::optional<bool> isBlockListEnabled;
    const std::vector<std::reference_wrapper<const BlockRule>>* blockRules = nullptr;
    const std::vector<std::reference_wrapper<const AllowRule>>* allowRules = nullptr;
};

// Thrown by applyImportPlan when the settings file cannot be written; the file is unchanged.
class SettingsWriteError : public std::exception {
public:
    explicit SettingsWriteError(SettingsFileError error);
    const SettingsFileError& error() const { return error_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    SettingsFileError error_;
    std::string message_;
};

// Every filtering setting from one read of the file.
struct FilteringSettings {
    bool isBlockListEnabled = false;
    std::vector<BlockRule> blockRules;
    std::string connectionHandlingModeRawValue;
    ConnectionHandlingMode connectionHandlingMode = ConnectionHandlingMode::allowAll;
    bool allowApplePrograms = true;
    bool allowDNSTraffic = true;
    std::vector<AllowRule> globalAllowRules;
    std::vector<BlocklistSubscription> blocklistSubscriptions;
};

class AppSettingService {
public:
    static constexpr std::string_view kIsBlockListEnabled = "isBlockListEnabled";
    static constexpr std::string_view kBlockRules = "blockRules";
    static constexpr std::string_view kConnectionHandlingMode = "connectionHandlingMode";
    static constexpr std::string_view kAllowApplePrograms = "allowApplePrograms";
    static constexpr std::string_view kAllowDNSTraffic = "allowDNSTraffic";
    static constexpr std::string_view kGlobalAllowRules = "globalAllowRules";
    static constexpr std::string_view kBlocklistSubscriptions = "blocklistSubscriptions";

    // The process's instance: the shared settings file, the default center and the system bus.
    static AppSettingService& shared();

    AppSettingService(EncryptionService& encryption, std::shared_ptr<NotificationCenter> center,
                      std::shared_ptr<DistributedNotificationCenter> distributedCenter);
    AppSettingService(const AppSettingService&) = delete;
    AppSettingService& operator=(const AppSettingService&) = delete;

    // Each read gives the default when the settings cannot be read, the key is missing or its
    // value has another type. Each setter answers whether the file was written, with the reason
    // in error when it was not; only then are its notifications posted. A setter writes and posts
    // even when the value is unchanged.
    bool isBlockListEnabled() const;
    bool setIsBlockListEnabled(bool value, SettingsFileError* error = nullptr);

    // List reads decode element by element: an element that does not decode is left out and logged.
    std::vector<BlockRule> blockRules() const;
    bool setBlockRules(const std::vector<BlockRule>& rules, SettingsFileError* error = nullptr);
    // Reads the list, lets change edit it and writes it back, all under the settings lock (so
    // change must not use the settings itself); writes and posts also when nothing changed.
    bool modifyBlockRules(const std::function<void(std::vector<BlockRule>&)>& change, SettingsFileError* error = nullptr);

    std::string connectionHandlingModeRawValue() const;
    bool setConnectionHandlingModeRawValue(const std::string& rawValue, SettingsFileError* error = nullptr);
    // Any stored text other than the three raw values reads as allowAll.
    ConnectionHandlingMode connectionHandlingMode() const;
    bool setConnectionHandlingMode(ConnectionHandlingMode mode, SettingsFileError* error = nullptr);

    bool allowApplePrograms() const;
    bool setAllowApplePrograms(bool value, SettingsFileError* error = nullptr);
    bool allowDNSTraffic() const;
    bool setAllowDNSTraffic(bool value, SettingsFileError* error = nullptr);

    std::vector<AllowRule> globalAllowRules() const;
    bool setGlobalAllowRules(const std::vector<AllowRule>& rules, SettingsFileError* error = nullptr);
    bool modifyGlobalAllowRules(const std::function<void(std::vector<AllowRule>&)>& change,
                                SettingsFileError* error = nullptr);

    std::vector<BlocklistSubscription> blocklistSubscriptions() const;
    bool setBlocklistSubscriptions(const std::vector<BlocklistSubscription>& subscriptions, SettingsFileError* error = nullptr);
    bool modifyBlocklistSubscriptions(const std::function<void(std::vector<BlocklistSubscription>&)>& change,
                                      SettingsFileError* error = nullptr);

    // For callers that keep what they derive from the settings: nothing when a settings file
    // exists but could not be read (the reason in error), so they keep what they have rather
    // than fall back to the defaults; every default when there is no file.
    // lists: the lists decoded; the others are left empty.
    enum class Lists : unsigned { none = 0, blockRules = 1, globalAllowRules = 2, blocklistSubscriptions = 4, all = 7 };
    std::optional<FilteringSettings> loadFilteringSettings(SettingsFileError* error = nullptr, Lists lists = Lists::all) const;

    // While one lives on a thread, that thread's loads of this service's filtering settings share
    // one read and decoding of the file: the services a first decision builds each load them, and
    // a 10,000-rule file decoded three times held megabytes at once. Each list goes to the first
    // load that asks for it; a load asking for one already given reads the file again.
    class SharedFilteringLoad {
    public:
        explicit SharedFilteringLoad(const AppSettingService& service);
        ~SharedFilteringLoad();
        SharedFilteringLoad(const SharedFilteringLoad&) = delete;
        SharedFilteringLoad& operator=(const SharedFilteringLoad&) = delete;

    private:
        friend class AppSettingService;
        const AppSettingService& service_;
        SharedFilteringLoad* outer_;
        bool loaded_ = false;
        std::optional<FilteringSettings> settings_;
        SettingsFileError error_;
        unsigned given_ = 0;
    };

    // Nothing when the settings file cannot be read; otherwise the subscriptions (empty when
    // there is no file yet, when the key is missing or its value does not decode).
    std::optional<std::vector<BlocklistSubscription>> loadBlocklistSettings() const;
    // The same for a status call, with the reason in error: the file this process last read
    // whole, unchanged since, is not decrypted again (EncryptionService::readSettingsValues).
    std::optional<std::vector<BlocklistSubscription>> blocklistSettingsForStatus(SettingsFileError* error = nullptr) const;

    // For imports of large lists: the Block List switch and rules and the Allow List given, in
    // one update of the file, each list written straight from its rules. Announced as the
    // setters announce, but without the value: a copy of a large list in a notification would
    // double an import's memory. False, with the file unchanged and the reason in error, when it
    // could not be written, also when the lists alone would make the file larger than a reader
    // accepts.
    bool setRuleLists(const RuleListsUpdate& update, SettingsFileError* error = nullptr);

    // Writes the plan's block list, allow list and filtering settings in one update of the file.
    // An empty plan touches nothing. Throws SettingsWriteError; nothing is posted.
    void applyImportPlan(const ConfigurationImportPlan& plan);

private:
    template <typename T>
    T read(const EncryptedUserDefault<T>& setting) const;
    template <typename T>
    bool write(const EncryptedUserDefault<T>& setting, const T& value, SettingsFileError* error);
    template <typename Element>
    std::vector<Element> read(const EncryptedCodableUserDefault<Element>& setting) const;
    template <typename Element>
    bool write(const EncryptedCodableUserDefault<Element>& setting, const std::vector<Element>& value, SettingsFileError* error);
    template <typename Element>
    bool modify(const EncryptedCodableUserDefault<Element>& setting, const std::function<void(std::vector<Element>&)>& change,
                SettingsFileError* error);

    std::optional<nlohmann::json> readSettings() const;
    std::optional<FilteringSettings> readFilteringSettings(SettingsFileError& error, Lists lists) const;
    void announce(std::string_view name, std::any object, bool toOtherProcesses, bool queued);

    EncryptionService& encryption_;
    std::shared_ptr<NotificationCenter> center_;
    std::shared_ptr<DistributedNotificationCenter> distributedCenter_;

    const EncryptedUserDefault<bool> isBlockListEnabled_;
    const EncryptedCodableUserDefault<BlockRule> blockRules_;
    const EncryptedUserDefault<std::string> connectionHandlingModeRawValue_;
    const EncryptedUserDefault<bool> allowApplePrograms_;
    const EncryptedUserDefault<bool> allowDNSTraffic_;
    const EncryptedCodableUserDefault<AllowRule> globalAllowRules_;
    const EncryptedCodableUserDefault<BlocklistSubscription> blocklistSubscriptions_;

    // The digests of the stored texts of the lists setRuleLists last wrote whole, with nothing kept
    // aside in them: a list found as it was written holds nothing to keep, and is not decoded
    // again at every add to a list of 350,000 rules.
    std::mutex writtenListsMutex_;
    std::map<std::string, platform::crypto::Sha256Digest, std::less<>> writtenLists_;
};

// The JSON string a list is stored as: base64 of the list's compact JSON, followed by the
// elements kept as they were because they did not decode.
template <typename Element>
std::string encodeSettingsList(const std::vector<Element>& elements,
                               const nlohmann::json& undecodable = nlohmann::json::array());

// A stored list: the elements that decode, and the others as they are stored.
template <typename Element>
struct StoredSettingsList {
    std::vector<Element> elements;
    nlohmann::json undecodable = nlohmann::json::array();
};
// Decodes a stored list element by element; nothing when the value is not a base64 string of
// a JSON array.
template <typename Element>
std::optional<StoredSettingsList<Element>> decodeStoredSettingsList(const nlohmann::json& value);
// The decoded elements alone; those that do not decode are logged under the key.
template <typename Element>
std::optional<std::vector<Element>> decodeSettingsList(const nlohmann::json& value, std::string_view key);

namespace detail {
// What a write finds under a list's key: the stored list, or, when the value is no list at all,
// nothing, after the value was moved to a free "<key>.unreadable" key of settings (logged, and
// reported in error as movedAside: the write must then not put its change).
template <typename Element>
struct ListSlot {
    StoredSettingsList<Element> stored;  // empty when the key is missing
    bool movedAside = false;
};
template <typename Element>
ListSlot<Element> openListSlot(nlohmann::json& settings, std::string_view key, SettingsFileError& error);
// Logs the elements of key that a write keeps as they were because they do not decode.
void logKeptElements(std::string_view key, std::size_t count);
}  // namespace detail

}  // namespace cg
