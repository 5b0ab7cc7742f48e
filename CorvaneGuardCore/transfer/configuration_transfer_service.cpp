/*
 * Moves configurations between files and the app's store. An export copies the chosen parts of the
 * store's state into a document and writes its text. An import reads, decodes and validates a
 * document, merges it with the current state into a plan, applies that plan while list changes are
 * held, and finishes on the main thread. The background forms do the heavy part on one serial
 * queue and answer on the main queue. A count of running imports, shared by runImport, importEnded
 * and afterImports, keeps later work waiting until they are done.
 */
#include "transfer/configuration_transfer_service.h"

#include <cmath>
#include <type_traits>
#include <unordered_set>

#include "approval/text_case.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "transfer/rule_file_import_error.h"

namespace cg {

namespace {

// The result depends on the order of the calls, so the same two texts in swapped fields normally
// hash differently. The arithmetic is unsigned and may wrap.
std::size_t combine(std::size_t seed, std::size_t value) { return seed ^ (value + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2)); }

// Absent and blank texts both give an empty string, so they make equal merge keys.
std::string trimmed(const std::optional<std::string>& text) { return text ? approval_text::trimmed(*text) : std::string(); }

// A free function because the error's constructor needs the text before its base class exists. The
// size limit is worked out from the constant, in whole megabytes rounded down.
std::string fileErrorMessage(ConfigurationFileError::Reason reason, const std::filesystem::path& path) {
    const std::string name = "\"" + path.string() + "\"";
    switch (reason) {
        case ConfigurationFileError::Reason::notFound: return "The configuration file " + name + " does not exist.";
        case ConfigurationFileError::Reason::notRegularFile:
            return name + " is not a regular file; only regular files hold a configuration.";
        case ConfigurationFileError::Reason::tooLarge:
            return "The configuration file " + name + " is larger than " +
                   std::to_string(ConfigurationTransferService::kMaxFileBytes / (1024 * 1024)) + " MB.";
        case ConfigurationFileError::Reason::unreadable: return "The configuration file " + name + " could not be read.";
    }
    return "The configuration file " + name + " could not be read.";
}

// Existing elements win over imported ones with the same id or key; later duplicates inside the
// document are dropped too, and imported elements refused (a reason) are counted, never merged.
template <typename Element, typename Key, typename KeyOf, typename Refusal = std::nullptr_t>
std::vector<Element> merged(const std::vector<Element>& current, const std::vector<Element>& incoming, ConfigurationListImportMode mode,
                            KeyOf keyOf, Refusal refusal = nullptr, ImportSkipCounts* skipped = nullptr) {
    std::vector<Element> result;
    // Replacing starts from nothing, so the document's elements are then compared only with one
    // another.
    if (mode == ConfigurationListImportMode::append) result = current;
    result.reserve(result.size() + incoming.size());
    std::unordered_set<UUID> ids;
    std::unordered_set<Key> keys;
    ids.reserve(result.size() + incoming.size());
    keys.reserve(result.size() + incoming.size());
    // Current elements are recorded but not compared: two that share a key both stay. plan()
    // relies on this when it cuts the current list off the front by its length.
    for (const auto& element : result) {
        ids.insert(element.id);
        keys.insert(keyOf(element));
    }
    for (const auto& given : incoming) {
        // The refusal may rewrite the element (a domain in normal form) before its key is taken.
        Element element = given;
        // Without a refusal the argument is a nullptr, which cannot be called, so the branch must
        // be left out at compile time.
        if constexpr (!std::is_same_v<Refusal, std::nullptr_t>) {
            // Comes before the duplicate tests, so a refused element is counted even when its id
            // is already in the list. Dropped duplicates are not counted.
            if (auto reason = refusal(element)) {
                if (skipped) recordSkip(*skipped, *reason);
                continue;
            }
        }
        // Both tests come before either insert, so a dropped element leaves no trace. Take
        // incoming elements with id 1 and key x, id 1 and key y, id 2 and key y: the second falls
        // to its id, and the third is kept because y was not recorded.
        if (ids.contains(element.id)) continue;
        auto key = keyOf(element);
        if (keys.contains(key)) continue;
        ids.insert(element.id);
        keys.insert(std::move(key));
        result.push_back(std::move(element));
    }
    return result;
}

}  // namespace

