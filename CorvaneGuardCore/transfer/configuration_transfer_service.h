#pragma once
// Export of the user's setup into a configuration document and import of one, adding to what
// the user has or replacing it. The live setup is reached only through a store, so the logic
// here runs the same against the real services and against a test store.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "approval/interactive_connection_alerts.h"
#include "flow/configuration_import_plan.h"
#include "flow/rules.h"
#include "foundation/encryption_service.h"
#include "platform/dispatch.h"
#include "transfer/brenvik_configuration.h"
#include "transfer/rule_file_import_error.h"

namespace cg {

struct ConfigurationExportSelection {
    bool includesBlockList = false;
    bool includesAllowList = false;
    bool includesRequiredPermissionList = false;
    bool includesAppSettings = false;

    static ConfigurationExportSelection all() { return {true, true, true, true}; }
    bool isEmpty() const { return !includesBlockList && !includesAllowList && !includesRequiredPermissionList && !includesAppSettings; }
    bool selectsAll() const { return includesBlockList && includesAllowList && includesRequiredPermissionList && includesAppSettings; }
    void setSelectsAll(bool value) {
        includesBlockList = includesAllowList = includesRequiredPermissionList = includesAppSettings = value;
    }
    bool includesAll() const { return selectsAll(); }

    bool operator==(const ConfigurationExportSelection&) const = default;
};

enum class ConfigurationListImportMode { append, replace };
enum class ConfigurationListKind { blockList, allowList, requiredPermissionList };

// The current setup, every part present.
struct ConfigurationTransferState {
    BlockListConfiguration blockList;
    std::vector<AllowRule> allowList;
    std::vector<InteractiveConnectionDecision> requiredPermissionList;
    AppSettingsConfiguration appSettings;
    // False when the decisions file exists but could not be read: the list above is then empty
    // without the user's decisions being known, and nothing may be merged into it.
    bool isRequiredPermissionListReadable = true;
    // False when the settings file exists but could not be read: the Block List and the Allow
    // List above are then not the user's, and nothing may be merged into them.
    bool isFilteringSettingsReadable = true;

    bool operator==(const ConfigurationTransferState&) const = default;
};

// What an import writes: the settings-file parts, and the decisions beside them. An absent part
// is not touched.
struct ConfigurationTransferPlan : ConfigurationImportPlan {
    // Replace: the whole list. Append: the document's decisions new against the state planned
    // with; the store adds them to its list as that is when written (mergedDecisions), so a
    // decision recorded or removed since the state was read stays as it was made.
    std::optional<std::vector<InteractiveConnectionDecision>> requiredPermissionList;
    ConfigurationListImportMode requiredPermissionListMode = ConfigurationListImportMode::replace;

    bool operator==(const ConfigurationTransferPlan&) const = default;
};

// An imported app setting its store did not take (the preferences file or the autostart entry).
struct UnsavedAppSetting {
    // As Settings and get_settings name it ("Hide taskbar entry").
    std::string setting;
    SettingsFileError error;

