// Blocklist subscriptions: list, add, switch, update, remove.

#include <QDateTime>
#include <QLocale>
#include <QPointer>

#include <algorithm>
#include <filesystem>

#include "automation/command_router.h"
#include "blocklist/blocklist_catalog.h"
#include "blocklist/blocklist_custom_list.h"
#include "flow/block_rule_service.h"
#include "services/blocklist_manager.h"

namespace brenvik::automation {

namespace {

using Manager = services::BlocklistManager;
using Subscription = cg::BlocklistSubscription;

// Formats with the system locale, so 1234567 reads "1,234,567" under US English settings. Use it
// for text lines only; the JSON fields carry the raw number.
std::string grouped(std::int64_t value) { return QLocale::system().toString(static_cast<qlonglong>(value)).toStdString(); }

// The cast drops any fraction of a second, so 86399.9 counts as 86399. The day is then taken in
// the machine's local time zone, so the same instant can show a different date on another
// computer.
std::string shortDate(double seconds) {
    const auto date = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(seconds)).date();
    return QLocale::system().toString(date, QLocale::ShortFormat).toStdString();
}

// Returns a state word plus a message, which is set only for "failed". Running activity wins over
// what is on disk: a list that is installed and being refreshed reports "downloading", not
// "ready". The installed check is reached only when the manager has no activity for the id.
// blocklistStatusLine branches on these exact words, so change them in both places.
std::pair<std::string, std::optional<std::string>> blocklistState(Manager& lists, const Subscription& subscription) {
    if (const auto activity = lists.activity(subscription.id)) {
        switch (activity->kind) {
            case Manager::Activity::Kind::downloading: return {"downloading", std::nullopt};
            case Manager::Activity::Kind::compiling: return {"checking", std::nullopt};
            case Manager::Activity::Kind::waiting: return {"waiting", std::nullopt};
            case Manager::Activity::Kind::failed: return {"failed", activity->message};
        }
    }
    return {subscription.installed ? "ready" : "not_downloaded", std::nullopt};
}

// All three must hold: the list is switched on, its data is installed, and the Block List as a
// whole is on. A list can therefore be enabled and ready yet still report that it blocks nothing.
bool isBlocklistBlocking(const Subscription& subscription) {
    return subscription.isEnabled && subscription.installed && cg::BlockRuleService::shared().isBlockListEnabled();
}

// A custom list never gets catalog data, because the URL test comes before the id lookup. The
// entry is returned as a copy, and a built-in id the catalog doesn't hold gives nullopt.
std::optional<cg::BlocklistCatalogEntry> listCatalogEntry(const Subscription& subscription) {
    if (subscription.customURL) return std::nullopt;
    if (const auto* entry = cg::BlocklistCatalog::entry(subscription.id)) return *entry;
    return std::nullopt;
}

std::vector<std::string> categoryIDs(const cg::BlocklistCatalogEntry& entry) {
    std::vector<std::string> words;
    for (auto category : entry.categories) words.emplace_back(cg::BlocklistCategories::id(category));
    return words;
}

// Builds the JSON form of one added list, used by the list, add, switch and update answers, so a
// field changed here changes in all four.
JSON blocklistObject(Manager& lists, const Subscription& subscription) {
    const auto [state, message] = blocklistState(lists, subscription);
    const auto entry = listCatalogEntry(subscription);
    Object object{{"id", subscription.id},
                  {"name", subscription.name},
                  {"source", subscription.customURL ? "custom" : "built_in"},
                  {"url", JSON::optional(subscription.customURL)},
                  {"enabled", subscription.isEnabled},
                  {"blocking", isBlocklistBlocking(subscription)},
                  {"state", state},
                  {"error", JSON::optional(message)},
                  {"match_subdomains", subscription.matchSubdomains}};
    // Depends on installed data, not on the state, so a list whose refresh is running or has
    // failed still reports the entry count and version it already holds.
    if (subscription.installed) {
        object["entries"] = subscription.installed->entryCount;
        object["version"] = subscription.installed->version;
        // The date is given only for custom lists; a built-in list is described by its version, as
        // in the status line.
        if (subscription.customURL) object["downloaded"] = timestampValue(subscription.installed->date);
    }
    if (entry) {
        object["categories"] = JSON::strings(categoryIDs(*entry));
        object["website"] = entry->homepage;
    }
    return JSON::compactObject(object);
}

// Describes a list that could be added, so it has no state, enabled or blocking fields. When the
// entry has no release, the count, size and version are left out altogether, and addBlocklists
// refuses such an entry.
JSON catalogEntryObject(const cg::BlocklistCatalogEntry& entry) {
    Object object{{"id", entry.id},
                  {"name", entry.name},
                  {"publisher", entry.publisher},
                  {"summary", entry.summary},
                  {"categories", JSON::strings(categoryIDs(entry))},
                  {"match_subdomains", entry.matchSubdomains},
                  {"recommended", entry.isRecommended},
                  {"license", entry.licenseName},
                  {"website", entry.homepage}};
    if (const auto release = entry.release()) {
        object["entries"] = release->entryCount;
        object["size_bytes"] = release->byteSize;
        object["version"] = release->version;
    }
    return JSON::compactObject(object);
}

// Produces the text counterpart of blocklistObject. A ready, enabled built-in list with 1200
// entries and version V reads "on, 1,200 entries, list from V" under US English settings.
std::string blocklistStatusLine(Manager& lists, const Subscription& subscription) {
    const auto [state, message] = blocklistState(lists, subscription);
    std::string status;
    // Reading installed below without a check relies on blocklistState returning "ready" only when
    // this same subscription has installed data. Keep that link if a new state is added.
    if (state == "ready") {
        status = std::string(subscription.isEnabled ? "on" : "off") + ", " + grouped(subscription.installed->entryCount) + " entries, " +
                 (subscription.customURL ? "downloaded " + shortDate(subscription.installed->date)
                                         : "list from " + subscription.installed->version);
    } else if (state == "failed") {
        status = "download failed: " + message.value_or("");
    } else if (state == "not_downloaded") {
        status = "not downloaded yet";
    } else {
        // Covers the states that are still in progress: "downloading", "checking" and "waiting",
        // each shown with an ellipsis.
        status = state + "…";
    }
    std::string line = "  [" + subscription.id + "] " + subscription.name + " — " + status;
    if (subscription.customURL) line += "  " + *subscription.customURL;
    return line;
}

std::string catalogEntryLine(const cg::BlocklistCatalogEntry& entry) {
    std::vector<std::string> titles;
    for (auto category : entry.categories) titles.emplace_back(cg::BlocklistCategories::title(category));
    const auto release = entry.release();
    return "  [" + entry.id + "] " + entry.name + " — " + joined(titles, ", ") + " — " +
           (release ? grouped(release->entryCount) + " entries" : "not available in this version") +
           (entry.isRecommended ? " (recommended)" : "");
}

// Looks the list up afresh and returns a copy. Callers use it after a change or a wait, when
// copies taken earlier may be out of date, and skip the id if the list has been removed meanwhile.
std::optional<Subscription> subscriptionWithID(Manager& lists, const std::string& id) {
    for (const auto& subscription : lists.subscriptions()) {
        if (subscription.id == id) return subscription;
    }
    return std::nullopt;
}

// Turns what the caller typed into subscriptions, for switching, updating and removing. A value
// may be an id, a name or a custom list's URL, with outer spaces and letter case ignored. Any
// value that matches nothing, or more than one list, throws, so callers resolve every value before
// they change the first list.
std::vector<Subscription> resolveBlocklists(Manager& lists, const std::vector<std::string>& values) {
    if (values.empty()) throw AutomationError::invalidArguments("Pass the ids of the blocklists (see list_blocklists).");
    std::vector<Subscription> result;
    for (const auto& value : values) {
        const std::string key = lowercased(trimmed(value));
        const auto& subscriptions = lists.subscriptions();
        std::vector<Subscription> matches;
        for (const auto& subscription : subscriptions) {
            // The stored id is compared as it is against a lowercased key, so matching by id
            // relies on ids being lower case. Names and URLs are lowercased on both sides.
            if (subscription.id == key || lowercased(subscription.name) == key ||
                (subscription.customURL && lowercased(*subscription.customURL) == key)) {
                matches.push_back(subscription);
            }
        }
        if (matches.empty()) {
            std::vector<std::string> ids;
            for (const auto& subscription : subscriptions) ids.push_back(subscription.id);
            throw AutomationError::notFound("No blocklist \"" + value + "\". " +
                                            (ids.empty() ? "No blocklist is added yet." : "Added lists: " + joined(ids, ", ") + "."));
        }
        // Names need not be unique: if two lists are both called "Ads", the value "ads" finds two
        // matches and the error offers their ids. Picking one silently could switch or remove the
        // wrong list.
        if (matches.size() > 1) {
            std::vector<std::string> ids;
            for (const auto& match : matches) ids.push_back(match.id);
            throw AutomationError::invalidArguments("\"" + value + "\" names " + std::to_string(matches.size()) +
                                                    " blocklists. Use an ID: " + joined(ids, ", ") + ".");
        }
        // Naming one list twice, say by id and again by name, keeps only the first, so callers act
        // on it once. Results stay in the order they were asked for.
        if (std::find(result.begin(), result.end(), matches.front()) == result.end()) result.push_back(matches.front());
    }
    return result;
}

}  // namespace

