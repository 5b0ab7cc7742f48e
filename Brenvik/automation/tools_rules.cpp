// The rule forms and the Block List / Allow List tools, and the Little Snitch import.

#include <algorithm>
#include <filesystem>
#include <set>
#include <unordered_set>

#include "automation/command_router.h"
#include "automation/text.h"
#include "flow/allow_rule_service.h"
#include "flow/block_rule_service.h"
#include "foundation/notification_center.h"
#include "foundation/notification_names.h"
#include "foundation/system_utility.h"
#include "foundation/wildcard_regex.h"
#include "policy/connection_policy_service.h"
#include "services/until_quit_block_service.h"
#include "transfer/little_snitch_rule_import.h"
#include "transfer/rule_file_import.h"
#include "viewmodels/allow_list_view_model.h"
#include "viewmodels/block_list_view_model.h"

namespace brenvik::automation {

namespace fs = std::filesystem;

namespace {

std::string listName(RuleListKind kind) { return kind == RuleListKind::block ? "Block List" : "Allow List"; }

// The first eight characters are enough to tell rules apart in a text line. ruleObject gives the
// id in full.
std::string shortID(const cg::UUID& id) { return id.uuidString().substr(0, 8); }

// The app path shown for an app rule.
std::optional<std::string> appRulePath(const RuleEntry& entry) {
    // The order of preference is the system network process's name in place of its identifier,
    // then the app bundle, then the bare executable. A rule with the executable
    // /Applications/Foo.app/Contents/MacOS/Foo and the app path /Applications/Foo.app shows the
    // latter.
    if (entry.executablePath) {
        if (*entry.executablePath == cg::Process::systemNetworkProcessBlockIdentifier) {
            return std::string(cg::Process::systemNetworkProcessName);
        }
        return entry.appPath ? entry.appPath : entry.executablePath;
    }
    return entry.appPath;
}

bool pathExists(const std::string& path) {
    // The error_code overload doesn't throw: a path that can't be examined, for instance for lack
    // of permission, gives false and counts as not found.
    std::error_code error;
    return fs::exists(fs::path(path), error);
}

// Serves block and allow rules alike, as both answer the same calls. The until-quit state comes in
// as an argument because only a block rule is asked for it.
template <typename Rule>
RuleEntry entryOf(const Rule& rule, bool untilQuit) {
    RuleEntry entry;
    entry.id = rule.id;
    entry.domain = rule.domain;
    entry.executablePath = rule.executablePath();
    entry.appPath = rule.appPath();
    entry.appScope = rule.appScope();
    // The name comes from the rule itself for an app rule and from its scope for a domain rule
    // limited to one app. A domain rule for all apps keeps appName empty.
    if (!rule.domain) {
        entry.appName = rule.appName();
    } else if (rule.appScope()) {
        entry.appName = rule.appScope()->appName();
    }
    entry.isUntilQuit = untilQuit;
    return entry;
}

// The app argument of the add and remove tools.
std::optional<cg::RuleAppScope> appScopeArgument(const AutomationArguments& arguments) {
    // An empty result means that no app was named. addRules then makes domain rules without a
    // scope, and removeRules doesn't narrow its matches by app.
    const auto app = arguments.string("app");
    if (!app) return std::nullopt;
    const std::string path = absolutePath(*app, "app");
    if (!pathExists(path)) throw AutomationError::invalidArguments("app: " + path + " not found.");
    // The length is tested first because compare throws when its start lies beyond the end, and
    // size() - 4 would wrap on a shorter string. For /Applications/Foo.app, 21 characters, the
    // comparison starts at 17, the dot.
    if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".app") == 0) {
        if (auto executable = cg::SystemUtility::shared().getBundleExecutable(path)) return cg::RuleAppScope(*executable, path);
        // Without an executable to be found in the bundle, the bundle's own path stands in for it,
        // so the scope still has both paths.
        return cg::RuleAppScope(path, path);
    }
    // A path without the .app ending is taken as the executable itself, and the bundle is looked
    // up from it.
    return cg::RuleAppScope(path, cg::Process::getAppBundlePath(path));
}