    // "<setting> could not be saved in <file> (<reason>), so the change is not in effect."
    std::string message() const;
};

// The live setup as the service sees it. An import runs currentState and apply on a thread of
// its own while it holds holdListChanges, then finishOnMainThread on the main thread.
class ConfigurationTransferStore {
public:
    virtual ~ConfigurationTransferStore() = default;
    virtual ConfigurationTransferState currentState() = 0;
    // Writes the plan's files, decisions and lists; throws what the writing throws.
    virtual void apply(const ConfigurationTransferPlan& plan) = 0;
    // After apply, what must happen on the main thread (the app's preferences, announcements);
    // answers the app settings that could not be stored.
    virtual std::vector<UnsavedAppSetting> finishOnMainThread(const ConfigurationTransferPlan&) { return {}; }
    // Holds off every other change to the lists while it lives, so that none slips between the
    // state an import merges with and the lists it writes.
    virtual std::shared_ptr<void> holdListChanges() { return nullptr; }
};

// What an import did: the document's parts it took, its rules left out, the app settings not stored.
struct ConfigurationImportResult {
    ConfigurationExportSelection imported;
    ImportSkipCounts skipped;
    std::vector<UnsavedAppSetting> unsavedAppSettings;
};

// An import off the main thread, as it ended: a result, or the error the synchronous calls throw.
struct ConfigurationImportOutcome {
    std::optional<ConfigurationImportResult> result;
    std::exception_ptr error;
};

// A file read for import off the main thread: the document and the lists it would add to, or
// the error configuration() and conflictingLists() throw.
struct ConfigurationReadOutcome {
    std::optional<BrenvikConfiguration> configuration;
    std::vector<ConfigurationListKind> conflictingLists;
    std::exception_ptr error;
};

// A configuration file that cannot be taken or written as one.
class ConfigurationFileError : public std::runtime_error {
public:
    enum class Reason { notFound, notRegularFile, tooLarge, unreadable };
    ConfigurationFileError(Reason reason, const std::filesystem::path& path);
    Reason reason() const { return reason_; }
    const std::filesystem::path& path() const { return path_; }

private:
    Reason reason_;
    std::filesystem::path path_;
};

// The remembered decisions could not be read, so an import cannot add to them without writing
// over decisions it never saw. Nothing has been changed.
class UnreadableDecisionsError : public std::runtime_error {
public:
    UnreadableDecisionsError();
};

// The same for the settings file that holds the Block List and the Allow List.
class UnreadableSettingsError : public std::runtime_error {
public:
    UnreadableSettingsError();
};

// How two rules are the same rule on import: the domain in the normal form rules match with
// (trimmed, lower-cased, the ASCII form of a name in any script), the paths and the scope
// trimmed. Compared field by field, so no text inside a field can make two different rules look
// alike.
struct RuleMergeKey {
    std::string domain;
    std::string executablePath;
    std::string appPath;
    std::string scopeExecutablePath;
    std::string scopeAppPath;

    bool operator==(const RuleMergeKey&) const = default;
};
RuleMergeKey ruleMergeKey(const detail::RuleFields& rule);

// How two decisions are about the same thing on import: the scope, the app (trimmed,
// lower-cased), and for a destination decision its target (host name, else address, else the
// destination id; trimmed, lower-cased). The app takes part for destination decisions too, as
// the decision store keeps one decision per app and destination.
struct DecisionMergeKey {
    InteractiveConnectionDecisionScope scope;
    std::string processID;
    std::string target;

    bool operator==(const DecisionMergeKey&) const = default;
};
DecisionMergeKey decisionMergeKey(const InteractiveConnectionDecision& decision);

// The file panels the app shows; the core only states what it needs from them.
class ConfigurationFilePanels {
public:
    static constexpr std::string_view importTitle = "Import Brenvik Configuration";
    static constexpr std::string_view importPrompt = "Import";
    static constexpr std::string_view exportTitle = "Export Brenvik Configuration";
    static constexpr std::string_view exportPrompt = "Export";
    static constexpr std::string_view suggestedExportName = "Brenvik Configuration.config";

    virtual ~ConfigurationFilePanels() = default;
    // One file to import, or nothing when the user cancels. Items are selectable as
    // isSelectableConfigurationPath says.
    virtual void chooseFileToImport(std::function<void(std::optional<std::filesystem::path>)> completion) = 0;
    // Where to save an export, or nothing when the user cancels.
    virtual void chooseExportDestination(std::function<void(std::optional<std::filesystem::path>)> completion) = 0;

    // A folder, or a file whose extension is "config" in any letter case.
    static bool isSelectableConfigurationPath(const std::filesystem::path& path);
    // The chosen path with ".config" appended unless it already ends so (any letter case).
    static std::filesystem::path exportPathWithExtension(const std::filesystem::path& path);
};

class ConfigurationTransferService {
public:
    static constexpr std::string_view fileExtension = "config";
    // Largest configuration file an import reads.
    static constexpr std::uint64_t kMaxFileBytes = 64ull * 1024 * 1024;

    // The process's instance over the live store, made on first use.
    static ConfigurationTransferService& shared();

    // queue: where imports read, decode, plan and write; null: a serial queue of the service's own.
    explicit ConfigurationTransferService(std::shared_ptr<ConfigurationTransferStore> store,
                                          std::shared_ptr<platform::WallClock> clock = platform::WallClock::system(),
                                          std::shared_ptr<platform::Queue> queue = nullptr);