// A provider set in the environment takes precedence over the shared manager. Methods here should
// get their manager through this call rather than from Manager::shared(), or they would bypass
// that replacement.
services::BlocklistManager& AutomationCommandRouter::blocklistManager() const {
    return environment_.blocklists ? *environment_.blocklists() : Manager::shared();
}

// Answers with two groups: the added lists with their current state, and the catalog entries not
// yet added. It changes nothing.
AutomationCommandRouter::ToolOutput AutomationCommandRouter::listBlocklists() {
    auto& lists = blocklistManager();
    const auto subscriptions = lists.subscriptions();
    std::vector<cg::BlocklistCatalogEntry> available;
    for (const auto& entry : cg::BlocklistCatalog::entries()) {
        // An entry counts as added when a subscription has the same id; names and URLs play no
        // part. A custom list that covers the same content therefore doesn't hide the built-in
        // one.
        if (std::none_of(subscriptions.begin(), subscriptions.end(), [&](const Subscription& s) { return s.id == entry.id; })) {
            available.push_back(entry);
        }
    }
    const bool enabled = cg::BlockRuleService::shared().isBlockListEnabled();
    std::vector<std::string> lines;
    JSON::Array blocklists, catalog;
    if (subscriptions.empty()) {
        lines.push_back("Blocklists: none added");
    } else {
        lines.push_back("Blocklists (" + std::to_string(subscriptions.size()) + ")" +
                        (enabled ? "" : " (the Block List is off, so none of them blocks)") + ":");
    }
    for (const auto& subscription : subscriptions) {
        lines.push_back(blocklistStatusLine(lists, subscription));
        blocklists.push_back(blocklistObject(lists, subscription));
    }
    if (!available.empty()) lines.push_back("Available to add:");
    for (const auto& entry : available) {
        lines.push_back(catalogEntryLine(entry));
        catalog.push_back(catalogEntryObject(entry));
    }
    return {JSON::object({{"blocklists", JSON::array(std::move(blocklists))},
                          {"available", JSON::array(std::move(catalog))},
                          {"block_list_enabled", enabled}}),
            textLines(lines)};
}