// MARK: Keys

RuleMergeKey ruleMergeKey(const detail::RuleFields& rule) {
    // Two rules are the same when these five texts agree. Any other difference between them does
    // not count, and the merge then keeps the one it met first. Paths are trimmed but keep their
    // letter case.
    RuleMergeKey key;
    key.domain = rule.domain ? RuleDomainNormalizer::normalized(*rule.domain) : std::string();
    key.executablePath = trimmed(rule.executablePath());
    key.appPath = trimmed(rule.appPath());
    // A rule without a scope leaves both scope texts empty, which sets it apart from the same rule
    // limited to one app.
    if (rule.appScope()) {
        key.scopeExecutablePath = approval_text::trimmed(rule.appScope()->executablePath);
        key.scopeAppPath = trimmed(rule.appScope()->appPath);
    }
    return key;
}

// Unlike the paths of a rule, the process id is compared without regard to letter case.
DecisionMergeKey decisionMergeKey(const InteractiveConnectionDecision& decision) {
    DecisionMergeKey key{decision.scope, approval_text::lowercased(approval_text::trimmed(decision.process.id)), {}};
    // For other scopes the target stays empty, so two decisions of the same scope and process
    // match even if they name different hosts. For this scope "Example.com " and "example.com"
    // give the same target.
    if (decision.scope == InteractiveConnectionDecisionScope::destination) {
        std::string target;
        if (decision.destination) {
            target = decision.destination->hostname ? *decision.destination->hostname : decision.destination->ip;
        } else {
            target = decision.destinationID.value_or("");
        }
        key.target = approval_text::lowercased(approval_text::trimmed(target));
    }
    return key;
}

// MARK: Errors

ConfigurationFileError::ConfigurationFileError(Reason reason, const std::filesystem::path& path)
    : std::runtime_error(fileErrorMessage(reason, path)), reason_(reason), path_(path) {}

// plan() throws this before the store is given anything, which is what makes the last sentence of
// the text true.
UnreadableDecisionsError::UnreadableDecisionsError()
    : std::runtime_error(
          "The remembered decisions could not be read, so the imported decisions cannot be added to them. Nothing was "
          "imported.") {}

// Covers the two rule lists, where UnreadableDecisionsError covers the decisions. It too is thrown
// by plan(), when adding and not when replacing.
UnreadableSettingsError::UnreadableSettingsError()
    : std::runtime_error(
          "The settings could not be read, so the imported rules cannot be added to the Block List and the Allow List. "
          "Nothing was imported.") {}

// MARK: File panels

namespace {
bool hasConfigExtension(const std::filesystem::path& path) {
    // extension() includes the dot, hence the one extra character. The length test also comes
    // first for a reason: substr(1) throws on an empty string. A name made of just a dot and the
    // extension has no extension to std::filesystem and does not match.
    const auto extension = path.extension().string();
    return extension.size() == ConfigurationTransferService::fileExtension.size() + 1 &&
           approval_text::lowercased(extension.substr(1)) == ConfigurationTransferService::fileExtension;
}
}  // namespace

bool ConfigurationFilePanels::isSelectableConfigurationPath(const std::filesystem::path& path) {
    std::error_code ec;
    // Folders count as selectable whatever their name. With the error code the call does not
    // throw; on failure it gives false and the name decides.
    if (std::filesystem::is_directory(path, ec)) return true;
    return hasConfigExtension(path);
}

std::filesystem::path ConfigurationFilePanels::exportPathWithExtension(const std::filesystem::path& path) {
    if (hasConfigExtension(path)) return path;
    auto withExtension = path;
    // += adds to the name itself. The / operator would start a new path component, and
    // replace_extension would cut "setup.v2" down to "setup".
    withExtension += "." + std::string(ConfigurationTransferService::fileExtension);
    return withExtension;
}

// MARK: Service

std::string UnsavedAppSetting::message() const { return unsavedChangeMessage(setting, error); }