std::vector<std::string> labels(const std::vector<RuleEntry>& entries) {
    std::vector<std::string> result;
    for (const auto& entry : entries) result.push_back(ruleLabel(entry));
    return result;
}

JSON ruleObjects(const std::vector<RuleEntry>& entries) {
    JSON::Array array;
    for (const auto& entry : entries) array.push_back(ruleObject(entry));
    return JSON::array(std::move(array));
}

}  // namespace

// A block rule lasts until its app quits exactly when it carries the time at which that began. An
// allow rule has no such state here, hence the fixed false below.
RuleEntry RuleEntry::of(const cg::BlockRule& rule) { return entryOf(rule, rule.untilQuitSince().has_value()); }
RuleEntry RuleEntry::of(const cg::AllowRule& rule) { return entryOf(rule, false); }

std::vector<RuleEntry> ruleEntries(RuleListKind kind) {
    // The entries are copies of what the service holds at the time of the call. addRules relies on
    // this: it calls once before its change and once after, and compares the ids.
    std::vector<RuleEntry> entries;
    if (kind == RuleListKind::block) {
        for (const auto& rule : cg::BlockRuleService::shared().blockRules()) entries.push_back(RuleEntry::of(rule));
    } else {
        for (const auto& rule : cg::AllowRuleService::shared().allowRules()) entries.push_back(RuleEntry::of(rule));
    }
    return entries;
}

JSON ruleObject(const RuleEntry& entry) {
    Object object{{"id", entry.id.uuidString()}};
    if (entry.domain) {
        object["type"] = "domain";
        object["domain"] = *entry.domain;
        object["wildcard"] = cg::WildcardRegex::isWildcard(*entry.domain);
        // The scope decides both this value and whether the three app members below are present,
        // so a reader of the JSON can go by applies_to alone.
        object["applies_to"] = entry.appScope ? "app" : "all_apps";
        if (entry.appScope) {
            object["app_name"] = entry.appScope->appName();
            object["app_path"] = JSON::optional(entry.appScope->appPath);
            object["executable_path"] = entry.appScope->executablePath;
        }
    } else {
        object["type"] = "app";
        object["name"] = JSON::optional(entry.appName);
        object["app_path"] = JSON::optional(entry.appPath);
        // The identifier that stands for the system network process is not a file path, so its
        // name is given instead, as appRulePath does for text.
        if (entry.executablePath) {
            object["executable_path"] = *entry.executablePath == cg::Process::systemNetworkProcessBlockIdentifier
                                            ? std::string(cg::Process::systemNetworkProcessName)
                                            : *entry.executablePath;
        }
        // Written only when true, and only for app rules: its absence means a lasting rule.
        if (entry.isUntilQuit) object["until_quit"] = true;
    }
    return JSON::compactObject(std::move(object));
}

// A path may hold a line feed (any local user can name a file so): shown escaped, it cannot
// print a forged line of its own in a text summary.
std::string shown(std::string_view value) { return ::automation::text::escapingControlCharacters(value); }

std::string ruleLine(const RuleEntry& entry) {
    // The id goes in front so that a rule in a listing can be told from another with the same
    // domain but a different app.
    const std::string prefix = "[" + shortID(entry.id) + "] ";
    if (entry.domain) {
        std::string line = prefix + "domain  " + shown(*entry.domain);
        if (entry.appScope) line += "  (" + shown(entry.appScope->appName()) + " only)";
        return line;
    }
    // The two spaces after the kind and the padding of "app" to the width of "domain" line up the
    // columns. A missing name shows as "?", a missing path as nothing.
    std::string line = prefix + "app     " + shown(entry.appName.value_or("?")) + "  " + shown(appRulePath(entry).value_or(""));
    if (entry.isUntilQuit) line += "  (until it quits)";
    return line;
}

