#pragma once
// The add sheets of the two lists and the imports of their menus. Entries typed into a sheet
// go through the import service's parsers; files go through the import service with the app's
// file panel. Each action tells its view whether the sheet closes, which error to show, or
// which summary to present.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flow/rules.h"
#include "flow/uuid.h"
#include "foundation/notification_center.h"
#include "services/file_panel.h"
#include "transfer/rule_file_import.h"
#include "viewmodels/allow_list_view_model.h"
#include "viewmodels/block_list_view_model.h"

namespace brenvik::viewmodels {

// What an action of a sheet leaves behind.
enum class SheetOutcome { stayOpen, close };

// Shared by both add sheets: the text box and the error alert.
struct EntriesSheetState {
    std::string domainsInput;
    std::string importErrorMessage;
    bool showingImportError = false;

    // Add is enabled once the trimmed text is not empty.
    bool isAddEnabled() const;
    // The placeholder shows only while the text is empty (blanks hide it).
    bool showsPlaceholder() const { return domainsInput.empty(); }
};

class AddBlockListEntriesModel {
public:
    AddBlockListEntriesModel(BlockListViewModel& blockList, services::FilePanel& panel) : blockList_(blockList), panel_(panel) {}

    EntriesSheetState state;
    std::optional<cg::RuleAppScope> targetApp;

    // "All Apps", or the chosen app's name.
    std::string scopeTitle() const;
    SheetOutcome addEntries();
    void chooseTargetApp();
    void chooseAllApps() { targetApp.reset(); }
    SheetOutcome blockApp();

    static constexpr const char* noDomainsMessage = "No valid domains were found.";
    static constexpr const char* chooseAppMessage = "Choose the app these domains are blocked for";

private:
    BlockListViewModel& blockList_;
    services::FilePanel& panel_;
};

class AddAllowListEntriesModel {
public:
    AddAllowListEntriesModel(AllowListViewModel& allowList, services::FilePanel& panel) : allowList_(allowList), panel_(panel) {}

    EntriesSheetState state;

    SheetOutcome addEntries();
    SheetOutcome allowApp();

    static constexpr const char* noRulesMessage = "No valid allow rules were found.";

private:
    AllowListViewModel& allowList_;
    services::FilePanel& panel_;
};

// The alert shown after a rules import: a new id for every summary, so two equal outcomes
// still present twice.
struct ImportSummary {
    cg::UUID id = cg::UUID::random();
    std::string title;
    std::string message;
};

ImportSummary littleSnitchSummary(const cg::LittleSnitchImportCounts& result);
ImportSummary luLuAllowSummary(std::size_t added, std::size_t alreadyListed, const cg::LuLuAllowImportResult& result);
// A text or CSV file: the rules added of those parsed, and the entries left out.
ImportSummary textFileSummary(std::size_t added, std::size_t parsed, const cg::ImportSkipCounts& skipped);

// The outcome of an import: nothing (cancelled, or done without a message), an error for the
// "Import Error" alert, or a summary.
struct ImportOutcome {
    std::optional<std::string> errorMessage;
    std::optional<ImportSummary> summary;
};

// What a Little Snitch import under way hears, on the main queue: how far it has come, then
// its summary (a failure is a summary too).
struct LittleSnitchImportHandlers {
    std::function<void(const cg::ImportProgress&)> progress;
    std::function<void(ImportSummary)> done;
};

// Starts the Little Snitch import: the file is chosen with the service's own panel on the main
// thread, then read, converted and saved on the import service's queue, so a file of many
// thousand rules never holds up the main thread. false, calling nothing, when the panel was
// cancelled. Posts AllowRulesDidChangeNotification after a success, before done.
bool startLittleSnitchImport(cg::ImportService& imports, services::FilePanel& panel,
                             std::shared_ptr<cg::NotificationCenter> center, LittleSnitchImportHandlers handlers);

// The line under the progress bar of an import under way.
std::string importProgressText(const cg::ImportProgress& progress);

// The Allow List's "Import" menu.
class AllowListImports {
public:
    AllowListImports(AllowListViewModel& allowList, cg::ImportService& imports, services::FilePanel& panel)
        : allowList_(allowList), imports_(imports), panel_(panel) {}

    // Nothing, or an error; a summary when entries were left out.
    ImportOutcome importTextFile();
    // startLittleSnitchImport; done gets the summary as an outcome.
    bool importLittleSnitch(std::function<void(const cg::ImportProgress&)> progress, std::function<void(ImportOutcome)> done);
    ImportOutcome importLuLu();

    static constexpr const char* noRulesInFileMessage = "No valid allow rules were found in the selected file.";

private:
    AllowListViewModel& allowList_;
    cg::ImportService& imports_;
    services::FilePanel& panel_;
    // An import that ends after this object is gone calls nothing.
    std::shared_ptr<const int> alive_ = std::make_shared<const int>(0);
};

// The Block List's imports: its empty screen's menu and the menu in its bar.
class BlockListImports {
public:
    BlockListImports(BlockListViewModel& blockList, cg::ImportService& imports, services::FilePanel& panel)
        : blockList_(blockList), imports_(imports), panel_(panel) {}

    // Both menus, as startLittleSnitchImport: reloads the list and announces it whatever the
    // outcome (at once when the panel was cancelled, else before done).
    bool importLittleSnitch(std::function<void(const cg::ImportProgress&)> progress, std::function<void(ImportOutcome)> done);
    // The empty screen picks the file itself and leaves the switch alone.
    ImportOutcome importLuLuFromEmptyScreen();
    // The bar's menu lets the service pick the file and switches the Block List on afterwards,
    // also when the panel was cancelled.
    ImportOutcome importLuLuFromMenu();

private:
    void refresh();
    BlockListViewModel& blockList_;
    cg::ImportService& imports_;
    services::FilePanel& panel_;
    // An import that ends after this object is gone calls nothing.
    std::shared_ptr<const int> alive_ = std::make_shared<const int>(0);
};

}  // namespace brenvik::viewmodels
