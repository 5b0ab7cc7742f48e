/*
 * Builds, merges, checks and encodes the entries of the blocked-connection history, and groups
 * them by app for a menu. An entry starts from a blocked flow or from JSON; id() decides which
 * entries count as the same, and merging() joins two of those. Decoding keeps values as it finds
 * them, so a caller reading stored data has to apply isValid() and make() itself. No state is
 * shared between calls.
 */
#include "database/recent_blocked_entry.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "approval/text_case.h"
#include "flow/flow.h"
#include "flow/process.h"

namespace cg {

using nlohmann::json;

// These strings are what toJSON() writes for the scope, so changing one makes entries already
// stored under it unreadable.
std::string_view rawValue(RecentBlockedScope scope) {
    switch (scope) {
        case RecentBlockedScope::application: return "application";
        case RecentBlockedScope::domain: return "domain";
        case RecentBlockedScope::blockAll: return "blockAll";
        case RecentBlockedScope::blocklist: return "blocklist";
    }
    // Reached only by a value outside the enumerators, for instance one cast from an integer.
    return "domain";
}

std::optional<RecentBlockedScope> recentBlockedScopeFromRawValue(std::string_view raw) {
    // A new enumerator has to be added to this list as well. Otherwise it is written but not read
    // back, and one such entry makes arrayFromJSON() reject the whole array.
    for (auto scope : {RecentBlockedScope::application, RecentBlockedScope::domain, RecentBlockedScope::blockAll,
                       RecentBlockedScope::blocklist}) {
        if (rawValue(scope) == raw) return scope;
    }
    return std::nullopt;
}

json RecentBlockedEntry::ID::toJSON() const { return json{{"processID", processID}, {"destination", destination}}; }

std::optional<RecentBlockedEntry::ID> RecentBlockedEntry::ID::fromJSON(const json& object) {
    if (!object.is_object()) return std::nullopt;
    auto p = object.find("processID");
    auto d = object.find("destination");
    // The types are checked first because get<std::string>() throws on a value that is not a
    // string.
    if (p == object.end() || d == object.end() || !p->is_string() || !d->is_string()) return std::nullopt;
    return ID{p->get<std::string>(), d->get<std::string>()};
}

RecentBlockedEntry RecentBlockedEntry::make(InteractiveConnectionProcessSnapshot process, InteractiveConnectionDestination destination,
                                            RecentBlockedScope scope, std::optional<std::string> blocklistName,
                                            double firstBlockedAt, double lastBlockedAt, std::int64_t occurrenceCount) {
    RecentBlockedEntry entry;
    entry.process = std::move(process);
    entry.destination = std::move(destination);
    entry.scope = scope;
    entry.blocklistName = std::move(blocklistName);
    // Times given in the wrong order are swapped: first 200 and last 100 become 100 and 200.
    entry.firstBlockedAt = std::min(firstBlockedAt, lastBlockedAt);
    entry.lastBlockedAt = std::max(firstBlockedAt, lastBlockedAt);
    // Zero and negative counts become 1, since an entry stands for at least one block.
    entry.occurrenceCount = occurrenceCount >= 2 ? occurrenceCount : 1;
    return entry;
}

RecentBlockedEntry RecentBlockedEntry::fromBlockedFlow(const Flow& flow, const Process& process, RecentBlockedScope scope,
                                                       std::optional<std::string> blocklistName,
                                                       std::optional<std::int64_t> remotePort, std::optional<std::int64_t> pid,
                                                       double blockedAt) {
    // The destination constructor trims and lower-cases host, address and protocol and builds
    // the "host:port:protocol" id.
    auto destination = InteractiveConnectionDestination::make(flow.hostname(), flow.ip(), std::nullopt, remotePort,
                                                              std::string(rawValue(flow.socketProtocol())), 1, blockedAt, blockedAt);
    // Filled directly rather than through make(): both times are equal and the count is 1, so
    // there is nothing to normalise.
    RecentBlockedEntry entry;
    entry.process = InteractiveConnectionProcessSnapshot::make(process, pid);
    entry.destination = std::move(destination);
    entry.scope = scope;
    entry.blocklistName = std::move(blocklistName);
    entry.firstBlockedAt = blockedAt;
    entry.lastBlockedAt = blockedAt;
    entry.occurrenceCount = 1;
    return entry;
}

RecentBlockedEntry::ID RecentBlockedEntry::id() const {
    // The address stands in when no hostname is known. Port and protocol are not part of the
    // identifier, so blocks of one host on ports 80 and 443 share an entry.
    const std::string& host = destination.hostname ? *destination.hostname : destination.ip;
    return ID{process.id, approval_text::lowercased(host)};
}

// Lengths are measured on trimmed text, so a name of blanks alone counts as empty. The count,
// scope and blocklist name are not checked.
bool RecentBlockedEntry::isValid() const {
    auto within = [](const std::string& text, std::size_t limit) {
        std::string t = approval_text::trimmed(text);
        if (t.empty()) return false;
        // Bytes bound the cluster count from above; count only when it could matter.
        return t.size() <= limit || approval_text::graphemeCount(t) <= limit;
    };
    const std::string& host = destination.hostname ? *destination.hostname : destination.ip;
    // Times must be finite for two reasons: a NaN breaks the ordering that sorting by time relies
    // on, and the JSON library writes NaN and infinity as null, which fromJSON() refuses, losing
    // the whole stored array.
    return within(process.id, 4096) && within(process.name, 1024) && within(host, 1024) && std::isfinite(firstBlockedAt) &&
           std::isfinite(lastBlockedAt);
}

// Call it on the stored entry with the newer one as argument: process, destination, scope and
// blocklist name come from the argument, the time span covers both, and the counts add up. Stored
// 3 and incoming 2 give 5.
RecentBlockedEntry RecentBlockedEntry::merging(const RecentBlockedEntry& incoming) const {
    std::int64_t count = 0;
    if (__builtin_add_overflow(occurrenceCount, incoming.occurrenceCount, &count)) {
        // A sum overflows only when both counts have the same sign, so the sign of one tells the
        // direction. The upper limit is kept as the count; the lower one is turned into 1 by
        // make().
        count = (occurrenceCount > 0) ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return make(incoming.process, incoming.destination, incoming.scope, incoming.blocklistName,
                std::min(firstBlockedAt, incoming.firstBlockedAt), std::max(lastBlockedAt, incoming.lastBlockedAt), count);
}

json RecentBlockedEntry::toJSON() const {
    json out = json::object();
    out["process"] = process.toJSON();
    out["destination"] = destination.toJSON();
    out["scope"] = std::string(rawValue(scope));
    // The key is left out when there is no name; fromJSON() treats a missing key and null alike.
    if (blocklistName) out["blocklistName"] = *blocklistName;
    out["firstBlockedAt"] = firstBlockedAt;
    out["lastBlockedAt"] = lastBlockedAt;
    out["occurrenceCount"] = occurrenceCount;
    return out;
}

std::optional<RecentBlockedEntry> RecentBlockedEntry::fromJSON(const json& object) {
    if (!object.is_object()) return std::nullopt;
    // Returns a pointer into the object, or null when the key is missing, so presence is tested
    // once for all required keys.
    auto member = [&](const char* key) -> const json* {
        auto found = object.find(key);
        return found == object.end() ? nullptr : &*found;
    };
    const json* process = member("process");
    const json* destination = member("destination");
    const json* scope = member("scope");
    const json* name = member("blocklistName");
    const json* first = member("firstBlockedAt");
    const json* last = member("lastBlockedAt");
    const json* count = member("occurrenceCount");
    if (!process || !destination || !scope || !first || !last || !count) return std::nullopt;
    // A count written as 3.0 is a floating-point number to the parser and is refused.
    if (!scope->is_string() || !first->is_number() || !last->is_number() || !count->is_number_integer()) return std::nullopt;
    // The parser keeps non-negative integers as unsigned. Without this test 9223372036854775808,
    // one above the signed maximum, would turn negative in the conversion below.
    if (count->is_number_unsigned() && count->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    if (name && !name->is_null() && !name->is_string()) return std::nullopt;
    auto decodedProcess = InteractiveConnectionProcessSnapshot::fromJSON(*process);
    auto decodedDestination = InteractiveConnectionDestination::fromJSON(*destination);
    auto decodedScope = recentBlockedScopeFromRawValue(scope->get<std::string>());
    if (!decodedProcess || !decodedDestination || !decodedScope) return std::nullopt;
    RecentBlockedEntry entry;
    entry.process = std::move(*decodedProcess);
    entry.destination = std::move(*decodedDestination);
    entry.scope = *decodedScope;
    if (name && name->is_string()) entry.blocklistName = name->get<std::string>();
    entry.firstBlockedAt = first->get<double>();
    entry.lastBlockedAt = last->get<double>();
    entry.occurrenceCount = count->get<std::int64_t>();
    return entry;
}

json RecentBlockedEntry::arrayToJSON(const std::vector<RecentBlockedEntry>& entries) {
    // Created as an array so that an empty history is written as [] and not as null, which
    // arrayFromJSON() would refuse.
    json out = json::array();
    for (const auto& entry : entries) out.push_back(entry.toJSON());
    return out;
}

std::optional<std::vector<RecentBlockedEntry>> RecentBlockedEntry::arrayFromJSON(const json& array) {
    if (!array.is_array()) return std::nullopt;
    std::vector<RecentBlockedEntry> entries;
    entries.reserve(array.size());
    for (const auto& element : array) {
        auto entry = fromJSON(element);
        if (!entry) return std::nullopt;
        entries.push_back(std::move(*entry));
    }
    return entries;
}

// Entries A/x, B/y, A/z give the groups A with x and z, then B with y.
std::vector<RecentBlockedMenuGroup> RecentBlockedMenuGroup::makeGroups(const std::vector<RecentBlockedEntry>& entries) {
    std::vector<RecentBlockedMenuGroup> groups;
    for (const auto& entry : entries) {
        RecentBlockedMenuDetail detail;
        // The identifier is lower-cased, while the title keeps the spelling held in the entry.
        detail.id = entry.id().destination;
        detail.title = entry.destination.hostname ? *entry.destination.hostname : entry.destination.ip;
        detail.occurrenceCount = entry.occurrenceCount;
        detail.lastBlockedAt = entry.lastBlockedAt;
        // A name carried by an entry of another scope is not passed on to the menu.
        if (entry.scope == RecentBlockedScope::blocklist) detail.blocklistName = entry.blocklistName;

        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.processID == entry.process.id; });
        if (group != groups.end()) {
            group->details.push_back(std::move(detail));
            // The input need not be sorted by time, so the group's latest time is worked out as a
            // maximum.
            group->lastBlockedAt = std::max(group->lastBlockedAt, entry.lastBlockedAt);
            continue;
        }
        RecentBlockedMenuGroup created;
        created.id = ID{entry.process.id};
        // Title and icon come from the app's first entry; with a newest-first list that is its
        // latest one. Later entries add only details and time.
        created.title = entry.process.name;
        created.processID = entry.process.id;
        created.iconPath = entry.process.appPath ? entry.process.appPath : std::optional<std::string>(entry.process.executablePath);
        created.details.push_back(std::move(detail));
        created.lastBlockedAt = entry.lastBlockedAt;
        groups.push_back(std::move(created));
    }
    return groups;
}

}  // namespace cg
