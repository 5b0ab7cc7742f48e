/*
 * Answers questions about the built-in blocklists: their categories, their entries, the release of
 * each and where to download it. Entries and releases are two separate tables joined by the list's
 * id, each built on first use and then kept unchanged. A download address combines a base that the
 * user defaults can replace with the id and the release version. Subscriptions are made from
 * entries and find their way back to them by id.
 */
#include "blocklist/blocklist_catalog.h"

#include "blocklist/blocklist_file.h"
#include "blocklist/url.h"
#include "flow/blocklist_subscription.h"
#include "platform/defaults.h"

#ifndef CG_BLOCKLIST_ASSET_HOST
#error "CG_BLOCKLIST_ASSET_HOST is a build setting"
#endif

namespace cg {

namespace blocklist_data {
// Supplied with each release in blocklist_catalog_data.cpp.
std::vector<BlocklistCatalogEntry> makeCatalogEntries();
// The key is the id of the catalogue entry.
std::map<std::string, BlocklistRelease> makeCatalogReleases();
}  // namespace blocklist_data

// Parsing searches this list, so a category missing here would have a name but could not be read
// back from JSON.
const std::vector<BlocklistCategory>& BlocklistCategories::allCases() {
    static const std::vector<BlocklistCategory> all = {BlocklistCategory::advertising, BlocklistCategory::tracking,
                                                       BlocklistCategory::malware, BlocklistCategory::scams};
    return all;
}

// These texts are the JSON form of a category. Changing one would make data written earlier fail
// to decode.
std::string_view BlocklistCategories::id(BlocklistCategory category) {
    switch (category) {
        case BlocklistCategory::advertising: return "advertising";
        case BlocklistCategory::tracking: return "tracking";
        case BlocklistCategory::malware: return "malware";
        case BlocklistCategory::scams: return "scams";
    }
    return "";
}

std::string_view BlocklistCategories::title(BlocklistCategory category) {
    switch (category) {
        case BlocklistCategory::advertising: return "Advertising";
        case BlocklistCategory::tracking: return "Tracking";
        case BlocklistCategory::malware: return "Malware";
        case BlocklistCategory::scams: return "Scams";
    }
    return "";
}

// Looks for the category whose id equals the text, so reading and writing share one set of names.
// "Malware" finds nothing, "malware" does.
std::optional<BlocklistCategory> BlocklistCategories::fromRawValue(std::string_view raw) {
    for (auto c : allCases()) {
        if (id(c) == raw) return c;
    }
    return std::nullopt;
}

void to_json(nlohmann::json& j, BlocklistCategory category) { j = std::string(BlocklistCategories::id(category)); }

void from_json(const nlohmann::json& j, BlocklistCategory& category) {
    if (!j.is_string()) throw nlohmann::json::type_error::create(302, "category must be a string", &j);
    auto c = BlocklistCategories::fromRawValue(j.get_ref<const std::string&>());
    // Both throws come before the assignment, so the caller's category keeps its value on failure.
    if (!c) throw nlohmann::json::out_of_range::create(406, "unknown category", &j);
    category = *c;
}

// The date is computed from the version text and is absent if that yields none.
std::optional<double> BlocklistRelease::date() const { return BlocklistVersion::date(version); }

std::optional<BlocklistRelease> BlocklistCatalogEntry::release() const {
    const auto& all = BlocklistCatalog::releases();
    auto it = all.find(id);
    if (it == all.end()) return std::nullopt;
    return it->second;
}

// Absent in two cases: the list has no release, or downloadURL refuses its id.
std::optional<std::string> BlocklistCatalogEntry::downloadURL() const {
    auto r = release();
    if (!r) return std::nullopt;
    return BlocklistCatalog::downloadURL(id, r->version);
}

const std::vector<BlocklistCatalogEntry>& BlocklistCatalog::entries() {
    // A local static is initialised once, even when several threads arrive together. The vector
    // does not change afterwards, so pointers returned by entry() stay valid while the program
    // runs.
    static const std::vector<BlocklistCatalogEntry> all = blocklist_data::makeCatalogEntries();
    return all;
}

const BlocklistCatalogEntry* BlocklistCatalog::entry(std::string_view id) {
    for (const auto& e : entries()) {
        if (e.id == id) return &e;
    }
    return nullptr;
}

const std::map<std::string, BlocklistRelease>& BlocklistCatalog::releases() {
    static const std::map<std::string, BlocklistRelease> all = blocklist_data::makeCatalogReleases();
    return all;
}

const std::string& BlocklistCatalog::baseURL() {
    // The compiler joins these literals, so the build setting must expand to a quoted string.
    static const std::string base = "https://" CG_BLOCKLIST_ASSET_HOST "/brenvik/blocklists/v1";
    return base;
}

// The override is looked up on each call, so a changed setting applies to the next address. A
// missing store, a missing value, a value that is not a string or a text that does not parse as a
// URL all lead to baseURL().
std::string BlocklistCatalog::effectiveBaseURL() {
    auto store = platform::DefaultsStore::standard();
    if (store) {
        auto value = store->value(std::string(baseURLOverrideKey));
        if (value && value->is_string()) {
            const auto& text = value->get_ref<const std::string&>();
            // The override is returned as it was stored. It is copied on return, because text
            // refers into value, which ends with this block.
            if (blocklist_detail::parseURL(text)) return text;
        }
    }
    return baseURL();
}

std::optional<std::string> BlocklistCatalog::downloadURL(std::string_view id, std::string_view version) {
    // The id goes into the path without encoding, so it must pass this check first; only the file
    // name is percent-encoded. Version 2024.01.02 gives a path that ends in the id, a slash and
    // 2024.01.02.bkbl.
    if (!BlocklistSubscription::isValidID(id)) return std::nullopt;
    const std::string suffix = std::string(id) + "/" + blocklist_detail::percentEncodeComponent(std::string(version) + ".bkbl");
    return blocklist_detail::appendingPath(effectiveBaseURL(), suffix);
}

BlocklistSubscription subscriptionFor(const BlocklistCatalogEntry& entry) {
    // The values are matched to the members by position, so they must follow the order in which
    // BlocklistSubscription declares them.
    return BlocklistSubscription{entry.id, entry.name, std::nullopt, true, entry.matchSubdomains, std::nullopt};
}

const BlocklistCatalogEntry* catalogEntryOf(const BlocklistSubscription& subscription) {
    // This test has to come before the lookup, which compares ids alone. The pointer returned
    // below belongs to the catalogue and must not be freed.
    if (subscription.isCustom()) return nullptr;
    return BlocklistCatalog::entry(subscription.id);
}

}  // namespace cg
