/*
 * Turns blocklist data into the texts, flags and menu entries the views show. The present
 * functions each take a subscription or catalogue entry with its optional activity, release or
 * catalogue data and return a filled row. They and checkSummary build their texts from the small
 * formatters above them, so counts, dates and sizes read alike everywhere. Nothing is kept between
 * calls: the same input under the same locale and time zone gives the same row.
 */
#include "viewmodels/blocklist_presentation.h"

#include <QString>
#include <QUrl>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/timezone.h>

#include <cmath>
#include <memory>

#include "traffic/formatters.h"

namespace brenvik::viewmodels {

namespace {

using Activity = services::BlocklistManager::Activity;

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Formats through ICU and falls back to plain digits when either step fails, so 12345 then reads
// "12345" without grouping. The first status check comes before toString because a failed result
// has no text to give.
std::string formatNumber(const icu::number::LocalizedNumberFormatter& formatter, std::int64_t value) {
    UErrorCode status = U_ZERO_ERROR;
    auto formatted = formatter.formatInt(value, status);
    if (U_FAILURE(status)) return std::to_string(value);
    auto text = formatted.toString(status);
    return U_SUCCESS(status) ? utf8(text) : std::to_string(value);
}

// Takes seconds while ICU counts dates in milliseconds, hence the factor 1000. With utc set the
// day does not depend on the user's zone: 1,700,000,000 is 14 November 2023 at 22:13 in GMT, but
// already the 15th in a zone two hours ahead. Returns an empty string if ICU cannot create the
// format.
std::string abbreviatedDate(double secondsSince1970, bool utc) {
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, icu::Locale::getDefault()));
    if (!format) return {};
    // The format takes ownership of the zone, so it must not be deleted here.
    if (utc) format->adoptTimeZone(icu::TimeZone::createTimeZone("GMT"));
    icu::UnicodeString text;
    format->format(secondsSince1970 * 1000.0, text);
    return utf8(text);
}

// The separator goes in only once the line has text, so one category stands alone and an empty
// list gives an empty string.
std::string categoryTitles(const std::vector<cg::BlocklistCategory>& categories) {
    std::string line;
    for (const auto category : categories) {
        if (!line.empty()) line += " · ";
        line += cg::BlocklistCategories::title(category);
    }
    return line;
}

// Empty when the text has no host part; presentBlocklist tests for that before using it as a
// label.
std::string hostOf(const std::string& url) { return QUrl(QString::fromStdString(url)).host().toStdString(); }

}  // namespace

std::string formattedEntryCount(std::int64_t count) {
    return formatNumber(icu::number::NumberFormatter::withLocale(icu::Locale::getDefault()).notation(icu::number::Notation::compactShort()),
                        count) +
           " entries";
}

std::string formattedListDate(double secondsSince1970) { return abbreviatedDate(secondsSince1970, true); }

std::string groupedNumber(std::int64_t count) {
    return formatNumber(icu::number::NumberFormatter::withLocale(icu::Locale::getDefault()), count);
}

// Only exactly 1 takes the singular: 0 gives "0 entries".
std::string groupedEntryCount(std::int64_t count) {
    return formatNumber(icu::number::NumberFormatter::withLocale(icu::Locale::getDefault()), count) +
           (count == 1 ? " entry" : " entries");
}

std::string formattedByteCount(std::int64_t bytes) {
    // Negative sizes are raised to 0 before the cast, since -1 as an unsigned 64-bit number would
    // read as about 18 quintillion bytes.
    return cg::TrafficByteFormatter::stringFromBytes(static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0)),
                                                     icu::Locale::getDefault().getName());
}

// A current activity takes precedence over the installed copy: a list that is installed and being
// downloaded again shows the download. Here now and the installed date are both seconds since
// 1970.
BlocklistRowPresentation presentBlocklist(const cg::BlocklistSubscription& subscription, const std::optional<Activity>& activity,
                                          const std::optional<cg::BlocklistCatalogEntry>& entry, double now) {
    BlocklistRowPresentation row;
    row.id = subscription.id;
    row.name = subscription.name;
    row.isCustom = subscription.isCustom();
    row.isEnabled = subscription.isEnabled;
    row.isActive = subscription.isEnabled && subscription.installed.has_value();
    row.switchLabel = "Block with " + subscription.name;
    // The label comes from the catalogue entry if there is one, then from the host of the custom
    // address, and is "Custom" when that address is absent or has no host.
    if (entry) {
        row.categoryLabel = categoryTitles(entry->categories);
    } else if (subscription.customURL && !hostOf(*subscription.customURL).empty()) {
        row.categoryLabel = hostOf(*subscription.customURL);
    } else {
        row.categoryLabel = "Custom";
    }

    // With no activity the row describes what is on disk, and both branches in here return, so the
    // switch below can rely on activity being set.
    if (!activity) {
        if (!subscription.installed) {
            row.status = BlocklistRowPresentation::Status::notDownloaded;
            row.statusText = "Not downloaded yet";
            return row;
        }
        const auto& installed = *subscription.installed;
        // A custom list shows the local day it was downloaded, while a catalogue list shows the
        // UTC day it is dated.
        row.statusText = groupedEntryCount(installed.entryCount) + " · " +
                         (row.isCustom ? "Downloaded " + abbreviatedDate(installed.date, false)
                                       : "List from " + formattedListDate(installed.date));
        // Custom lists never become outdated. The comparison is strict: at an age of exactly
        // 7,776,000 seconds the list still counts as installed, one second later it is outdated.
        if (!row.isCustom && now - installed.date > kOutdatedListAge) {
            row.status = BlocklistRowPresentation::Status::installedOutdated;
            row.statusHelp = "This list is from " + formattedListDate(installed.date) + ". Update Brenvik to get a newer one.";
        } else {
            row.status = BlocklistRowPresentation::Status::installed;
        }
        return row;
    }

    switch (activity->kind) {
        case Activity::Kind::waiting:
            row.status = BlocklistRowPresentation::Status::waiting;
            row.statusText = "Waiting to download…";
            break;
        case Activity::Kind::downloading:
            row.status = BlocklistRowPresentation::Status::downloading;
            row.progress = activity->fraction;
            // Rounding down keeps the line from reading 100% early: 0.999 gives 99%, and only a
            // fraction of 1 gives 100%. Without a fraction, the text has no percentage and
            // progress stays empty.
            row.statusText = activity->fraction
                                 ? "Downloading… " + std::to_string(static_cast<int>(std::floor(*activity->fraction * 100))) + "%"
                                 : "Downloading…";
            break;
        case Activity::Kind::compiling:
            row.status = BlocklistRowPresentation::Status::compiling;
            row.statusText = row.isCustom ? "Reading the list…" : "Checking the download…";
            break;
        case Activity::Kind::failed:
            row.status = BlocklistRowPresentation::Status::failed;
            row.statusText = activity->message;
            row.statusHelp = activity->message;
            break;
    }
    return row;
}