    // Throws ConfigurationTransferError::noDataSelected for an empty selection (nothing is read).
    std::string exportData(const ConfigurationExportSelection& selection) const;
    // exportData, then an atomic replacement of the file (created 0600: the document holds the
    // user's rules and decisions). Throws the export error, ConfigurationFileError when the
    // target exists and is not a regular file, or std::filesystem::filesystem_error.
    void exportConfiguration(const ConfigurationExportSelection& selection, const std::filesystem::path& path) const;
    // Reads a regular file of at most kMaxFileBytes (ConfigurationFileError otherwise), then decodes it.
    BrenvikConfiguration configuration(const std::filesystem::path& path) const;
    // Decodes and validates; throws ConfigurationTransferError.
    BrenvikConfiguration decodeConfiguration(std::string_view bytes) const;
    // The lists present in the document whose current list is not empty, in list order.
    std::vector<ConfigurationListKind> conflictingLists(const BrenvikConfiguration& configuration) const;
    // Validates again, plans against the current state and applies through the store; returns the
    // document's rules left out, by reason (a domain that is no host name or address, or one that
    // names every host). Throws ConfigurationTransferError, UnreadableDecisionsError,
    // UnreadableSettingsError, or the store's error.
    // The whole import on the calling (main) thread.
    ConfigurationImportResult importConfiguration(const BrenvikConfiguration& configuration, ConfigurationListImportMode mode);

    // The same off the main thread, so that a configuration of many megabytes holds up neither
    // the app nor its automation server: the file is read (as configuration() reads it), decoded,
    // planned and written on the import queue, then the rest is done and completion called on
    // the main queue. Imports run one at a time, in the order asked. Main thread only.
    void importConfigurationInBackground(std::filesystem::path path, ConfigurationListImportMode mode,
                                         std::function<void(ConfigurationImportOutcome)> completion);
    void importConfigurationInBackground(BrenvikConfiguration configuration, ConfigurationListImportMode mode,
                                         std::function<void(ConfigurationImportOutcome)> completion);
    // configuration() and conflictingLists() on the import queue; completion on the main queue.
    void readConfigurationInBackground(std::filesystem::path path, std::function<void(ConfigurationReadOutcome)> completion);
    // True from an import asked in the background until its completion ran. Main thread only.
    bool isImporting() const { return importsInProgress_ > 0; }
    // Runs work on the main thread once no import is in progress (at once when none is).
    void afterImports(std::function<void()> work);

    // The plan an import of the document makes from the state; skipped, when given, counts the
    // document's rules left out.
    static ConfigurationTransferPlan plan(const BrenvikConfiguration& configuration, const ConfigurationTransferState& state,
                                          ConfigurationListImportMode mode, ImportSkipCounts* skipped = nullptr);
    // The import's merge of decisions: in append mode the current ones win over incoming ones
    // with the same id or key, which follow them; later duplicates among the incoming are dropped.
    static std::vector<InteractiveConnectionDecision> mergedDecisions(const std::vector<InteractiveConnectionDecision>& current,
                                                                      const std::vector<InteractiveConnectionDecision>& incoming,
                                                                      ConfigurationListImportMode mode);

private:
    // Plans against the state and writes, holding the lists' changes; the plan returned names the
    // parts written, without their elements.
    ConfigurationTransferPlan planAndApply(const BrenvikConfiguration& configuration, ConfigurationListImportMode mode,
                                           ImportSkipCounts& skipped);
    void runImport(std::function<BrenvikConfiguration()> document, ConfigurationListImportMode mode,
                   std::function<void(ConfigurationImportOutcome)> completion);
    void importEnded();

    std::shared_ptr<ConfigurationTransferStore> store_;
    std::shared_ptr<platform::WallClock> clock_;
    std::shared_ptr<platform::Queue> queue_;
    int importsInProgress_ = 0;
    std::vector<std::function<void()>> afterImports_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace cg

template <>
struct std::hash<cg::RuleMergeKey> {
    std::size_t operator()(const cg::RuleMergeKey& key) const noexcept;
};

template <>
struct std::hash<cg::DecisionMergeKey> {
    std::size_t operator()(const cg::DecisionMergeKey& key) const noexcept;
};
