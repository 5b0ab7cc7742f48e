/*
 * Turns what the user types into an add sheet, or picks in a file panel, into saved block or allow
 * rules, and words the result for an alert. The sheet models parse, save and answer whether the
 * sheet closes, leaving an error text in their state when parsing or saving fails. The import
 * classes answer with an empty outcome, an error text or a summary. One import runs in the
 * background: its callbacks check a weak token of the object that started it, because that object
 * may be gone by then. The other actions give their outcome as they return.
 */
#include "viewmodels/rule_sheets.h"

#include <exception>
#include <unordered_set>

#include "flow/process.h"
#include "foundation/notification_names.h"
#include "foundation/system_utility.h"
#include "platform/memory.h"

namespace brenvik::viewmodels {

namespace {

bool isBlank(std::string_view text) { return cg::trimmedWhitespaceAndNewlines(text).empty(); }

// The plural covers zero too: 0 gives "0 rules", 1 gives "1 rule".
std::string countPhrase(std::size_t n) { return std::to_string(n) + (n == 1 ? " rule" : " rules"); }

// The break goes before each line but the first, so no break is added at the end. An empty entry
// becomes a blank line, which is how the messages below set their paragraphs apart.
std::string joinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    return text;
}

// What an import or a sheet left out, one line per reason under its heading, after a blank line.
void appendLeftOut(std::vector<std::string>& lines, const cg::ImportSkipCounts& skipped) {
    // Callers pass their counts unchecked; without this return a complete import would show the
    // heading with nothing under it.
    if (cg::skippedCount(skipped) == 0) return;
    lines.emplace_back();
    lines.emplace_back("Left out, because Brenvik can't match them exactly:");
    for (const auto& entry : cg::skippedSummary(skipped)) lines.push_back("• " + entry);
}

// Typed entries are all taken or none: the sheet stays open with what to correct.
std::string refusedEntriesMessage(const cg::ImportSkipCounts& refused) {
    std::vector<std::string> lines{"Nothing was added. Correct or remove these entries and try again."};
    appendLeftOut(lines, refused);
    return joinLines(lines);
}

// The flag is only raised here, never lowered: a later action that succeeds leaves both the text
// and the flag as they were.
void showError(EntriesSheetState& state, std::string message) {
    state.importErrorMessage = std::move(message);
    state.showingImportError = true;
}

std::string descriptionOf(const std::exception& error) { return error.what(); }

// The progress handler of an import whose screen may close before the import ends.
std::function<void(const cg::ImportProgress&)> whileAlive(std::weak_ptr<const int> alive,
                                                          std::function<void(const cg::ImportProgress&)> progress) {
    // An empty handler stays empty. Wrapped, it would look callable and throw
    // std::bad_function_call at the first report.
    if (!progress) return {};
    // Holds the token weakly, so a running import does not keep it alive; once its owner is
    // destroyed, reports are dropped.
    return [alive = std::move(alive), progress = std::move(progress)](const cg::ImportProgress& done) {
        if (!alive.expired()) progress(done);
    };
}

// 100000 as "100,000".
std::string groupedNumber(std::size_t n) {
    std::string digits = std::to_string(n);
    // Walks from the right, so an inserted comma never shifts a position still to come. 1234567
    // has 7 digits: a comma at 4 gives "1234,567", then one at 1 gives "1,234,567", and at = 1
    // ends the loop. Three digits or fewer stay as they are.
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

}  // namespace

bool EntriesSheetState::isAddEnabled() const { return !isBlank(domainsInput); }

// ---- Block List sheet ----

std::string AddBlockListEntriesModel::scopeTitle() const { return targetApp ? targetApp->appName() : "All Apps"; }

SheetOutcome AddBlockListEntriesModel::addEntries() {
    cg::ImportSkipCounts refused;
    const auto entries = cg::ImportService::parseDomainEntries(state.domainsInput, nullptr, &refused, true);
    // Tested before the parsed entries are looked at: nine good entries and one refused one add
    // nothing, and the typed text stays for correction.
    if (!refused.empty()) {
        showError(state, refusedEntriesMessage(refused));
        return SheetOutcome::stayOpen;
    }
    // Reached when nothing was refused and nothing was found either, so there is no reason to list
    // and the general message is shown.
    if (entries.empty()) {
        showError(state, noDomainsMessage);
        return SheetOutcome::stayOpen;
    }
    std::vector<cg::BlockRule> rules;
    rules.reserve(entries.size());
    // Each rule of the batch gets the same scope, the one chosen when Add is pressed. With
    // targetApp empty the rules carry no app, which scopeTitle() shows as "All Apps".
    for (const auto& entry : entries) rules.emplace_back(entry, std::nullopt, std::nullopt, targetApp);
    if (!blockList_.addRules(rules)) {
        showError(state, cg::ImportError::saveFailedMessage);
        return SheetOutcome::stayOpen;
    }
    return SheetOutcome::close;
}

void AddBlockListEntriesModel::chooseTargetApp() {
    const auto chosen = panel_.chooseApp(std::string(chooseAppMessage));
    // Cancelling keeps the scope chosen before; only chooseAllApps() clears it.
    if (!chosen) return;
    const std::string path = chosen->string();
    // A program has no bundle here; a bundle's own executable is used when there is one.
    const std::string executable = cg::SystemUtility::shared().getBundleExecutable(path).value_or(path);
    // When no bundle executable is found, both arguments are the chosen path itself.
    targetApp = cg::RuleAppScope(executable, path);
}

SheetOutcome AddBlockListEntriesModel::blockApp() {
    const auto chosen = panel_.chooseApp(std::nullopt);
    if (!chosen) return SheetOutcome::stayOpen;
    // A rule with no domain, only the app's path. The text box and targetApp play no part here, so
    // typed domains are not added by this action.
    if (!blockList_.addRules({cg::BlockRule(std::nullopt, chosen->string())})) {
        showError(state, cg::ImportError::saveFailedMessage);
        return SheetOutcome::stayOpen;
    }
    return SheetOutcome::close;
}

// ---- Allow List sheet ----

SheetOutcome AddAllowListEntriesModel::addEntries() {
    cg::ImportSkipCounts refused;
    auto rules = cg::ImportService::parsePlainTextAllowRules(state.domainsInput, &refused);
    if (!refused.empty()) {
        showError(state, refusedEntriesMessage(refused));
        return SheetOutcome::stayOpen;
    }
    if (rules.empty()) {
        showError(state, noRulesMessage);
        return SheetOutcome::stayOpen;
    }
    // Unlike the block sheet, this one writes to the service directly, so the view model has to be
    // reloaded by hand. That happens before the result is tested, so the list is read again after
    // a failed save as well.
    auto& service = *allowList_.services().allowRules;
    const bool saved = service.addRules(std::move(rules));
    allowList_.reload();
    if (!saved) {
        showError(state, cg::ImportError::saveFailedMessage);
        return SheetOutcome::stayOpen;
    }
    return SheetOutcome::close;
}

SheetOutcome AddAllowListEntriesModel::allowApp() {
    const auto chosen = panel_.chooseApp(std::nullopt);
    if (!chosen) return SheetOutcome::stayOpen;
    // An app bundle is allowed by its path; a program by its executable, the only path a
    // process here carries.
    auto rule = cg::ImportService::pathAllowRule(chosen->string());
    if (!rule) return SheetOutcome::stayOpen;
    auto& service = *allowList_.services().allowRules;
    const bool saved = service.addRules({*rule});
    allowList_.reload();
    if (!saved) {
        showError(state, cg::ImportError::saveFailedMessage);
        return SheetOutcome::stayOpen;
    }
    return SheetOutcome::close;
}

// ---- Summaries ----

ImportSummary littleSnitchSummary(const cg::LittleSnitchImportCounts& result) {
    // Both counts are shown even when they are zero, so the user sees which list the rules went
    // to.
    std::vector<std::string> lines{"Block List: " + countPhrase(result.blockRules), "Allow List: " + countPhrase(result.allowRules)};
    appendLeftOut(lines, result.skippedReasons);
    lines.emplace_back();
    lines.emplace_back("Domains include their subdomains, as in Little Snitch. Rules for one app only apply to that app.");
    ImportSummary summary;
    // The title counts the rules of both lists together: 3 block rules and 2 allow rules give
    // "Imported 5", while the first two lines of the message keep them apart.
    const std::size_t imported = result.importedCount();
    summary.title = imported == 0 ? "No Rules Imported"
                                  : "Imported " + std::to_string(imported) + " Little Snitch " + (imported == 1 ? "Rule" : "Rules");
    summary.message = joinLines(lines);
    return summary;
}

ImportSummary luLuAllowSummary(std::size_t added, std::size_t alreadyListed, const cg::LuLuAllowImportResult& result) {
    std::vector<std::string> lines{"Allow List: " + countPhrase(added)};
    // The line is left out at zero instead of saying that none were listed.
    if (alreadyListed >= 1) lines.push_back("Already listed: " + std::to_string(alreadyListed));
    appendLeftOut(lines, result.skippedReasons);
    lines.emplace_back();
    lines.emplace_back("LuLu's block rules go to the Block List: use Import there. Rules for one host only apply to that app.");
    ImportSummary summary;
    summary.title = added == 0 ? "No Rules Imported" : "Imported " + std::to_string(added) + " LuLu " + (added == 1 ? "Rule" : "Rules");
    summary.message = joinLines(lines);
    return summary;
}

ImportSummary textFileSummary(std::size_t added, std::size_t parsed, const cg::ImportSkipCounts& skipped) {
    std::vector<std::string> lines{"Allow List: " + countPhrase(added)};
    // The test also keeps the unsigned subtraction from wrapping round. With 10 rules parsed and 7
    // added the line reads "Already listed: 3".
    if (parsed > added) lines.push_back("Already listed: " + std::to_string(parsed - added));
    appendLeftOut(lines, skipped);
    ImportSummary summary;
    summary.title = added == 0 ? "No Rules Imported" : "Imported " + std::to_string(added) + (added == 1 ? " Rule" : " Rules");
    summary.message = joinLines(lines);
    return summary;
}

bool startLittleSnitchImport(cg::ImportService& imports, services::FilePanel& panel,
                             std::shared_ptr<cg::NotificationCenter> center, LittleSnitchImportHandlers handlers) {
    const auto file = panel.chooseFile(cg::ImportService::littleSnitchPanelRequest());
    // Nothing has been moved into the import yet, so a cancelled panel ends here and neither
    // handler is ever called.
    if (!file) return false;
    // The center and the handlers are moved into the import because it goes on after this function
    // returns; nothing here may refer to the caller's locals.
    imports.importLittleSnitchRulesInBackground(
        *file, [](const cg::RuleAppScope&) { return std::optional<std::string>(); }, std::move(handlers.progress),
        [center = std::move(center), done = std::move(handlers.done)](cg::LittleSnitchImportOutcome outcome) {
            ImportSummary summary;
            if (outcome.result) {
                // Posted whether or not the screen that started the import still exists, since the
                // token is checked further on, in the caller's done. Only the allow rules are
                // announced here; BlockListImports announces the block rules itself in refresh().
                if (center) center->postMainThread(cg::notifications::AllowRulesDidChangeNotification);
                summary = littleSnitchSummary(*outcome.result);
            } else {
                summary.title = "Couldn't Import Little Snitch Rules";
                try {
                    // A stored exception can only be read by throwing it again. An outcome without
                    // a result must therefore carry an error: rethrowing a null pointer is
                    // undefined.
                    std::rethrow_exception(outcome.error);
                } catch (const std::exception& error) {
                    summary.message = descriptionOf(error);
                } catch (...) {
                    summary.message = "The rules could not be imported.";
                }
            }
            if (done) done(std::move(summary));
        });
    return true;
}

std::string importProgressText(const cg::ImportProgress& progress) {
    // The noun follows the total, not the part read: "Read 0 of 1 entry", "Read 1,500 of 20,000
    // entries".
    return "Read " + groupedNumber(progress.completed) + " of " + groupedNumber(progress.total) +
           (progress.total == 1 ? " entry" : " entries");
}

// ---- Allow List imports ----

ImportOutcome AllowListImports::importTextFile() {
    const auto file = panel_.chooseFile(cg::ImportService::plainTextPanelRequest());
    if (!file) return {};
    // What the import built goes back to the system afterwards, whatever became of it.
    const cg::platform::ReleaseFreedMemoryAfterwards releaseAfterwards;
    // These are declared after releaseAfterwards, so they are destroyed before it on each way out,
    // and what they held is already freed when its destructor runs. Keep this order.
    std::vector<cg::AllowRule> rules;
    cg::ImportSkipCounts skipped;
    try {
        // Reading and parsing share one try block, so an unreadable file and a parser's exception
        // both end as the error text, before any rule is saved.
        rules = cg::ImportService::parsePlainTextAllowRules(cg::ImportService::readUTF8Text(*file), &skipped);
    } catch (const std::exception& error) {
        return {descriptionOf(error), std::nullopt};
    }
    // Tells the user why the file gave nothing: the reasons for entries left out, if there are
    // any, follow the general message.
    if (rules.empty()) {
        std::vector<std::string> lines{noRulesInFileMessage};
        appendLeftOut(lines, skipped);
        return {joinLines(lines), std::nullopt};
    }
    auto& service = *allowList_.services().allowRules;
    // The number added is the growth of the service's list, not the number parsed, so the size
    // must be taken before addRules(). 40 rules before and 47 after, with 10 parsed, make a
    // summary of 7 added and 3 already listed.
    const std::size_t before = service.snapshot()->rules.size();
    const std::size_t parsed = rules.size();
    const bool saved = service.addRules(std::move(rules));
    allowList_.reload();
    if (!saved) return {std::string(cg::ImportError::saveFailedMessage), std::nullopt};
    // Entries left out are told; an import that took everything stays silent.
    if (skipped.empty()) return {};
    return {std::nullopt, textFileSummary(service.snapshot()->rules.size() - before, parsed, skipped)};
}

bool AllowListImports::importLittleSnitch(std::function<void(const cg::ImportProgress&)> progress,
                                          std::function<void(ImportOutcome)> done) {
    // The token is copied into the callbacks instead of this, so they touch no member of an object
    // that may be gone. The import itself is not stopped: its rules are still saved, only the
    // report is dropped.
    std::weak_ptr<const int> alive = alive_;
    return startLittleSnitchImport(imports_, panel_, allowList_.services().center,
                                   {whileAlive(alive, std::move(progress)), [alive, done = std::move(done)](ImportSummary summary) {
                                        if (!alive.expired() && done) done({std::nullopt, std::move(summary)});
                                    }});
}

ImportOutcome AllowListImports::importLuLu() {
    cg::ImportFilePanelRequest request{"Select LuLu Rules",
                                       "Choose the rules exported from LuLu (Rules › Export), a JSON file. Its allow rules go to the "
                                       "Allow List.",
                                       {{"application/json", "json"}}};
    const auto file = panel_.chooseFile(request);
    if (!file) return {};
    // Rules are told apart by id, so the ids must be collected before the import runs. A rule
    // counts as added when its id is in the service's list afterwards but not in this set.
    std::unordered_set<cg::UUID> before;
    for (const auto& rule : allowList_.services().allowRules->allowRules()) before.insert(rule.id);
    cg::LuLuAllowImportResult result;
    try {
        result = imports_.importLuLuAllowRules(*file);
    } catch (const std::exception& error) {
        return {descriptionOf(error), std::nullopt};
    }
    std::size_t added = 0;
    for (const auto& rule : allowList_.services().allowRules->allowRules()) added += before.count(rule.id) ? 0 : 1;
    // Of 120 rules in the result with 100 new ids, 20 were listed already. The comparison guards
    // the unsigned subtraction, as added counts every new id in the list and could exceed the
    // result.
    const std::size_t alreadyListed = result.rules.size() > added ? result.rules.size() - added : 0;
    return {std::nullopt, luLuAllowSummary(added, alreadyListed, result)};
}

// ---- Block List imports ----

void BlockListImports::refresh() {
    // The view model is reloaded before the announcement, so it has read the rules again by the
    // time observers hear of the change. The services must have a center here;
    // startLittleSnitchImport also accepts none.
    blockList_.reload();
    blockList_.services().center->postMainThread(cg::notifications::BlockRulesDidChangeNotification);
}

bool BlockListImports::importLittleSnitch(std::function<void(const cg::ImportProgress&)> progress,
                                          std::function<void(ImportOutcome)> done) {
    std::weak_ptr<const int> alive = alive_;
    const bool started = startLittleSnitchImport(imports_, panel_, blockList_.services().center,
                                                 {whileAlive(alive, std::move(progress)),
                                                  [this, alive, done = std::move(done)](ImportSummary summary) {
                                                      // Must stay first: refresh() uses this, which is
                                                      // valid only while the token lives. The test does
                                                      // not hold the object, so the callback has to run on
                                                      // the thread that destroys it, the main one.
                                                      if (alive.expired()) return;
                                                      refresh();
                                                      if (done) done({std::nullopt, std::move(summary)});
                                                  }});
    // After a cancelled panel no callback will come, so the refresh that done would have made
    // happens here.
    if (!started) refresh();
    return started;
}

ImportOutcome BlockListImports::importLuLuFromEmptyScreen() {
    const auto file = panel_.chooseFile(cg::ImportService::luLuPanelRequest());
    if (!file) return {};
    try {
        imports_.importLuLuBlockList(*file);
    } catch (const std::exception& error) {
        return {descriptionOf(error), std::nullopt};
    }
    // Reached only after a successful import; a failure returns its text above without a reload or
    // an announcement.
    refresh();
    return {};
}

ImportOutcome BlockListImports::importLuLuFromMenu() {
    try {
        imports_.handleImportLuLu(panel_);
    } catch (const std::exception& error) {
        return {descriptionOf(error), std::nullopt};
    }
    // An exception returns before this line, so a failed import leaves the switch as it was. The
    // switch is set before refresh(), so the reload and the announcement come after both changes.
    blockList_.services().blockRules->setIsBlockListEnabled(true);
    refresh();
    return {};
}

}  // namespace brenvik::viewmodels