// Without a clock the system's is used. A missing queue stays null here and is made by the first
// background call.
ConfigurationTransferService::ConfigurationTransferService(std::shared_ptr<ConfigurationTransferStore> store,
                                                           std::shared_ptr<platform::WallClock> clock,
                                                           std::shared_ptr<platform::Queue> queue)
    : store_(std::move(store)), clock_(clock ? std::move(clock) : platform::WallClock::system()), queue_(std::move(queue)) {}

std::string ConfigurationTransferService::exportData(const ConfigurationExportSelection& selection) const {
    // Refused before the store is asked for anything.
    if (selection.isEmpty()) throw ConfigurationTransferError::noDataSelected();
    // Asked once, so all sections of the document come from the same answer.
    auto state = store_->currentState();
    BrenvikConfiguration document;
    // The document holds whole seconds. Flooring first turns 1000.9 into 1000, so the date written
    // is not later than the clock.
    document.exportedAt = std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(std::floor(clock_->secondsSince1970()))));
    // The state is this function's own copy, so its lists can be moved out instead of copied
    // again.
    if (selection.includesBlockList) document.blockList = std::move(state.blockList);
    if (selection.includesAllowList) document.allowList = std::move(state.allowList);
    if (selection.includesRequiredPermissionList) document.requiredPermissionList = std::move(state.requiredPermissionList);
    if (selection.includesAppSettings) document.appSettings = state.appSettings;
    return encodeConfiguration(document);
}

void ConfigurationTransferService::exportConfiguration(const ConfigurationExportSelection& selection,
                                                       const std::filesystem::path& path) const {
    // The text is complete before the path is looked at, so an export that fails here leaves the
    // disk alone.
    const auto bytes = exportData(selection);
    std::error_code ec;
    // Looks at the link itself, where status() would describe what it points to. If nothing can be
    // learned about the path, the write goes ahead and reports its own error.
    const auto status = std::filesystem::symlink_status(path, ec);
    // A link in the way is replaced by the file, never followed; anything else but a file is refused.
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status) && !std::filesystem::is_symlink(status)) {
        throw ConfigurationFileError(ConfigurationFileError::Reason::notRegularFile, path);
    }
    // Mode 0600 lets the owner alone read and write the file, which lists the user's rules and
    // decisions.
    if (auto error = platform::writeFileAtomically(path, bytes, 0600)) {
        throw std::filesystem::filesystem_error("Cannot write the configuration file", path, error);
    }
}

BrenvikConfiguration ConfigurationTransferService::configuration(const std::filesystem::path& path) const {
    // The size limit goes to the reader, so an oversized file is reported as tooLarge and does not
    // reach the JSON parser.
    auto read = platform::readRegularFile(path, kMaxFileBytes);
    if (!read) {
        using Reason = ConfigurationFileError::Reason;
        switch (read.error) {
            case platform::ReadError::notFound: throw ConfigurationFileError(Reason::notFound, path);
            case platform::ReadError::notRegularFile: throw ConfigurationFileError(Reason::notRegularFile, path);
            case platform::ReadError::tooLarge: throw ConfigurationFileError(Reason::tooLarge, path);
            // Any other read error ends up here, so the caller sees one error type for files and
            // ConfigurationTransferError for their content.
            default: throw ConfigurationFileError(Reason::unreadable, path);
        }
    }
    return decodeConfiguration(*read.bytes);
}

BrenvikConfiguration ConfigurationTransferService::decodeConfiguration(std::string_view bytes) const {
    auto configuration = decodeConfigurationDocument(bytes);
    // Decoding accepts a wrong format name or a repeated id, so its result must not be handed on
    // before this call.
    validateConfiguration(configuration);
    return configuration;
}

// Names the lists for which the user has a real choice between adding and replacing. A list that
// is empty in the document still counts, since replacing would clear the current one. App settings
// are no list and are left out.
std::vector<ConfigurationListKind> ConfigurationTransferService::conflictingLists(const BrenvikConfiguration& configuration) const {
    const auto state = store_->currentState();
    std::vector<ConfigurationListKind> lists;
    if (configuration.blockList && !state.blockList.rules.empty()) lists.push_back(ConfigurationListKind::blockList);
    if (configuration.allowList && !state.allowList.empty()) lists.push_back(ConfigurationListKind::allowList);
    if (configuration.requiredPermissionList && !state.requiredPermissionList.empty()) {
        lists.push_back(ConfigurationListKind::requiredPermissionList);
    }
    return lists;
}