std::string ruleLabel(const RuleEntry& entry) {
    // The short form without an id, for sentences that name several rules. A domain rule limited
    // to the app Foo reads "example.com (Foo only)".
    if (entry.domain) return shown(*entry.domain) + (entry.appScope ? " (" + shown(entry.appScope->appName()) + " only)" : "");
    return shown(appRulePath(entry).value_or("?")) + (entry.isUntilQuit ? " (until it quits)" : "");
}

AutomationCommandRouter::ToolOutput AutomationCommandRouter::listRules(RuleListKind kind, const AutomationArguments& arguments) {
    auto entries = ruleEntries(kind);
    // Counted before the entries are moved out below. The total is that of the whole list, also
    // when a search returns fewer rules.
    const auto total = static_cast<std::int64_t>(entries.size());
    const auto search = arguments.string("search");
    std::vector<RuleEntry> matching;
    if (search) {
        // Both sides are lowercased, and a match anywhere in the text is enough: "EXAM" finds
        // example.com.
        const std::string needle = lowercased(*search);
        const auto contains = [&](const std::optional<std::string>& value) {
            return value && lowercased(*value).find(needle) != std::string::npos;
        };
        for (auto& entry : entries) {
            // The name of a scoped rule's app is already in appName, but its paths are only looked
            // up through appScope. With both tested, a search for an app finds its domain rules as
            // well as its app rules.
            if (contains(entry.domain) || contains(entry.appName) || contains(entry.appPath) || contains(entry.executablePath) ||
                (entry.appScope && (contains(entry.appScope->appPath) || contains(entry.appScope->executablePath)))) {
                // Moving is fine here because entries isn't read again after the loop; only
                // matching is used from there on.
                matching.push_back(std::move(entry));
            }
        }
    } else {
        matching = std::move(entries);
    }
    const std::string count = std::to_string(total) + (total == 1 ? " rule" : " rules");
    std::vector<std::string> lines;
    // A list of a hundred thousand rules: its objects are made once, not copied into the result.
    Object result;
    result.emplace("rules", ruleObjects(matching));
    result.emplace("total", total);
    if (kind == RuleListKind::block) {
        const bool enabled = cg::BlockRuleService::shared().isBlockListEnabled();
        result["enabled"] = enabled;
        lines.push_back("Block List (" + std::string(enabled ? "on" : "off") + "): " + count);
    } else {
        std::string first = "Allow List: " + count;
        // An app rule on the Allow List changes nothing in this mode, so the heading says so
        // rather than let the list suggest otherwise.
        if (cg::ConnectionPolicyService::shared().mode() == cg::ConnectionHandlingMode::allowAll) {
            first += " · in Allow All mode, only its domain and IP rules have an effect: they unblock what a blocklist blocks";
        }
        lines.push_back(first);
    }
    if (search) lines.push_back(std::to_string(matching.size()) + " match \"" + *search + "\":");
    for (const auto& entry : matching) lines.push_back("  " + ruleLine(entry));
    return {JSON(std::move(result)), textLines(lines)};
}

