#pragma once
// The built-in catalogue of public blocklists and the prebuilt file the maker publishes for
// each. The addresses and release digests are data (blocklist_catalog_data.cpp); the asset
// server's host is a build setting.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "flow/blocklist_subscription.h"

namespace cg {

enum class BlocklistCategory { advertising, tracking, malware, scams };

struct BlocklistCategories {
    static const std::vector<BlocklistCategory>& allCases();
    static std::string_view id(BlocklistCategory category);  // the raw value
    static std::string_view title(BlocklistCategory category);
    // Exactly the four raw values, case-sensitive.
    static std::optional<BlocklistCategory> fromRawValue(std::string_view raw);
};

void to_json(nlohmann::json& j, BlocklistCategory category);
// Throws nlohmann::json::type_error / out_of_range for anything but the four raw values.
void from_json(const nlohmann::json& j, BlocklistCategory& category);

struct BlocklistRelease {
    std::string version;  // YYYY.MM.DD
    std::int64_t entryCount = 0;
    std::int64_t byteSize = 0;
    std::string sha256;  // 64 lower-case hex digits of the published file

    // Midnight UTC of the version's day, seconds since 1970.
    std::optional<double> date() const;
    bool operator==(const BlocklistRelease&) const = default;
};

struct BlocklistCatalogEntry {
    std::string id;
    std::string name;
    std::string publisher;
    std::string summary;
    std::vector<BlocklistCategory> categories;
    std::string homepage;
    std::string licenseName;
    std::string licenseURL;
    std::vector<std::string> sourceURLs;
    bool matchSubdomains = false;
    bool isRecommended = false;

    std::optional<BlocklistRelease> release() const;
    std::optional<std::string> downloadURL() const;
    bool operator==(const BlocklistCatalogEntry&) const = default;
};

struct BlocklistCatalog {
    static const std::vector<BlocklistCatalogEntry>& entries();
    static const BlocklistCatalogEntry* entry(std::string_view id);
    static const std::map<std::string, BlocklistRelease>& releases();

    // https://<asset host>/brenvik/blocklists/v1
    static const std::string& baseURL();
    static constexpr std::string_view baseURLOverrideKey = "BlocklistBaseURL";
    // The override from the standard user defaults when it is an absolute URL, else baseURL().
    static std::string effectiveBaseURL();
    // <effective base>/<id>/<version>.bkbl; absent for an id that fails isValidID.
    static std::optional<std::string> downloadURL(std::string_view id, std::string_view version);
};

// A new, enabled subscription to a catalogue list, with the list's subdomain default.
BlocklistSubscription subscriptionFor(const BlocklistCatalogEntry& entry);
// The catalogue entry of a subscription; none for a custom list, even when its id equals a
// catalogue id, and none for an id the catalogue no longer has.
const BlocklistCatalogEntry* catalogEntryOf(const BlocklistSubscription& subscription);

}  // namespace cg
