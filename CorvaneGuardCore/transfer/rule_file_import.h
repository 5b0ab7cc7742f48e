#pragma once
// Brings rules from outside into the Allow List and the Block List: plain-text and CSV lists,
// LuLu rule exports and Little Snitch rule files. The service converts and hands finished rules
// to the rule services, which drop duplicates, save and tell the filter host; it stores nothing
// itself. The text parsers also serve the add sheets of the rule screens.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flow/allow_rule_service.h"
#include "flow/app_setting_service.h"
#include "flow/block_rule_service.h"
#include "flow/rules.h"
#include "foundation/notification_center.h"
#include "hostname/domain_entry.h"
#include "platform/dispatch.h"
#include "transfer/little_snitch_rule_import.h"
#include "transfer/lulu_rule_import.h"
#include "transfer/rule_file_import_error.h"

namespace cg {

// One kind of file a panel offers: a MIME type (may be empty) and a file-name extension.
struct ImportContentType {
    std::string mimeType;
    std::string fileExtension;
    bool operator==(const ImportContentType&) const = default;
};

struct ImportFilePanelRequest {
    std::string title;
    std::string message;
    std::vector<ImportContentType> allowedContentTypes;  // in order of preference
    bool operator==(const ImportFilePanelRequest&) const = default;
};

// The app's file-open panel: one file, no folders, run modally on the main thread.
class ImportFilePanel {
public:
    virtual ~ImportFilePanel() = default;
    // The chosen file, or nothing when the user cancelled.
    virtual std::optional<std::filesystem::path> chooseFile(const ImportFilePanelRequest& request) = 0;
};

// What an import running in the background reports, on the main queue.
struct LittleSnitchImportOutcome {
    // Exactly one is set.
    std::optional<LittleSnitchImportCounts> result;
    std::exception_ptr error;  // ImportError or LittleSnitchRulesImporter::ParseError
};

class ImportService {
public:
    // Bundle identifier → the installed app's location, or nothing.
    using InstalledAppResolver = std::function<std::optional<std::string>(const std::string& bundleIdentifier)>;

    // Larger files are refused: rule lists are small, and a whole file is held in memory.
    static constexpr std::uint64_t maximumFileSize = 32ull * 1024 * 1024;
    static constexpr const char* notUTF8Message = "The selected file is not valid UTF-8 text.";

    static ImportService& shared();

    // settings: the file both lists are saved in, in one write per import; center: unused now
    // that the rule services announce their own changes (null: the default center); resolver: the installed-app lookup
    // of the Little Snitch import (null: installedAppPath); importQueue: where background imports
    // run (null: a serial queue of the service's own).
    ImportService(AppSettingService& settings, BlockRuleService& blockRuleService, AllowRuleService& allowRuleService,
                  std::shared_ptr<NotificationCenter> center = nullptr, InstalledAppResolver resolver = nullptr,
                  std::shared_ptr<platform::Queue> importQueue = nullptr);

    BlockRuleService& blockRuleService() const { return blockRuleService_; }
    AllowRuleService& allowRuleService() const { return allowRuleService_; }

    static ImportFilePanelRequest luLuPanelRequest();
    static ImportFilePanelRequest littleSnitchPanelRequest();
    static ImportFilePanelRequest plainTextPanelRequest();

    // MARK: Plain text and CSV

    void handleImportPlainTextAllowList(ImportFilePanel& panel);
    // Adds a non-empty result to the Allow List; returns what was parsed, not what was new.
    std::vector<AllowRule> importPlainTextAllowList(const std::filesystem::path& file);
    static std::vector<AllowRule> parsePlainTextAllowRulesFromFile(const std::filesystem::path& file);
    static std::vector<AllowRule> parsePlainTextAllowRules(std::string_view text);
    // The same; skipped counts the entries refused as no host name or address.
    static std::vector<AllowRule> parsePlainTextAllowRules(std::string_view text, ImportSkipCounts* skipped);
    // Normalised domain, pattern and IP entries in first-occurrence order, without repeats.
    // refused gets each entry that is no host name, pattern or address; skipped counts them, as
    // the Block List's entries when blocks is set.
    static std::vector<std::string> parseDomainEntries(std::string_view text, std::vector<std::string>* refused = nullptr,
                                                       ImportSkipCounts* skipped = nullptr, bool blocks = false);

    // rejection: why an entry gave nothing.
    static std::optional<std::string> normalizedDomainEntry(std::string_view entry, DomainEntry::Rejection* rejection = nullptr);
    static std::optional<AllowRule> pathAllowRule(std::string_view path);
    static std::string deduplicationKey(const AllowRule& rule);
    static std::string unquotedEntry(std::string_view entry);
    static std::string trimmingTrailingSlashes(std::string_view path);

    // MARK: Reading

    // The whole regular file, at most maximumFileSize bytes; otherwise fileReadFailed.
    static std::string readFile(const std::filesystem::path& file);
    // readFile, then the UTF-8 check (a leading byte-order mark is dropped).
    static std::string readUTF8Text(const std::filesystem::path& file);

    // MARK: LuLu

    void handleImportLuLu(ImportFilePanel& panel);
    void importLuLuBlockList(const std::filesystem::path& file);
    LuLuAllowImportResult importLuLuAllowRules(const std::filesystem::path& file);
    static LuLuAllowImportResult parseLuLuAllowRules(std::string_view bytes);

    // MARK: Little Snitch

    std::optional<LittleSnitchImportCounts> handleImportLittleSnitch(
        ImportFilePanel& panel, const LittleSnitchRulesImporter::BlockExclusionReason& blockExclusionReason);
    // progress: called on the calling thread as entries of the file are converted.
    LittleSnitchImportCounts importLittleSnitchRules(const std::filesystem::path& file,
                                                     const LittleSnitchRulesImporter::BlockExclusionReason& blockExclusionReason,
                                                     const ImportProgressHandler& progress = {});
    // The same import on the import queue, so a file of many thousand rules never holds up the
    // main thread: progress (by count of entries) and then the outcome arrive on the main queue.
    // The callbacks of the import itself (the exclusion reason) run on the import queue.
    void importLittleSnitchRulesInBackground(std::filesystem::path file,
                                             LittleSnitchRulesImporter::BlockExclusionReason blockExclusionReason,
                                             ImportProgressHandler progress,
                                             std::function<void(LittleSnitchImportOutcome)> completion);

    // The desktop entry "<id>.desktop" under the user's and the system's applications folders.
    static std::optional<std::string> installedAppPath(const std::string& bundleIdentifier);

private:
    // Adds the rules to the lists (the Block List switched on when asked) with one write of the
    // settings file, made before either list changes in memory: a write that fails changes
    // nothing and throws saveFailed, as does a list still unread from the file for a passing
    // reason (it is read again first). The new rules are moved into the lists, never copied.
    void addRules(std::vector<BlockRule> blockRules, std::vector<AllowRule> allowRules, bool enableBlockList);
    platform::Queue& importQueue();

    AppSettingService& settings_;
    BlockRuleService& blockRuleService_;
    AllowRuleService& allowRuleService_;
    std::shared_ptr<NotificationCenter> center_;
    InstalledAppResolver resolver_;
    std::mutex importQueueMutex_;
    std::shared_ptr<platform::Queue> importQueue_;
};

}  // namespace cg