AutomationCommandRouter::ToolOutput AutomationCommandRouter::addRules(RuleListKind kind, const AutomationArguments& arguments) {
    const auto domains = arguments.strings("domains");
    const auto apps = arguments.strings("apps");
    if (domains.empty() && apps.empty()) throw AutomationError::invalidArguments("Pass domains, apps, or both.");
    const auto scope = appScopeArgument(arguments);
    // The scope goes only into the domain rules made below, so without a domain it would be
    // dropped unnoticed. The error points to apps, which takes the whole app.
    if (scope && domains.empty()) {
        throw AutomationError::invalidArguments(
            "app limits domains to one app: pass the domains too. To block or allow the whole app, pass it in apps.");
    }
    bool untilQuit = false;
    if (kind == RuleListKind::block) {
        // Read for the Block List only. It marks app rules alone, so a call with nothing but
        // domains is refused.
        untilQuit = arguments.boolean("until_quit", false);
        if (untilQuit && apps.empty()) throw AutomationError::invalidArguments("until_quit applies to apps: pass them in apps.");
    }

    std::vector<std::string> invalidDomains;
    std::vector<std::string> domainsToAdd;
    std::set<std::string> seenDomains;
    for (const auto& value : domains) {
        // Each entry of a value that is no host name is named, also beside good ones.
        std::vector<std::string> refused;
        const auto entries = cg::ImportService::parseDomainEntries(value, &refused);
        // One value can give several entries, good and refused. A value that gives neither, such
        // as one with nothing in it to parse, is reported as it was passed, so that it doesn't
        // vanish from the answer.
        if (entries.empty() && refused.empty()) invalidDomains.push_back(value);
        for (auto& entry : refused) invalidDomains.push_back(std::move(entry));
        for (const auto& entry : entries) {
            // insert tells whether the entry is new, so a domain given twice is added once, and
            // the order of first appearance is kept.
            if (seenDomains.insert(entry).second) domainsToAdd.push_back(entry);
        }
    }
    std::vector<std::string> invalidApps;
    std::vector<std::string> appsToAdd;
    for (const auto& value : apps) {
        // The tilde is expanded before the test for a leading slash, so a path in the home folder
        // passes as absolute.
        const std::string expanded = expandTilde(value);
        if (expanded.empty() || expanded[0] != '/') {
            invalidApps.push_back(value + " (not an absolute path)");
            continue;
        }
        const std::string path = standardizedPath(expanded);
        if (!pathExists(path)) {
            invalidApps.push_back(path + " (not found)");
            continue;
        }
        // A rule that ends when its app quits needs a running program to watch, so each path is
        // checked with the service. One that fails is set aside, and the others still go through.
        if (untilQuit) {
            if (!services::UntilQuitBlockService::shared().canBlockUntilQuitProgram(path)) {
                invalidApps.push_back(path + " (not running: Block Until Quit needs a running app)");
                continue;
            }
        }
        appsToAdd.push_back(path);
    }
    // The call fails only when nothing usable is left. With one good entry among bad ones it goes
    // on, and the bad ones are listed in the answer.
    if (domainsToAdd.empty() && appsToAdd.empty()) {
        std::vector<std::string> items;
        for (const auto& value : invalidDomains) items.push_back(value + " (not a domain)");
        items.insert(items.end(), invalidApps.begin(), invalidApps.end());
        throw AutomationError::invalidArguments("Nothing to add: " + joined(items, ", ") + ".");
    }

    // Set up before the rules are saved, as its text is read for the answer once the save is over.
    const SettingsFileMoveWatch moves;
    // The state before the change. The answer is worked out by comparing it with the lists
    // afterwards, so both sets must be filled before addRules is called on the service or view
    // model.
    std::set<std::string> oldIDs;
    for (const auto& entry : ruleEntries(kind)) oldIDs.insert(entry.id.uuidString());
    std::set<std::string> untilQuitIDs;
    if (kind == RuleListKind::block) {
        for (const auto& rule : cg::BlockRuleService::shared().blockRules()) {
            if (rule.untilQuitSince()) untilQuitIDs.insert(rule.id.uuidString());
        }
    }

    if (kind == RuleListKind::allow) {
        std::vector<cg::AllowRule> rules;
        for (const auto& domain : domainsToAdd) rules.emplace_back(domain, std::nullopt, std::nullopt, scope);
        for (const auto& path : appsToAdd) {
            // A bundle goes in as the rule's app path, another file as its executable path; the
            // unused one of the two stays empty.
            const bool bundle = path.size() >= 4 && path.compare(path.size() - 4, 4, ".app") == 0;
            if (bundle) {
                rules.emplace_back(std::nullopt, std::nullopt, path, std::nullopt);
            } else {
                rules.emplace_back(std::nullopt, path, std::nullopt, std::nullopt);
            }
        }
        const bool saved = cg::AllowRuleService::shared().addRules(rules);
        // The view model is given the service's rules before the result of the save is tested, so
        // it shows what the service holds even when the error below is thrown.
        allowList_->setAllowRules(cg::AllowRuleService::shared().allowRules());
        if (!saved) throw settingsNotSaved("The new Allow List entries", {});
    } else {
        std::vector<cg::BlockRule> rules;
        for (const auto& domain : domainsToAdd) rules.emplace_back(domain, std::nullopt, std::nullopt, scope);
        // Taken once, so that the apps blocked in one call share the same start time.
        const double now = nowSeconds();
        for (const auto& path : appsToAdd) {
            cg::BlockRule rule(std::nullopt, path, std::nullopt, std::nullopt);
            if (untilQuit) rule.setUntilQuitSince(now);
            rules.push_back(rule);
        }
        // Block rules go in through the view model, which needs no separate refresh here as the
        // Allow List's does above.
        if (!blockList_->addRules(rules)) throw settingsNotSaved("The new Block List entries", {});
    }

    std::vector<RuleEntry> added;
    for (const auto& entry : ruleEntries(kind)) {
        // What counts as added is a rule whose id wasn't there before, not what was asked for. An
        // entry the list already had thus doesn't show up here.
        if (!oldIDs.contains(entry.id.uuidString())) added.push_back(entry);
    }
    std::vector<RuleEntry> madePermanent;
    if (kind == RuleListKind::block) {
        for (const auto& rule : cg::BlockRuleService::shared().blockRules()) {
            // Blocking an app for good when it was blocked until it quits keeps the rule and its
            // id but clears the time. Such a rule isn't new, so it is found by its earlier state
            // and reported on its own.
            if (untilQuitIDs.contains(rule.id.uuidString()) && !rule.untilQuitSince()) madePermanent.push_back(RuleEntry::of(rule));
        }
    }
    // What was asked for, less what changed: with 5 entries asked for, 3 added and 1 made
    // permanent, 1 was already listed. The casts to a signed type keep the subtraction from
    // wrapping around.
    const auto alreadyListed = static_cast<std::int64_t>(domainsToAdd.size() + appsToAdd.size()) -
                               static_cast<std::int64_t>(added.size() + madePermanent.size());

    const std::string name = listName(kind);
    std::string text;
    if (!added.empty()) {
        text = "Added to the " + name + ": " + joined(labels(added), ", ") + ".";
        if (!madePermanent.empty()) text += " Blocked for good, no longer until it quits: " + joined(labels(madePermanent), ", ") + ".";
    } else if (!madePermanent.empty()) {
        text = "Blocked for good, no longer until it quits: " + joined(labels(madePermanent), ", ") + ".";
    } else {
        text = alreadyListed == 1 ? "Nothing added: it is already on the " + name + "."
                                  : "Nothing added: they are already on the " + name + ".";
    }
    // Left out when nothing changed at all, since the "Nothing added" sentence has said it by
    // then.
    if (alreadyListed > 0 && !(added.empty() && madePermanent.empty())) text += " " + std::to_string(alreadyListed) + " already listed.";
    if (!invalidDomains.empty()) text += " Ignored (not a domain): " + joined(invalidDomains, ", ") + ".";
    if (!invalidApps.empty()) text += " Ignored: " + joined(invalidApps, ", ") + ".";
    if (kind == RuleListKind::block && !added.empty()) text += " The Block List is on.";
    if (const auto moved = moves.text(); !moved.empty()) text += " " + moved;
    if (kind == RuleListKind::allow && cg::ConnectionPolicyService::shared().mode() == cg::ConnectionHandlingMode::allowAll) {
        text += " Note: in Allow All mode, only domain and IP rules of the Allow List have an effect: they unblock what a blocklist blocks.";
    }

    // The JSON holds both kinds of refused entries in one array, domains first. The app entries
    // carry their reason in brackets, while the domains are given bare.
    std::vector<std::string> invalid = invalidDomains;
    invalid.insert(invalid.end(), invalidApps.begin(), invalidApps.end());
    Object result{{"added", ruleObjects(added)}, {"already_listed", alreadyListed}, {"invalid", JSON::strings(invalid)}};
    if (kind == RuleListKind::block) {
        result["block_list_enabled"] = cg::BlockRuleService::shared().isBlockListEnabled();
        result["made_permanent"] = ruleObjects(madePermanent);
    }
    return {JSON(std::move(result)), text};
}