// Polls every 200 ms until each id is settled, then runs the continuation, which builds the
// answer. Queue the installs first, because an id with no activity counts as done. An empty id
// list is settled at the first check. Returning true from the callback ends the polling and false
// keeps it going.
void AutomationCommandRouter::waitForBlocklistInstalls(const CallPtr& call, std::vector<std::string> ids, std::function<void()> then) {
    const auto deadline = now() + std::chrono::seconds(240);
    repeat(std::chrono::milliseconds(200), [this, call, ids = std::move(ids), deadline, then = std::move(then)] {
        // If the call has already been answered, polling stops without running the continuation,
        // which would answer it a second time.
        if (call->isFinished()) return true;
        auto& lists = blocklistManager();
        const bool settled = std::all_of(ids.begin(), ids.end(), [&lists](const std::string& id) {
            const auto activity = lists.activity(id);
            // Failure is an end state too. Without this, one failed download would hold up the
            // answer until the deadline, although the failure is something the answer can report.
            return !activity || activity->kind == Manager::Activity::Kind::failed;
        });
        // After 240 seconds, or on cancellation, the continuation runs even though some installs
        // are unfinished. The answer then shows those lists as still in progress; nothing here
        // stops their downloads.
        if (!settled && now() < deadline && !call->isCancelled()) return false;
        then();
        return true;
    });
}