// Works from its arguments alone and leaves the store untouched. A section the document lacks
// stays absent from the plan.
ConfigurationTransferPlan ConfigurationTransferService::plan(const BrenvikConfiguration& configuration,
                                                             const ConfigurationTransferState& state, ConfigurationListImportMode mode,
                                                             ImportSkipCounts* skipped) {
    ConfigurationTransferPlan plan;
    // A rule list holds names and addresses only, as every other import makes sure: "*" on the
    // Allow List would let every connection through in Block All. Names are kept in the form the
    // indexes match.
    const auto refusedBlock = [](BlockRule& rule) { return normalizeImportedDomain(rule, true); };
    const auto refusedAllow = [](AllowRule& rule) { return normalizeImportedDomain(rule, false); };
    // Adding to lists that could not be read would write over them.
    if (mode == ConfigurationListImportMode::append && (configuration.blockList || configuration.allowList) &&
        !state.isFilteringSettingsReadable) {
        // Replacing takes nothing from the current lists, so it goes on even when they could not
        // be read.
        throw UnreadableSettingsError();
    }
    if (configuration.blockList) {
        // Adding to a list in use leaves its switch as the user set it. With an empty list the
        // document decides: a switch that is off, no rules, and a document that says on give a
        // list that is on.
        const bool keepSwitch = mode == ConfigurationListImportMode::append && !state.blockList.rules.empty();
        plan.blockList = BlockListConfiguration{
            keepSwitch ? state.blockList.isEnabled : configuration.blockList->isEnabled,
            merged<BlockRule, RuleMergeKey>(state.blockList.rules, configuration.blockList->rules, mode,
                                            [](const BlockRule& rule) { return ruleMergeKey(rule); }, refusedBlock, skipped)};
    }
    if (configuration.allowList) {
        plan.allowList = merged<AllowRule, RuleMergeKey>(state.allowList, *configuration.allowList, mode,
                                                         [](const AllowRule& rule) { return ruleMergeKey(rule); }, refusedAllow,
                                                         skipped);
    }
    if (configuration.requiredPermissionList) {
        // Adding to a list that could not be read would write over it.
        if (mode == ConfigurationListImportMode::append && !state.isRequiredPermissionListReadable) throw UnreadableDecisionsError();
        auto list = mergedDecisions(state.requiredPermissionList, *configuration.requiredPermissionList, mode);
        // The front of the merged list is exactly the current one, in order. With 3 current and 5
        // incoming decisions, 2 of them known, the merge gives 6; cutting 3 leaves the 3 new ones.
        if (mode == ConfigurationListImportMode::append) {
            // Only what the document adds (the merge keeps the current list in front): the store
            // merges it again with the list it holds when it writes.
            list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(state.requiredPermissionList.size()));
        }
        plan.requiredPermissionList = std::move(list);
        // The mode goes along because the list alone does not tell whether it is the full new list
        // or just additions.
        plan.requiredPermissionListMode = mode;
    }
    // Settings are taken as a block in both modes; nothing is merged value by value.
    if (configuration.appSettings) plan.appSettings = configuration.appSettings;
    return plan;
}

std::vector<InteractiveConnectionDecision> ConfigurationTransferService::mergedDecisions(
    const std::vector<InteractiveConnectionDecision>& current, const std::vector<InteractiveConnectionDecision>& incoming,
    ConfigurationListImportMode mode) {
    // No refusal is passed, so decisions add nothing to the skip counts.
    return merged<InteractiveConnectionDecision, DecisionMergeKey>(
        current, incoming, mode, [](const InteractiveConnectionDecision& decision) { return decisionMergeKey(decision); });
}

namespace {

// The values go in by position, so their order must match the members of the selection. A section
// that is present but empty counts as imported.
ConfigurationExportSelection partsOf(const BrenvikConfiguration& configuration) {
    return {configuration.blockList.has_value(), configuration.allowList.has_value(),
            configuration.requiredPermissionList.has_value(), configuration.appSettings.has_value()};
}

}  // namespace