AutomationCommandRouter::ToolOutput AutomationCommandRouter::removeRules(RuleListKind kind, const AutomationArguments& arguments) {
    const auto ids = arguments.strings("ids");
    const auto values = arguments.strings("values");
    if (ids.empty() && values.empty()) throw AutomationError::invalidArguments("Pass the ids or values of the rules to remove.");
    const auto scope = appScopeArgument(arguments);
    // The scope plays no part in the lookup by id, so with ids alone it would have no effect.
    if (scope && values.empty()) throw AutomationError::invalidArguments("app narrows values: pass the domains to remove for that app.");

    const auto entries = ruleEntries(kind);
    auto resolved = ::automation::AutomationValues::resolveIDs(ids, entries, [](const RuleEntry& e) { return e.id.uuidString(); });
    std::vector<RuleEntry> found = resolved.found;
    // Guards against listing a rule twice when it is named both by id and by value, or by two
    // values.
    std::set<std::string> foundIDs;
    for (const auto& entry : found) foundIDs.insert(entry.id.uuidString());
    std::vector<std::string> notFound = resolved.missing;
    for (const auto& value : values) {
        // A value may be a domain or a path, and nothing in the call says which. Both forms are
        // prepared, and each rule is compared with the one that suits its kind.
        const std::string normalValue = cg::RuleDomainNormalizer::normalized(value);
        const std::string pathValue = lowercased(standardizedPath(expandTilde(value)));
        bool any = false;
        for (const auto& entry : entries) {
            bool matches = false;
            if (entry.domain) {
                matches = cg::RuleDomainNormalizer::normalized(*entry.domain) == normalValue;
            } else {
                // Paths are compared without regard to case, and either the executable or the
                // bundle will do: /applications/foo.app finds the rule for /Applications/Foo.app.
                matches = (entry.executablePath && lowercased(*entry.executablePath) == pathValue) ||
                          (entry.appPath && lowercased(*entry.appPath) == pathValue);
            }
            // With an app given, only domain rules limited to that app remain. Say example.com has
            // one rule for all apps and one for Foo: passing Foo removes the second alone, passing
            // no app removes both.
            if (matches && scope) matches = entry.domain && entry.appScope && entry.appScope->isSameApp(*scope);
            if (!matches) continue;
            // Set before the check for duplicates, so that a value whose rule was already picked
            // by its id isn't reported as not found.
            any = true;
            if (foundIDs.insert(entry.id.uuidString()).second) found.push_back(entry);
        }
        if (!any) notFound.push_back(value);
    }
    const std::string name = listName(kind);
    // An error only when no rule at all was found. Otherwise the matches are removed and the rest
    // is named in the answer.
    if (found.empty()) throw AutomationError::notFound("No rule on the " + name + " matches " + joined(notFound, ", ") + ".");

    std::unordered_set<cg::UUID> deleting;
    for (const auto& entry : found) deleting.insert(entry.id);
    bool saved;
    if (kind == RuleListKind::allow) {
        saved = cg::AllowRuleService::shared().deleteRules(deleting);
        // As in addRules, the view model is brought in line with the service before a failed save
        // is reported.
        allowList_->setAllowRules(cg::AllowRuleService::shared().allowRules());
    } else {
        saved = blockList_->deleteRules(deleting);
    }
    if (!saved) throw settingsNotSaved("The removal from the " + name, {});
    // The labels come from the copies in found, which outlast the rules deleted above.
    std::string text = "Removed from the " + name + ": " + joined(labels(found), ", ") + ".";
    if (!notFound.empty()) text += " Not found: " + joined(notFound, ", ") + ".";
    return {JSON::object({{"removed", ruleObjects(found)}, {"not_found", JSON::strings(notFound)}}), text};
}