namespace {

// Runs after the wait and reads each list again, so it reports the state reached by then. A list
// whose download failed still appears under the added ones, with its error, because the
// subscription itself exists.
AutomationCommandRouter::ToolOutput addedAnswer(Manager& lists, const std::vector<std::string>& addedIDs,
                                                const std::vector<std::string>& alreadyAdded) {
    std::vector<std::string> lines;
    JSON::Array added;
    std::vector<std::string> statusLines;
    for (const auto& id : addedIDs) {
        if (const auto subscription = subscriptionWithID(lists, id)) {
            added.push_back(blocklistObject(lists, *subscription));
            statusLines.push_back(blocklistStatusLine(lists, *subscription));
        }
    }
    if (!addedIDs.empty()) {
        lines.push_back("Added:");
        lines.insert(lines.end(), statusLines.begin(), statusLines.end());
    }
    if (!alreadyAdded.empty()) lines.push_back("Already added: " + joined(alreadyAdded, ", ") + ".");
    if (!addedIDs.empty()) lines.push_back("The Block List is on.");
    return {JSON::object({{"added", JSON::array(std::move(added))},
                          {"already_added", JSON::strings(alreadyAdded)},
                          {"block_list_enabled", cg::BlockRuleService::shared().isBlockListEnabled()}}),
            textLines(lines)};
}

}  // namespace

// Adds built-in lists by id or name, a custom list by URL, or both in one call. All ids are
// checked before anything is subscribed, so one bad id leaves the subscriptions untouched. Without
// a URL the change is made at once; with a new URL everything, built-in lists included, waits
// until the address has been checked.
void AutomationCommandRouter::addBlocklists(const AutomationArguments& arguments, const CallPtr& call) {
    auto& lists = blocklistManager();
    const auto ids = arguments.strings("ids");
    const auto url = arguments.string("url");
    if (ids.empty() && !url) {
        throw AutomationError::invalidArguments("Pass ids of built-in lists (see list_blocklists), or the url of a list.");
    }
    if (!url && (arguments.has("name") || arguments.has("match_subdomains"))) {
        throw AutomationError::invalidArguments("name and match_subdomains describe a list added with url.");
    }
    std::vector<cg::BlocklistCatalogEntry> toAdd;
    std::vector<std::string> alreadyAdded;
    for (const auto& value : ids) {
        const std::string key = lowercased(trimmed(value));
        const cg::BlocklistCatalogEntry* match = nullptr;
        for (const auto& entry : cg::BlocklistCatalog::entries()) {
            // Takes the first catalog entry whose id or name fits, unlike resolveBlocklists, which
            // rejects a value that fits several.
            if (entry.id == key || lowercased(entry.name) == key) {
                match = &entry;
                break;
            }
        }
        if (!match) {
            std::vector<std::string> known;
            for (const auto& entry : cg::BlocklistCatalog::entries()) known.push_back(entry.id);
            throw AutomationError::notFound("No built-in blocklist \"" + value + "\". Built-in lists: " + joined(known, ", ") +
                                            ". For another list, pass its url.");
        }
        if (!match->release()) throw AutomationError::unavailable(match->name + " isn't available in this version of Brenvik.");
        if (lists.isSubscribed(match->id)) {
            // A list that is already subscribed isn't an error: it is reported back and the others
            // are still added.
            alreadyAdded.push_back(match->id);
        } else if (std::find(toAdd.begin(), toAdd.end(), *match) == toAdd.end()) {
            // Giving both the id and the name of one list puts it here once.
            toAdd.push_back(*match);
        }
    }
    // The step that actually changes the subscriptions, shared by the immediate and the
    // checked-URL paths. It may run after addBlocklists has returned, so it holds copies of the
    // call and the entries. A failed save throws: on the immediate path that leaves through
    // addBlocklists, while the URL callback has to catch it.
    const auto apply = [this, &lists, call, toAdd](std::vector<std::string> alreadyAdded, std::optional<Subscription> custom) {
        if (!lists.subscribe(toAdd)) throw settingsNotSaved("The new blocklists", {});
        std::vector<std::string> addedIDs;
        for (const auto& entry : toAdd) addedIDs.push_back(entry.id);
        if (custom) {
            if (!lists.addCustom(*custom)) throw settingsNotSaved("The new blocklist " + custom->name, {});
            addedIDs.push_back(custom->id);
        }
        waitForBlocklistInstalls(call, addedIDs, [&lists, call, addedIDs, alreadyAdded] {
            call->succeed(addedAnswer(lists, addedIDs, alreadyAdded));
        });
    };
    if (!url) {
        apply(alreadyAdded, std::nullopt);
        return;
    }
    const auto normalized = cg::BlocklistCustomURL::normalized(*url);
    if (!normalized) throw AutomationError::invalidArguments(*url + " isn't a list's address. Use an https:// link to the file.");
    // The address is compared in normalized form, the same form in which a new custom list is
    // stored. If it is already subscribed, no check or second download is made, and the name and
    // match_subdomains arguments don't alter the existing list.
    for (const auto& subscription : lists.subscriptions()) {
        if (subscription.customURL == *normalized) {
            alreadyAdded.push_back(subscription.id);
            apply(alreadyAdded, std::nullopt);
            return;
        }
    }
    const auto name = arguments.string("name");
    const auto matchSubdomains = arguments.boolean("match_subdomains");
    const std::string address = *normalized;
    std::weak_ptr<Anchor> alive = anchor_;
    auto cancellation = lists.checkURL(address, [alive, call, apply, alreadyAdded, name, matchSubdomains, address](
                                                        std::optional<services::BlocklistURLCheck> check,
                                                        std::optional<services::BlocklistError> error) {
        // This callback can come late. The anchor is tested first because apply carries a plain
        // pointer to the router, and the finished test keeps the call from being answered twice.
        if (alive.expired() || call->isFinished()) return;
        if (!check) {
            call->fail(AutomationError::failed("Can't add " + address + ": " + (error ? error->localizedDescription() : std::string("unknown error"))));
            return;
        }
        // The name is chosen in order: the caller's argument, the title found in the list, the
        // file name in the address, the host, and last a fixed name.
        std::string listName = name.value_or("");
        if (listName.empty() && check->preview.title) listName = *check->preview.title;
        if (listName.empty()) {
            // The query and fragment are cut first so they can't end up in the name: a path ending
            // in lists/ads.txt?v=2 gives "ads". An address ending in a slash has no file name, so
            // the result is empty and the host is used.
            const std::string path = address.substr(0, address.find_first_of("?#"));
            listName = std::filesystem::path(path).stem().string();
        }
        listName = trimmed(listName);
        // Tested again after trimming, since a name made only of spaces passes the earlier empty
        // checks and becomes empty here.
        if (listName.empty()) {
            const auto afterScheme = address.find("://");
            std::string host = afterScheme == std::string::npos ? std::string() : address.substr(afterScheme + 3);
            // Ends the host at a port, path, query or fragment, so "host:8443/x" becomes "host".
            host = host.substr(0, host.find_first_of("/:?#"));
            listName = host.empty() ? "Custom List" : host;
        }
        Subscription custom;
        custom.id = Subscription::makeCustomID();
        custom.name = listName;
        custom.customURL = address;
        custom.isEnabled = true;
        // An explicit false from the caller wins over the suggestion, because only a missing
        // argument falls back to it.
        custom.matchSubdomains = matchSubdomains.value_or(check->preview.suggestsMatchingSubdomains);
        // addBlocklists has already returned, so an exception can't reach its caller. Passing it
        // to the call is what gives the client an answer when saving fails.
        try {
            apply(alreadyAdded, custom);
        } catch (...) {
            call->fail(std::current_exception());
        }
    });
    (void)cancellation;
}