ConfigurationTransferPlan ConfigurationTransferService::planAndApply(const BrenvikConfiguration& configuration,
                                                                     ConfigurationListImportMode mode, ImportSkipCounts& skipped) {
    // Checked here again because a configuration can be passed in directly, without having gone
    // through decodeConfiguration. A failure throws before the store is touched.
    validateConfiguration(configuration);
    // The lists it copies and merges on the way are gone by then: a configuration of many
    // megabytes must not leave the app that much larger, however the import ended.
    const platform::ReleaseFreedMemoryAfterwards releaseAfterwards;
    // An edit made before this point is in the state merged with; one made later waits here and
    // then changes the imported lists.
    const auto hold = store_->holdListChanges();
    // The state has to be read after the hold is taken and applied before it ends. Read any
    // earlier, an edit could fall in between and be overwritten by a plan that does not know it.
    auto plan = ConfigurationTransferService::plan(configuration, store_->currentState(), mode, &skipped);
    store_->apply(plan);
    // What follows on the main thread needs the parts, not their elements: those are let go here.
    if (plan.blockList) plan.blockList->rules = {};
    // The star matters: it empties the list and leaves the optional set. Assigning to the optional
    // itself would make the part look as if it had not been imported.
    if (plan.allowList) *plan.allowList = {};
    if (plan.requiredPermissionList) *plan.requiredPermissionList = {};
    return plan;
}

// Does it all on the calling thread, including the step the background form hands to the main
// queue. Errors go straight to the caller.
ConfigurationImportResult ConfigurationTransferService::importConfiguration(const BrenvikConfiguration& configuration,
                                                                            ConfigurationListImportMode mode) {
    ConfigurationImportResult result;
    result.imported = partsOf(configuration);
    const auto applied = planAndApply(configuration, mode, result.skipped);
    result.unsavedAppSettings = store_->finishOnMainThread(applied);
    return result;
}

void ConfigurationTransferService::importConfigurationInBackground(std::filesystem::path path, ConfigurationListImportMode mode,
                                                                   std::function<void(ConfigurationImportOutcome)> completion) {
    // The file is read inside the job and not here, so a missing or broken file arrives as an
    // error in the outcome.
    runImport([this, path = std::move(path)] { return configuration(path); }, mode, std::move(completion));
}

void ConfigurationTransferService::importConfigurationInBackground(BrenvikConfiguration configuration, ConfigurationListImportMode mode,
                                                                   std::function<void(ConfigurationImportOutcome)> completion) {
    // std::function must be copyable, so the document sits behind a shared pointer instead of
    // being copied with the job. It is moved out when called, so the function is good for one
    // call, which is all runImport makes.
    auto document = std::make_shared<BrenvikConfiguration>(std::move(configuration));
    runImport([document] { return std::move(*document); }, mode, std::move(completion));
}

void ConfigurationTransferService::runImport(std::function<BrenvikConfiguration()> document, ConfigurationListImportMode mode,
                                             std::function<void(ConfigurationImportOutcome)> completion) {
    // Made on first use and shared with readConfigurationInBackground, so reads and imports run
    // one at a time in the order they were queued.
    if (!queue_) queue_ = std::make_shared<platform::SerialQueue>("com.corvane.CorvaneGuard.configuration-import");
    // Raised before the job is queued, so an afterImports() call right after this one already
    // waits. importEnded() takes it down again.
    ++importsInProgress_;
    // Lets the turn on the main queue find out whether the service still exists before it uses it.
    std::weak_ptr<int> alive = alive_;
    queue_->async([this, alive, document = std::move(document), mode, completion = std::move(completion)]() mutable {
        auto plan = std::make_shared<std::optional<ConfigurationTransferPlan>>();
        auto outcome = std::make_shared<ConfigurationImportOutcome>();
        try {
            ConfigurationImportResult result;
            {
                // The inner block ends the document's life here on the worker, before the main
                // queue gets its turn.
                const auto configuration = document();
                result.imported = partsOf(configuration);
                *plan = planAndApply(configuration, mode, result.skipped);
            }
            outcome->result = std::move(result);
        } catch (...) {
            // An exception cannot cross to the main queue by itself, so it travels as a pointer.
            // The result stays empty, and that is how the next step knows to skip finishing.
            outcome->error = std::current_exception();
        }
        // The rest in one turn of the main queue: preferences and announcements, then the answer.
        platform::mainQueue()->async([this, alive, plan, outcome, completion = std::move(completion)] {
            // With the service gone, the completion is not called at all.
            if (alive.expired()) return;
            if (outcome->result && *plan) {
                try {
                    outcome->result->unsavedAppSettings = store_->finishOnMainThread(**plan);
                } catch (...) {
                    // An outcome carries a result or an error, not both. The plan's lists were
                    // already applied on the worker by this time.
                    outcome->result.reset();
                    outcome->error = std::current_exception();
                }
            }
            plan->reset();
            // Comes before the completion, so work that was waiting runs first. The completion
            // then sees the count already lowered.
            importEnded();
            if (completion) completion(std::move(*outcome));
        });
    });
}

