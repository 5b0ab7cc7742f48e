#pragma once
// What the blocklist views show: the row of a subscribed list with its status line, the rows
// of the catalogue, the summary of a probed address, the menus of one or several lists, and
// the two shared formatters. Texts follow the current locale (ICU's default).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blocklist/blocklist_catalog.h"
#include "flow/blocklist_subscription.h"
#include "services/blocklist_downloader.h"
#include "services/blocklist_manager.h"
#include "viewmodels/menu_item.h"

namespace brenvik::viewmodels {

// "12K entries" (compact notation; " entries" for every count).
std::string formattedEntryCount(std::int64_t count);
// The abbreviated date of a catalogue list, on the UTC day it names.
std::string formattedListDate(double secondsSince1970);
// "12,345 entries", "1 entry".
std::string groupedEntryCount(std::int64_t count);
// A whole number in the locale's style: "12,345".
std::string groupedNumber(std::int64_t count);
// The file-style size: "1.9 MB".
std::string formattedByteCount(std::int64_t bytes);

struct BlocklistRowPresentation {
    enum class Status { notDownloaded, installed, installedOutdated, waiting, downloading, compiling, failed };

    std::string id;
    std::string name;
    bool isCustom = false;
    bool isEnabled = false;
    bool isActive = false;  // on and installed
    std::string categoryLabel;
    Status status = Status::notDownloaded;
    std::string statusText;
    std::optional<double> progress;  // downloading with a known size
    std::string statusHelp;          // tooltip of the status line
    std::string switchLabel;         // "Block with <name>"

    bool operator==(const BlocklistRowPresentation&) const = default;
};

// Catalogue lists older than this warn that an update brings a newer one.
inline constexpr double kOutdatedListAge = 7'776'000;  // 90 days

BlocklistRowPresentation presentBlocklist(const cg::BlocklistSubscription& subscription,
                                          const std::optional<services::BlocklistManager::Activity>& activity,
                                          const std::optional<cg::BlocklistCatalogEntry>& entry, double now);

struct CatalogRowPresentation {
    std::string id;
    std::string name;
    bool isAdded = false;
    bool isSelected = false;
    bool isSelectable = false;
    bool isRecommended = false;
    std::string sizeSummary;   // "236K entries · 1.9 MB", or "Not available"
    std::string categoryLine;  // "Advertising · Tracking"
    std::string summary;
    std::string publisherLink;  // "<publisher>’s website"
    std::string homepage;
    std::string licenseName;
    std::string licenseURL;
    std::optional<std::string> listDate;  // "· List from <date>"

    bool operator==(const CatalogRowPresentation&) const = default;
};

CatalogRowPresentation presentCatalogEntry(const cg::BlocklistCatalogEntry& entry, const std::optional<cg::BlocklistRelease>& release,
                                           bool isAdded, bool isSelected);

// "Hosts file · 1,234 entries · 20 KB".
std::string checkSummary(const services::BlocklistURLCheck& check);

// The menu of one subscribed list (its row's menu) or of several (the Block List's selection).
// Action ids: "turnOn", "turnOff", "updateNow", "copyURL", "visitWebsite", "license",
// "removeBlocklists".
std::vector<MenuItem> blocklistMenuItems(const std::vector<cg::BlocklistSubscription>& subscriptions,
                                         const services::BlocklistManager& manager);

}  // namespace brenvik::viewmodels