// Switches the named lists on or off and returns their state straight away, without waiting for
// any download.
AutomationCommandRouter::ToolOutput AutomationCommandRouter::setBlocklistsEnabled(const AutomationArguments& arguments) {
    const auto enabled = arguments.boolean("enabled");
    // The argument is optional so that a missing value can be told from false; otherwise leaving
    // it out would turn lists off.
    if (!enabled) throw AutomationError::invalidArguments("enabled must be true or false.");
    auto& manager = blocklistManager();
    const auto lists = resolveBlocklists(manager, arguments.strings("ids"));
    for (const auto& list : lists) {
        // Each list is saved separately. If one fails, the error names it, and the lists before it
        // in the loop keep their new setting.
        if (!manager.setEnabled(*enabled, list.id)) {
            throw settingsNotSaved(std::string(*enabled ? "Turning on " : "Turning off ") + list.name, {});
        }
    }
    JSON::Array objects;
    std::vector<std::string> names;
    for (const auto& list : lists) {
        // The resolved copies still hold the old enabled flag, so each list is read again before
        // it is described.
        if (const auto current = subscriptionWithID(manager, list.id)) {
            objects.push_back(blocklistObject(manager, *current));
            names.push_back(current->name);
        }
    }
    std::string text = "Turned " + std::string(*enabled ? "on" : "off") + ": " + joined(names, ", ") + ".";
    if (*enabled && !cg::BlockRuleService::shared().isBlockListEnabled()) {
        text += " The Block List itself is off, so they block nothing until it is turned on (update_settings block_list_enabled).";
    }
    return {JSON::object({{"blocklists", JSON::array(std::move(objects))}}), text};
}