// Reads and checks a file without importing it. It does not raise the import count, so
// afterImports() does not wait for it.
void ConfigurationTransferService::readConfigurationInBackground(std::filesystem::path path,
                                                                 std::function<void(ConfigurationReadOutcome)> completion) {
    if (!queue_) queue_ = std::make_shared<platform::SerialQueue>("com.corvane.CorvaneGuard.configuration-import");
    std::weak_ptr<int> alive = alive_;
    queue_->async([this, alive, path = std::move(path), completion = std::move(completion)] {
        auto outcome = std::make_shared<ConfigurationReadOutcome>();
        try {
            outcome->configuration = configuration(path);
            // Compares with the state at this moment. The import itself reads the state again, so
            // later edits are still taken into account.
            outcome->conflictingLists = conflictingLists(*outcome->configuration);
        } catch (...) {
            // If the comparison above throws, the configuration is already set. Clearing it keeps
            // the outcome to one answer.
            outcome->configuration.reset();
            outcome->error = std::current_exception();
        }
        platform::mainQueue()->async([alive, outcome, completion] {
            if (!alive.expired() && completion) completion(std::move(*outcome));
        });
    });
}

// With no import running, the work is done at once, before this returns. Otherwise it is kept
// until the count reaches zero.
void ConfigurationTransferService::afterImports(std::function<void()> work) {
    if (importsInProgress_ == 0) return work();
    afterImports_.push_back(std::move(work));
}

void ConfigurationTransferService::importEnded() {
    // With two imports queued, the first to end takes the count from 2 to 1 and leaves the waiting
    // work for the second.
    if (--importsInProgress_ > 0) return;
    // Work that waited runs in the order it came; once one of them starts an import, the rest
    // wait for that one.
    auto waiting = std::move(afterImports_);
    // A moved-from vector has no promised content. The list must be empty here because the work
    // run below may add to it.
    afterImports_.clear();
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (importsInProgress_ > 0) {
            // The rest goes in front of anything added meanwhile. With A, B and C waiting, if A
            // starts an import and then adds D, the list becomes B, C, D.
            afterImports_.insert(afterImports_.begin(), std::make_move_iterator(waiting.begin() + static_cast<std::ptrdiff_t>(i)),
                                 std::make_move_iterator(waiting.end()));
            return;
        }
        waiting[i]();
    }
}

}  // namespace cg

// Takes in each text that ruleMergeKey fills. A field added to the key belongs here too, or rules
// that differ in it alone will share a bucket.
std::size_t std::hash<cg::RuleMergeKey>::operator()(const cg::RuleMergeKey& key) const noexcept {
    std::hash<std::string> h;
    std::size_t seed = h(key.domain);
    seed = cg::combine(seed, h(key.executablePath));
    seed = cg::combine(seed, h(key.appPath));
    seed = cg::combine(seed, h(key.scopeExecutablePath));
    return cg::combine(seed, h(key.scopeAppPath));
}

std::size_t std::hash<cg::DecisionMergeKey>::operator()(const cg::DecisionMergeKey& key) const noexcept {
    std::hash<std::string> h;
    // The scope is the starting value, so one process with an empty target still hashes apart
    // under different scopes.
    std::size_t seed = static_cast<std::size_t>(key.scope);
    seed = cg::combine(seed, h(key.processID));
    return cg::combine(seed, h(key.target));
}