namespace {

// The ids of a list's rules, sorted: the rules an import adds are those not among them.
template <typename Rules>
std::vector<cg::UUID> sortedIDs(const Rules& rules) {
    // Sorting here is what allows newPositions to search by halves, which matters with lists of
    // many thousand rules.
    std::vector<cg::UUID> ids;
    ids.reserve(rules.size());
    for (const auto& rule : rules) ids.push_back(rule.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Where the rules whose ids are not among old stand in the list.
template <typename Rules>
std::shared_ptr<const std::vector<std::uint32_t>> newPositions(const Rules& rules, const std::vector<cg::UUID>& old) {
    // The positions hold only for the very rules passed in, so they must be kept together with
    // that snapshot. With A and C in old and the list A, B, C, D, the result is 1 and 3. The
    // vector is shared, so closures can hold it without copying it.
    auto positions = std::make_shared<std::vector<std::uint32_t>>();
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (!std::binary_search(old.begin(), old.end(), rules[i].id)) positions->push_back(static_cast<std::uint32_t>(i));
    }
    return positions;
}

}  // namespace

void AutomationCommandRouter::importLittleSnitchRules(const AutomationArguments& arguments, const CallPtr& call) {
    const auto path = arguments.string("path");
    if (!path) throw AutomationError::invalidArguments("Pass the path of the .lsrules file.");
    const std::string file = absolutePath(*path, "path");
    if (!pathExists(file)) throw AutomationError::notFound("No file at " + file + ".");

    // The lists are read where they are kept, not copied.
    auto oldBlock = sortedIDs(cg::BlockRuleService::shared().snapshot()->rules);
    // Both id lists are taken before the import starts. Taken later, they could already hold the
    // imported rules, which would then not count as new.
    auto oldAllow = sortedIDs(cg::AllowRuleService::shared().snapshot()->rules);

    // A file of many thousand rules is read, converted and saved off the main thread; the call
    // answers when the import ends.
    std::weak_ptr<Anchor> alive = anchor_;
    imports().importLittleSnitchRulesInBackground(
        fs::path(file), [](const cg::RuleAppScope&) -> std::optional<std::string> { return std::nullopt; }, {},
        [this, alive, call, file, oldBlock = std::move(oldBlock), oldAllow = std::move(oldAllow)](cg::LittleSnitchImportOutcome outcome) {
            // This test must come before anything that uses the captured this pointer. A call that
            // has already been answered isn't answered again.
            if (alive.expired() || call->isFinished()) return;
            if (!outcome.result) {
                try {
                    // Rethrown only to sort the error by its type. Handlers are tried from the
                    // top, so the parse error stands before the general std::exception; the last
                    // one catches what is neither.
                    std::rethrow_exception(outcome.error);
                } catch (const cg::LittleSnitchRulesImporter::ParseError& error) {
                    // The file named is not one the import can take: the caller's to mend.
                    call->fail(AutomationError::invalidArguments("Couldn't import " + file + ": " + error.description()));
                } catch (const std::exception& error) {
                    call->fail(AutomationError::failed("Couldn't import " + file + ": " + error.what()));
                } catch (...) {
                    call->fail(AutomationError::failed("Couldn't import " + file + "."));
                }
                return;
            }
            // Tells the observers of the Allow List about the imported rules, ahead of the answer
            // to the call.
            cg::NotificationCenter::defaultCenter()->postMainThread(cg::notifications::AllowRulesDidChangeNotification);
            try {
                // By now the method that started the import has returned and can't pass an
                // exception on to its caller, so one thrown while the answer is built is handed to
                // the call instead.
                call->succeed(littleSnitchImportOutput(*outcome.result, oldBlock, oldAllow));
            } catch (...) {
                call->fail(std::current_exception());
            }
        });
}

AutomationCommandRouter::ToolOutput AutomationCommandRouter::littleSnitchImportOutput(const cg::LittleSnitchImportCounts& imported,
                                                                                   const std::vector<cg::UUID>& oldBlock,
                                                                                   const std::vector<cg::UUID>& oldAllow) {
    // A file brings rules by the hundred thousand: the answer holds the lists' snapshots and the
    // places of the new rules in them, and makes each rule's line and object only as it is written.
    auto blockRules = cg::BlockRuleService::shared().snapshot();
    auto allowRules = cg::AllowRuleService::shared().snapshot();
    auto newBlock = newPositions(blockRules->rules, oldBlock);
    auto newAllow = newPositions(allowRules->rules, oldAllow);
    // Of 10 imported rules, 6 new on the Block List and 1 on the Allow List leave 3 already
    // listed. Signed, as the lists may have gained more than the import counted.
    const auto alreadyListed = static_cast<std::int64_t>(imported.importedCount()) - static_cast<std::int64_t>(newBlock->size()) -
                               static_cast<std::int64_t>(newAllow->size());
    const auto ruleCount = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " rule" : " rules"); };
    std::vector<std::string> head{"Imported from Little Snitch: " + ruleCount(newBlock->size()) + " to the Block List, " +
                                  ruleCount(newAllow->size()) + " to the Allow List."};
    if (alreadyListed > 0) head.push_back(std::to_string(alreadyListed) + " already listed.");
    std::vector<std::string> tail;
    if (imported.skippedCount() > 0) {
        tail.push_back("Left out, because Brenvik can't match them exactly:");
        for (const auto& line : imported.skippedSummary()) tail.push_back("  • " + line);
    }
    Object leftOut;
    for (const auto& [reason, count] : imported.skippedReasons) leftOut[reason] = static_cast<std::int64_t>(count);

    ::automation::AutomationAnswerParts parts;
    // Held at zero or above, as a negative count would make no sense to the reader. The text line
    // above leaves such a count out altogether.
    parts.members.emplace("already_listed", std::max<std::int64_t>(alreadyListed, 0));
    parts.members.emplace("left_out", JSON(std::move(leftOut)));
    parts.members.emplace("block_list_enabled", cg::BlockRuleService::shared().isBlockListEnabled());
    // The closure holds shared pointers to the snapshot and to the positions that belong to it.
    // The index thus stays valid until the answer is written, even if the list has changed by
    // then.
    parts.arrays["block_rules_added"] = {newBlock->size(), [blockRules, newBlock](std::size_t i) {
                                             return ruleObject(RuleEntry::of(blockRules->rules[(*newBlock)[i]]));
                                         }};
    parts.arrays["allow_rules_added"] = {newAllow->size(), [allowRules, newAllow](std::size_t i) {
                                             return ruleObject(RuleEntry::of(allowRules->rules[(*newAllow)[i]]));
                                         }};
    // Must equal the number of lines the function below can give, because its last branch indexes
    // tail without a check. It is also worked out before head and tail are moved from.
    parts.lineCount = head.size() + newBlock->size() + newAllow->size() + tail.size();
    parts.line = [head = std::move(head), tail = std::move(tail), blockRules, allowRules, newBlock, newAllow](std::size_t i) {
        if (i < head.size()) return head[i];
        i -= head.size();
        if (i < newBlock->size()) return "  ✗ " + ruleLabel(RuleEntry::of(blockRules->rules[(*newBlock)[i]]));
        i -= newBlock->size();
        if (i < newAllow->size()) return "  ✓ " + ruleLabel(RuleEntry::of(allowRules->rules[(*newAllow)[i]]));
        return tail[i - newAllow->size()];
    };
    // The ready-made result and text stay empty: the whole answer is in the parts, unlike in the
    // other tools here, which build both at once.
    return {{}, {}, std::move(parts)};
}

cg::ImportService& AutomationCommandRouter::imports() const {
    // An environment may bring its own import service. The function it sets must return a valid
    // pointer, as the result is dereferenced at once; with no function set, the shared service is
    // used.
    return environment_.imports ? *environment_.imports() : cg::ImportService::shared();
}

}  // namespace brenvik::automation