// Sorts the chosen lists into those worth installing again and those already current, queues the
// first group and answers once it settles. When all is true the ids argument isn't read.
void AutomationCommandRouter::updateBlocklists(const AutomationArguments& arguments, const CallPtr& call) {
    auto& manager = blocklistManager();
    const bool all = arguments.boolean("all", false);
    std::vector<Subscription> lists;
    if (all) {
        lists = manager.subscriptions();
    } else {
        const auto ids = arguments.strings("ids");
        if (ids.empty()) throw AutomationError::invalidArguments("Pass the ids of the lists to update, or all.");
        lists = resolveBlocklists(manager, ids);
    }
    std::vector<std::string> toUpdate, unchanged, unchangedNames;
    for (const auto& list : lists) {
        bool update = false;
        // A custom list is always fetched again, as there is no catalog version to compare it
        // with. Testing for missing data here also protects the version comparison below, which
        // reads installed without a check.
        if (list.customURL || !list.installed) {
            // A list whose last attempt failed is retried even if the installed version matches
            // the catalog.
            update = true;
        } else if (const auto activity = manager.activity(list.id); activity && activity->kind == Manager::Activity::Kind::failed) {
            update = true;
        } else if (const auto entry = listCatalogEntry(list)) {
            const auto release = entry->release();
            // Any difference in version triggers an install, not just a higher one. With no
            // release to install, the list stays as it is, and so does a built-in list that has
            // left the catalog.
            update = release && release->version != list.installed->version;
        }
        if (update) {
            toUpdate.push_back(list.id);
        } else {
            unchanged.push_back(list.id);
            unchangedNames.push_back(list.name);
        }
    }
    // Queued before the wait starts, since an id without activity would look finished. If nothing
    // needs updating, the wait settles on its first check and the answer lists only unchanged
    // lists.
    for (const auto& id : toUpdate) manager.enqueueInstall(id);
    waitForBlocklistInstalls(call, toUpdate, [&manager, call, toUpdate, unchanged, unchangedNames] {
        JSON::Array updated;
        std::vector<std::string> lines;
        std::vector<std::string> statusLines;
        for (const auto& id : toUpdate) {
            if (const auto subscription = subscriptionWithID(manager, id)) {
                updated.push_back(blocklistObject(manager, *subscription));
                statusLines.push_back(blocklistStatusLine(manager, *subscription));
            }
        }
        if (!toUpdate.empty()) {
            lines.push_back("Updated:");
            lines.insert(lines.end(), statusLines.begin(), statusLines.end());
        }
        if (!unchanged.empty()) {
            lines.push_back("Built-in lists get newer builds with Brenvik updates, so these stay as they are: " + joined(unchangedNames, ", ") + ".");
        }
        // Reached with all set and no subscriptions, where both groups are empty; it keeps the
        // text answer from being blank.
        if (lines.empty()) lines.push_back("There are no blocklists to update.");
        call->succeed({JSON::object({{"updated", JSON::array(std::move(updated))}, {"unchanged", JSON::strings(unchanged)}}),
                       textLines(lines)});
    });
}

// Resolves every value first, so an unknown or ambiguous one stops the call before any list is
// removed.
AutomationCommandRouter::ToolOutput AutomationCommandRouter::removeBlocklists(const AutomationArguments& arguments) {
    auto& manager = blocklistManager();
    const auto lists = resolveBlocklists(manager, arguments.strings("ids"));
    std::vector<std::string> ids, names;
    for (const auto& list : lists) {
        // If a removal can't be saved, the loop stops with an error, and lists already removed
        // stay removed. The id and name used afterwards come from the copies made by
        // resolveBlocklists, so they remain valid once the subscription is gone.
        if (!manager.remove(list.id)) throw settingsNotSaved("The removal of " + list.name, {});
        ids.push_back(list.id);
        names.push_back(list.name);
    }
    return {JSON::object({{"removed", JSON::strings(ids)}}), "Removed: " + joined(names, ", ") + "."};
}

}  // namespace brenvik::automation
