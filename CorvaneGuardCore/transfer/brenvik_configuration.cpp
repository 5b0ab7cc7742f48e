/*
 * Turns a configuration into JSON text and back, and holds the checks it must pass before an
 * import. Decoding and validation are two separate steps: decodeConfigurationDocument settles
 * types and names and builds the object section by section, and validateConfiguration then judges
 * its values. A caller needs both, in that order. Encoding runs no checks of its own. The small
 * helpers report trouble with false, null or an empty optional, and the decoder turns that into
 * one invalidFile error, so a document is taken whole or not at all.
 */
#include "transfer/brenvik_configuration.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_set>

#include "approval/text_case.h"
#include "foundation/recent_flows_time_interval.h"
#include "transfer/rule_file_import_error.h"

namespace cg {

using json = nlohmann::json;

namespace {

// Being noreturn, it lets callers dereference an optional or iterator straight after the check
// that calls it.
[[noreturn]] void invalid() { throw ConfigurationTransferError::invalidFile(); }

// A rule's domain or one of its paths, read where it is kept.
template <typename Text>
bool isBlank(const Text& text) {
    // An absent text and one of nothing but whitespace count the same.
    return !text || approval_text::trimmed(*text).empty();
}

// One bad rule or one repeated id refuses the whole list. This is stricter than the merge in the
// transfer service, which drops repeats one by one.
template <typename Rule>
bool rulesAreValid(const std::vector<Rule>& rules) {
    std::unordered_set<UUID> ids;
    ids.reserve(rules.size());
    for (const auto& rule : rules) {
        if (!ids.insert(rule.id).second) return false;
        // A rule must act on something: a scope alone names no target. An empty domain is a
        // name, though no host's: the import leaves that rule out and counts it, as it does the
        // other names that are no host's, rather than refusing the whole file.
        const bool emptyName = rule.domain && rule.domain->empty();
        // Domain "" passes even with no paths, because emptyName is true. Domain "  " is not
        // empty, only blank, so it needs a path beside it. No domain but an app path passes as
        // well.
        if (!emptyName && isBlank(rule.domain) && isBlank(rule.executablePath()) && isBlank(rule.appPath())) return false;
    }
    return true;
}

// The destination wins whenever there is one, and within it the hostname, even an empty one, wins
// over the address. destinationID is used just when there is no destination. decisionMergeKey
// makes the same choice, so the two must change together.
std::string decisionTarget(const InteractiveConnectionDecision& decision) {
    if (decision.destination) return decision.destination->hostname ? *decision.destination->hostname : decision.destination->ip;
    return decision.destinationID.value_or("");
}

bool decisionsAreValid(const std::vector<InteractiveConnectionDecision>& decisions) {
    std::unordered_set<UUID> ids;
    ids.reserve(decisions.size());
    for (const auto& decision : decisions) {
        if (!ids.insert(decision.id).second) return false;
        // JSON has no form for infinity or NaN: the writer would put null in their place. NaN is
        // also unequal to itself, which would break comparing two configurations.
        if (!std::isfinite(decision.createdAt)) return false;
        if (approval_text::trimmed(decision.process.id).empty()) return false;
        // A target matters only for this scope; decisions of other scopes may leave it out.
        if (decision.scope == InteractiveConnectionDecisionScope::destination &&
            approval_text::trimmed(decisionTarget(decision)).empty()) {
            return false;
        }
    }
    return true;
}

// Returns a pointer into the given object, good only as long as that object lives and stays
// unchanged. Null and absent look the same to the caller, which is what makes a section optional.
const json* member(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Takes true and false alone: 0, 1 or "true" are refused rather than converted. On failure the
// target keeps its old value.
bool readBool(const json& object, const char* key, bool& out) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

bool readInt64(const json& value, std::int64_t& out) {
    // The parser keeps non-negative integers as unsigned, so they are tested first. Without the
    // limit, 9223372036854775808 would turn negative in the cast.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(number);
        return true;
    }
    // A number with a fraction part is refused even when it is whole, such as 1.0.
    if (!value.is_number_integer()) return false;
    out = value.get<std::int64_t>();
    return true;
}

// Keeps the order of the file. An element that does not decode ends the whole import; it is not
// skipped.
template <typename Rule>
std::vector<Rule> decodeRules(const json& array) {
    if (!array.is_array()) invalid();
    std::vector<Rule> rules;
    rules.reserve(array.size());
    for (const auto& element : array) {
        auto rule = Rule::fromJSON(element);
        if (!rule) invalid();
        rules.push_back(std::move(*rule));
    }
    return rules;
}

template <typename Rule>
json encodeRules(const std::vector<Rule>& rules) {
    // A default json value is null, so an empty list would be written as null without this.
    // Decoding would then take an empty Allow List for an absent one and refuse the Block List's
    // rules.
    json array = json::array();
    for (const auto& rule : rules) array.push_back(rule.toJSON());
    return array;
}

// Reads exactly `digits` decimal digits at text[pos].
bool readDigits(std::string_view text, std::size_t pos, std::size_t digits, int& out) {
    // Checked before any character is read, so a short text fails instead of being read past its
    // end. The callers ask for at most four digits, which keeps the value far inside int.
    if (pos + digits > text.size()) return false;
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

}  // namespace

// MARK: Errors

const char* ConfigurationTransferError::what() const noexcept {
    // The texts are literals, so the pointer stays good after the error object is gone and nothing
    // here can throw.
    switch (kind_) {
        case Kind::unsupportedVersion: return "unsupported configuration version";
        case Kind::noDataSelected: return "no configuration data selected";
        case Kind::invalidFile: return "invalid configuration file";
    }
    return "invalid configuration file";
}

// Splits on the same test as alertMessage, so title and message stay a pair. An unsupported
// version shows the same alert as a malformed file; kind() and version() tell them apart.
std::string_view ConfigurationTransferError::alertTitle() const {
    if (kind_ == Kind::noDataSelected) return "Couldn’t Export Configuration";
    return "Invalid Configuration File";
}

std::string_view ConfigurationTransferError::alertMessage() const {
    if (kind_ == Kind::noDataSelected) return "Brenvik couldn’t save the configuration file. Choose another location and try again.";
    return "This file isn’t a valid Brenvik configuration. Export a new .config file from Brenvik in the app menu and try again.";
}

// MARK: Dates

std::string iso8601String(std::chrono::sys_seconds time) {
    using namespace std::chrono;
    // floor goes to the earlier day, also before 1970: one second before the epoch gives
    // 1969-12-31 and 23:59:59. Cutting towards zero would give 1970-01-01 and a negative clock.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
    return text;
}

std::optional<std::chrono::sys_seconds> parseISO8601(std::string_view text) {
    using namespace std::chrono;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // Nineteen characters of date and time and at least one of zone. This makes the fixed
    // positions below and substr(19) valid.
    if (text.size() < 20) return std::nullopt;
    if (!readDigits(text, 0, 4, y) || text[4] != '-' || !readDigits(text, 5, 2, mo) || text[7] != '-' ||
        !readDigits(text, 8, 2, d) || text[10] != 'T' || !readDigits(text, 11, 2, h) || text[13] != ':' ||
        !readDigits(text, 14, 2, mi) || text[16] != ':' || !readDigits(text, 17, 2, s)) {
        return std::nullopt;
    }
    // A leap second, written as 60, is refused, and so is hour 24.
    if (h > 23 || mi > 59 || s > 59) return std::nullopt;
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // The digits alone would let through month 13, day 0 or 2026-02-30; the calendar check stops
    // them.
    if (!date.ok()) return std::nullopt;
    seconds offset{0};
    const auto zone = text.substr(19);
    if (zone != "Z") {
        int oh = 0, om = 0;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !readDigits(zone, 1, 2, oh) || zone[3] != ':' ||
            !readDigits(zone, 4, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset = hours{oh} + minutes{om};
        // The sign covers hours and minutes together: "-03:30" is minus 210 minutes.
        if (zone[0] == '-') offset = -offset;
    }
    // The offset is how far local time is ahead of UTC, so it is taken away: 09:30:00+02:00
    // becomes 07:30:00 UTC.
    return sys_days{date} + hours{h} + minutes{mi} + seconds{s} - offset;
}

// MARK: App settings

json appSettingsToJSON(const AppSettingsConfiguration& s) {
    // appSettingsFromJSON demands each of these keys, so a key added or renamed on one side alone
    // leaves exports that cannot be read back, or a setting that is lost.
    return json{{"selectedTimeInterval", std::string(rawValue(s.selectedTimeInterval))},
                {"isCrashReportingEnabled", s.isCrashReportingEnabled},
                {"isSortedAlphabetically", s.isSortedAlphabetically},
                {"isBackgroundModeEnabled", s.isBackgroundModeEnabled},
                {"isLaunchAtLoginEnabled", s.isLaunchAtLoginEnabled},
                {"hidesDockIcon", s.hidesDockIcon},
                {"showsStatusInMenuBar", s.showsStatusInMenuBar},
                {"statusBarDisplayMode", s.statusBarDisplayMode},
                {"showsArrowsInMenuBar", s.showsArrowsInMenuBar},
                {"isMapViewOpen", s.isMapViewOpen},
                {"connectionHandlingMode", std::string(rawValue(s.connectionHandlingMode))},
                {"allowsApplePrograms", s.allowsApplePrograms},
                {"allowsDNSTraffic", s.allowsDNSTraffic}};
}

// Unlike the sections of the document, no setting is optional here: a missing or null key fails
// the whole object.
std::optional<AppSettingsConfiguration> appSettingsFromJSON(const json& object) {
    if (!object.is_object()) return std::nullopt;
    AppSettingsConfiguration s;
    const auto interval = object.find("selectedTimeInterval");
    if (interval == object.end() || !interval->is_string()) return std::nullopt;
    // get_ref throws the JSON library's own error on another type, so the string test above has to
    // come first.
    const auto parsedInterval = recentFlowsTimeIntervalFromRawValue(interval->get_ref<const std::string&>());
    if (!parsedInterval) return std::nullopt;
    s.selectedTimeInterval = *parsedInterval;
    const auto mode = object.find("connectionHandlingMode");
    if (mode == object.end() || !mode->is_string()) return std::nullopt;
    const auto parsedMode = connectionHandlingModeFromRawValue(mode->get_ref<const std::string&>());
    if (!parsedMode) return std::nullopt;
    s.connectionHandlingMode = *parsedMode;
    const auto displayMode = object.find("statusBarDisplayMode");
    // Only the type is settled here. The range is left to validateConfiguration.
    if (displayMode == object.end() || !readInt64(*displayMode, s.statusBarDisplayMode)) return std::nullopt;
    if (!readBool(object, "isCrashReportingEnabled", s.isCrashReportingEnabled) ||
        !readBool(object, "isSortedAlphabetically", s.isSortedAlphabetically) ||
        !readBool(object, "isBackgroundModeEnabled", s.isBackgroundModeEnabled) ||
        !readBool(object, "isLaunchAtLoginEnabled", s.isLaunchAtLoginEnabled) ||
        !readBool(object, "hidesDockIcon", s.hidesDockIcon) || !readBool(object, "showsStatusInMenuBar", s.showsStatusInMenuBar) ||
        !readBool(object, "showsArrowsInMenuBar", s.showsArrowsInMenuBar) || !readBool(object, "isMapViewOpen", s.isMapViewOpen) ||
        !readBool(object, "allowsApplePrograms", s.allowsApplePrograms) ||
        !readBool(object, "allowsDNSTraffic", s.allowsDNSTraffic)) {
        return std::nullopt;
    }
    return s;
}

// MARK: Document

json configurationToJSON(const BrenvikConfiguration& c) {
    // An absent section leaves its key out, while an empty one is written, so the difference
    // survives a round trip.
    json root = json::object();
    root["format"] = c.format;
    root["version"] = c.version;
    root["exportedAt"] = iso8601String(c.exportedAt);
    if (c.blockList) root["blockList"] = json{{"isEnabled", c.blockList->isEnabled}, {"rules", encodeRules(c.blockList->rules)}};
    if (c.allowList) root["allowList"] = encodeRules(*c.allowList);
    if (c.requiredPermissionList) {
        json decisions = json::array();
        for (const auto& decision : *c.requiredPermissionList) decisions.push_back(decision.toJSON());
        root["requiredPermissionList"] = std::move(decisions);
    }
    if (c.appSettings) root["appSettings"] = appSettingsToJSON(*c.appSettings);
    return root;
}

// The replace handler puts a substitute character where a string is not valid UTF-8, as a path may
// be. The default handler would throw and stop the export; the price is that such a path does not
// come back as it was.
std::string encodeConfiguration(const BrenvikConfiguration& configuration) {
    // Objects keep their keys sorted; "/" is never escaped by this writer.
    return configurationToJSON(configuration).dump(2, ' ', false, json::error_handler_t::replace);
}

BrenvikConfiguration decodeConfigurationDocument(std::string_view bytes) {
    const auto root = parseImportedJSON(bytes);
    // A failed parse is a discarded value, and a top level that is an array or a plain value is
    // refused too.
    if (root.is_discarded() || !root.is_object()) invalid();

    BrenvikConfiguration c;
    const auto format = root.find("format");
    if (format == root.end() || !format->is_string()) invalid();
    c.format = format->get<std::string>();
    const auto version = root.find("version");
    if (version == root.end() || !readInt64(*version, c.version)) invalid();
    const auto exportedAt = root.find("exportedAt");
    if (exportedAt == root.end() || !exportedAt->is_string()) invalid();
    const auto date = parseISO8601(exportedAt->get_ref<const std::string&>());
    if (!date) invalid();
    c.exportedAt = *date;

    if (const auto* blockList = member(root, "blockList")) {
        if (!blockList->is_object()) invalid();
        BlockListConfiguration section;
        if (!readBool(*blockList, "isEnabled", section.isEnabled)) invalid();
        // Looked up with find and not member(), so a null "rules" is refused as no array instead
        // of passing for an absent list.
        const auto rules = blockList->find("rules");
        if (rules == blockList->end()) invalid();
        section.rules = decodeRules<BlockRule>(*rules);
        c.blockList = std::move(section);
    }
    if (const auto* allowList = member(root, "allowList")) c.allowList = decodeRules<AllowRule>(*allowList);
    if (const auto* decisions = member(root, "requiredPermissionList")) {
        if (!decisions->is_array()) invalid();
        std::vector<InteractiveConnectionDecision> list;
        list.reserve(decisions->size());
        for (const auto& element : *decisions) {
            auto decision = InteractiveConnectionDecision::fromJSON(element);
            if (!decision) invalid();
            list.push_back(std::move(*decision));
        }
        c.requiredPermissionList = std::move(list);
    }
    if (const auto* settings = member(root, "appSettings")) {
        auto parsed = appSettingsFromJSON(*settings);
        if (!parsed) invalid();
        c.appSettings = *parsed;
    }
    return c;
}

void validateConfiguration(const BrenvikConfiguration& c) {
    // The format comes first: a version number means something only in a document of this format.
    if (c.format != BrenvikConfiguration::formatIdentifier) invalid();
    if (c.version != BrenvikConfiguration::currentVersion) throw ConfigurationTransferError::unsupportedVersion(c.version);
    if (c.blockList) {
        // The branch below refuses a document with no section at all. A section that is present
        // but empty is enough, so a document with just an empty Allow List passes.
        if (!rulesAreValid(c.blockList->rules)) invalid();
    } else if (!c.allowList && !c.requiredPermissionList && !c.appSettings) {
        invalid();
    }
    if (c.allowList && !rulesAreValid(*c.allowList)) invalid();
    if (c.requiredPermissionList && !decisionsAreValid(*c.requiredPermissionList)) invalid();
    // Decoding takes any 64-bit integer, so 3 or -1 gets this far and is stopped here.
    if (c.appSettings && (c.appSettings->statusBarDisplayMode < 0 || c.appSettings->statusBarDisplayMode > 2)) invalid();
}

}  // namespace cg