CatalogRowPresentation presentCatalogEntry(const cg::BlocklistCatalogEntry& entry, const std::optional<cg::BlocklistRelease>& release,
                                           bool isAdded, bool isSelected) {
    CatalogRowPresentation row;
    row.id = entry.id;
    row.name = entry.name;
    row.isAdded = isAdded;
    row.isSelected = isSelected;
    // An entry without a release has nothing to download, and one already added cannot be added
    // again, so neither can be selected.
    row.isSelectable = !isAdded && release.has_value();
    row.isRecommended = entry.isRecommended;
    row.sizeSummary = release ? formattedEntryCount(release->entryCount) + " · " + formattedByteCount(release->byteSize) : "Not available";
    row.categoryLine = categoryTitles(entry.categories);
    row.summary = entry.summary;
    row.publisherLink = entry.publisher + "’s website";
    row.homepage = entry.homepage;
    row.licenseName = entry.licenseName;
    row.licenseURL = entry.licenseURL;
    if (release) {
        // The date is read out of the release's version; if that yields none, listDate stays
        // empty.
        if (auto date = cg::BlocklistVersion::date(release->version)) row.listDate = "· List from " + formattedListDate(*date);
    }
    return row;
}

std::string checkSummary(const services::BlocklistURLCheck& check) {
    std::string text = check.preview.format == cg::BlocklistPreview::Format::hosts ? "Hosts file" : "Domain list";
    // The count is given only when the check read the whole file, because a partial read would
    // show too small a number.
    if (check.isWholeFile) text += " · " + groupedEntryCount(check.preview.entryCount);
    if (check.totalBytes) text += " · " + formattedByteCount(*check.totalBytes);
    return text;
}

std::vector<MenuItem> blocklistMenuItems(const std::vector<cg::BlocklistSubscription>& subscriptions,
                                         const services::BlocklistManager& manager) {
    std::vector<MenuItem> items;
    // A single list gets the full menu with actions for its own address, website and licence.
    // Other selections get only the actions that work on many lists at once.
    if (subscriptions.size() == 1) {
        const auto& s = subscriptions.front();
        items.push_back(s.isEnabled ? MenuItem{"Turn Off", "pause.circle", "turnOff"} : MenuItem{"Turn On", "play.circle", "turnOn"});
        if (s.customURL) {
            const auto activity = manager.activity(s.id);
            // A failed activity does not count as busy, so the user can try the update again;
            // while waiting, downloading or compiling, "Update Now" is passed false.
            const bool busy = activity && activity->kind != services::BlocklistManager::Activity::Kind::failed;
            items.push_back({"Update Now", "arrow.clockwise", "updateNow", !busy});
            items.push_back({"Copy URL", "doc.on.doc", "copyURL"});
        }
        if (auto entry = manager.catalogEntry(s)) {
            items.push_back({"Visit Website", "safari", "visitWebsite"});
            items.push_back({QString::fromStdString("License (" + entry->licenseName + ")"), "doc.text", "license"});
        }
        items.push_back(MenuItem::separator());
        items.push_back({"Remove Blocklist…", "trash", "removeBlocklists", true, true});
        return items;
    }
    // A mixed selection offers both switches: with two lists on and one off, anyOff and anyOn are
    // both true.
    const bool anyOff = std::any_of(subscriptions.begin(), subscriptions.end(), [](const auto& s) { return !s.isEnabled; });
    const bool anyOn = std::any_of(subscriptions.begin(), subscriptions.end(), [](const auto& s) { return s.isEnabled; });
    if (anyOff) items.push_back({"Turn On", "play.circle", "turnOn"});
    if (anyOn) items.push_back({"Turn Off", "pause.circle", "turnOff"});
    items.push_back(MenuItem::separator());
    items.push_back({QStringLiteral("Remove %1 Blocklists…").arg(subscriptions.size()), "trash", "removeBlocklists", true, true});
    return items;
}

}  // namespace brenvik::viewmodels
