/*
 * Translates between the program's types and the names, texts and JSON that the tools exchange,
 * and finds recorded processes by pid or by name. Activity reads first check that the database is
 * connected; whole ranges then come from the shared cache, while reads for given ids go to the
 * database. The lookups by pid and name work on a list the caller has already fetched, so one read
 * can serve several of them. Local timestamps share a time zone record that is refreshed before
 * each conversion.
 */
#include "automation/router_values.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <set>

#include "automation/protocol.h"
#include "automation/recent_activity_cache.h"
#include "automation/text.h"
#include "database/database_service.h"
#include "platform/dispatch.h"
#include "platform/procfs.h"
#include "traffic/formatters.h"

namespace brenvik::automation {

using ::automation::AutomationError;
namespace text = ::automation::text;

const char* const kActivityUnavailableMessage =
    "Network activity isn't available yet: Brenvik's filter service hasn't recorded anything. Check get_status: "
    "the filter service must be installed and started.";

// Names match exactly, case included. An unknown name gives nullopt rather than a default, unlike
// timeRange(), so the caller decides what to do with it.
std::optional<cg::ConnectionHandlingMode> connectionMode(std::string_view name) {
    if (name == "allow_all") return cg::ConnectionHandlingMode::allowAll;
    if (name == "block_all") return cg::ConnectionHandlingMode::blockAll;
    if (name == "require_approval") return cg::ConnectionHandlingMode::askUnknown;
    return std::nullopt;
}

// The reverse of connectionMode(): a name changed in one must change in the other, or a mode
// written out could not be read back.
std::string_view modeWireName(cg::ConnectionHandlingMode mode) {
    switch (mode) {
        case cg::ConnectionHandlingMode::allowAll: return "allow_all";
        case cg::ConnectionHandlingMode::blockAll: return "block_all";
        case cg::ConnectionHandlingMode::askUnknown: return "require_approval";
    }
    return "allow_all";
}

std::string_view modeDisplayName(cg::ConnectionHandlingMode mode) {
    switch (mode) {
        case cg::ConnectionHandlingMode::allowAll: return "Allow All";
        case cg::ConnectionHandlingMode::blockAll: return "Block All";
        case cg::ConnectionHandlingMode::askUnknown: return "Require Approval";
    }
    return "Allow All";
}

// An empty optional equals none of the literals, so it falls through to the default like an
// unknown name.
cg::RecentFlowsTimeInterval timeRange(const std::optional<std::string>& name) {
    if (name == "15m") return cg::RecentFlowsTimeInterval::last15Minutes;
    if (name == "1h") return cg::RecentFlowsTimeInterval::lastHour;
    if (name == "7d") return cg::RecentFlowsTimeInterval::last7Days;
    if (name == "30d") return cg::RecentFlowsTimeInterval::last30Days;
    return cg::RecentFlowsTimeInterval::last24Hours;
}

// timeRange() has no case for "24h", but its default gives that same range, so each name written
// here reads back as the range it came from.
std::string_view timeRangeName(cg::RecentFlowsTimeInterval range) {
    switch (range) {
        case cg::RecentFlowsTimeInterval::last15Minutes: return "15m";
        case cg::RecentFlowsTimeInterval::lastHour: return "1h";
        case cg::RecentFlowsTimeInterval::last24Hours: return "24h";
        case cg::RecentFlowsTimeInterval::last7Days: return "7d";
        case cg::RecentFlowsTimeInterval::last30Days: return "30d";
    }
    return "24h";
}

double nowSeconds() { return cg::platform::WallClock::system()->secondsSince1970(); }

// Ages are whole units rounded down: 59 seconds gives "59s ago", 3599 gives "59m ago", 3600 gives
// "1h ago" and 90000 gives "1d ago".
std::string relativeAge(double timestamp, double now) {
    const double difference = now - timestamp;
    // A timestamp in the future gives a negative difference and so reads as "now", as does a NaN
    // or infinite one.
    if (!std::isfinite(difference) || difference < 5) return "now";
    // Converting a double beyond the range of int64 is undefined; the cap lies just below that
    // type's largest value, about 9.22e18.
    const auto age = static_cast<std::int64_t>(std::min(difference, 9.0e18));
    if (age < 60) return std::to_string(age) + "s ago";
    if (age < 3600) return std::to_string(age / 60) + "m ago";
    if (age < 86400) return std::to_string(age / 3600) + "h ago";
    return std::to_string(age / 86400) + "d ago";
}

namespace {

// A changed TZ applies at once; the zone file it names (or /etc/localtime) is looked at again at
// most once a second: each look is a stat, and an answer may carry thousands of times.
void refreshTimeZone() {
    // Shared by all callers under the mutex. A default readAt means that the zone has not been
    // read here yet.
    static std::mutex mutex;
    static std::optional<std::string> zone;
    static std::chrono::steady_clock::time_point readAt;
    const char* variable = std::getenv("TZ");
    const std::optional<std::string> current = variable ? std::optional<std::string>(variable) : std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    // An unchanged TZ is skipped 0.4 seconds after the last read but read again after a full
    // second. The test for a default readAt keeps the first call from being taken for a recent
    // read.
    if (current == zone && readAt != std::chrono::steady_clock::time_point{} && now - readAt < std::chrono::seconds(1)) return;
    ::tzset();
    zone = current;
    readAt = now;
}

}  // namespace

JSON timestampValue(double timestamp) {
    // The negated comparison turns away NaN along with zero and negative times. The upper bound
    // also keeps the conversion to time_t within range.
    if (!(timestamp > 0) || !std::isfinite(timestamp) || timestamp > 253402300799.0) return nullptr;
    // localtime_r() is not required to look at TZ itself, so the refresh has to come before it.
    refreshTimeZone();
    const std::time_t seconds = static_cast<std::time_t>(std::floor(timestamp));
    std::tm local{};
    if (!::localtime_r(&seconds, &local)) return nullptr;
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    const long offset = local.tm_gmtoff;
    if (offset == 0) return std::string(date) + "Z";
    // The sign is taken from the offset later, so the division works on the magnitude: -12600
    // seconds gives 3 hours and 30 minutes, written "-03:30".
    const long magnitude = std::labs(offset);
    // Offsets are within ±14 h; the bounds let the compiler see the text fits.
    const int hours = static_cast<int>((magnitude / 3600) % 100);
    const int minutes = static_cast<int>((magnitude % 3600) / 60);
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', hours, minutes);
    return std::string(date) + zone;
}

// The locale is fixed, so the text does not vary with the user's language settings.
std::string byteText(std::uint64_t bytes) { return cg::TrafficByteFormatter::stringFromBytes(bytes, "en_US_POSIX"); }

std::string byteText(double bytes) {
    // Negative values and NaN also end up here and are shown as zero bytes.
    if (!(bytes > 0)) return byteText(std::uint64_t{0});
    // The literal rounds to 2^64 as a double, so every value that passes this test fits the cast
    // below.
    if (bytes >= 18446744073709551615.0) return byteText(std::numeric_limits<std::uint64_t>::max());
    return byteText(static_cast<std::uint64_t>(bytes));
}

std::string rateText(double bytesPerSecond) {
    return cg::TrafficByteFormatter::stringFromBytesPerSecond(bytesPerSecond, "en_US_POSIX");
}

std::string expandTilde(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    // "~name" refers to another user's home folder and is left as it is; only a bare "~" or
    // "~/..." is expanded.
    if (path.size() > 1 && path[1] != '/') return path;
    const char* home = std::getenv("HOME");
    // Without a home folder the "~" stays, and absolutePath() then refuses the path because it
    // does not start with a slash.
    if (!home || !*home) return path;
    return std::string(home) + path.substr(1);
}

// Works on the text alone: the path need not exist and symbolic links are not resolved.
// "/a/./b/../c/" becomes "/a/c", while "/" keeps its only slash.
std::string standardizedPath(const std::string& path) {
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

std::string absolutePath(const std::string& path, std::string_view argument) {
    // The tilde is expanded before the test for a leading slash, so "~/x" is accepted. The error
    // quotes the path as the caller gave it.
    const std::string expanded = expandTilde(path);
    if (expanded.empty() || expanded[0] != '/') {
        throw AutomationError::invalidArguments(std::string(argument) + " must be an absolute path: " + path);
    }
    return standardizedPath(expanded);
}

// Only a count of exactly 1 takes the singular, so 0 takes the plural. Nouns that don't simply add
// an "s" need the third argument: 2 with "process" and "processes" gives "2 processes".
std::string countLabel(std::int64_t count, std::string_view singular, std::optional<std::string_view> plural) {
    std::string noun = count == 1 ? std::string(singular) : plural ? std::string(*plural) : std::string(singular) + "s";
    return std::to_string(count) + " " + noun;
}

Object processObject(const cg::Process& process) {
    // Trimming only decides whether the path is blank; a path with any text in it goes out
    // untrimmed.
    const std::string_view trimmedPath = cg::trimmedWhitespaceAndNewlines(process.executablePath());
    return Object{
        {"name", process.name()},
        {"bundle_id", JSON::optional(process.bundleID())},
        {"app_path", JSON::optional(process.appPath())},
        {"executable_path",
         trimmedPath.empty() ? std::string(cg::Process::systemNetworkProcessName) : process.executablePath()},
        {"is_system", process.isSystemProcess()},
    };
}

JSON processSnapshotObject(const cg::InteractiveConnectionProcessSnapshot& snapshot) {
    return JSON::compactObject(Object{
        {"name", snapshot.name},
        {"bundle_id", JSON::optional(snapshot.bundleID)},
        {"app_path", JSON::optional(snapshot.appPath)},
        {"executable_path", snapshot.executablePath},
        {"pid", JSON::optional(snapshot.pid)},
        {"uid", snapshot.uid},
    });
}

ProcessList recentProcesses(cg::RecentFlowsTimeInterval range, const std::optional<std::vector<std::int64_t>>& processIDs) {
    auto database = cg::DatabaseService::shared();
    if (!database || !database->isConnected()) throw AutomationError::unavailable(kActivityUnavailableMessage);
    if (!processIDs) return RecentActivityCache::shared().processes(range);
    // An empty list asks for no process at all, while an absent one asks for the whole range. The
    // two must not be confused.
    if (processIDs->empty()) return {};
    return database->fetchProcessesWithRecentFlows(range, processIDs).processes;
}

ProcessList recordedProcesses() {
    auto database = cg::DatabaseService::shared();
    if (!database || !database->isConnected()) throw AutomationError::unavailable(kActivityUnavailableMessage);
    return database->fetchProcesses();
}

std::optional<std::string> runningExecutablePath(std::int64_t pid) {
    // The range is checked before the cast to pid_t, which could otherwise turn 4294967297 into
    // pid 1.
    if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
    auto path = cg::platform::ProcFs::system().executablePath(static_cast<pid_t>(pid));
    if (!path || path->empty()) return std::nullopt;
    return path;
}

// A running process with no recorded match is not an error: its path is returned with an empty
// list.
PidMatches processes(std::int64_t pid, const ProcessList& recorded) {
    const auto notFound = [pid] { return AutomationError::notFound("No running process has pid " + std::to_string(pid) + "."); };
    if (pid < INT32_MIN || pid > INT32_MAX) throw notFound();
    auto path = runningExecutablePath(pid);
    if (!path) throw notFound();
    PidMatches result;
    result.executablePath = *path;
    // The bundle lets a helper match every recorded executable of the same app. It is tested for
    // presence before the comparison, since two absent bundles would compare equal and match
    // unrelated processes.
    const auto bundle = cg::Process::getAppBundlePath(*path);
    for (const auto& process : recorded) {
        if (process->executablePath() == *path || (bundle && process->appPath() == bundle)) result.matches.push_back(process);
    }
    return result;
}

std::string lowercased(std::string_view value) { return text::lowercased(value); }
std::string uppercased(std::string_view value) { return text::uppercased(value); }
std::string trimmed(std::string_view value) { return text::trimmingWhitespaceAndNewlines(value); }

// Exact matches on the name, bundle id or either path win outright. Only when there are none is
// the query looked for inside names, and that result counts only if it points to a single app.
ProcessList processes(const std::string& queryText, const ProcessList& recorded) {
    const std::string query = lowercased(trimmed(queryText));
    if (query.empty()) return {};
    const std::string pathQuery = lowercased(expandTilde(queryText));
    ProcessList exact;
    for (const auto& process : recorded) {
        if (lowercased(process->name()) == query || (process->bundleID() && lowercased(*process->bundleID()) == query) ||
            (process->appPath() && lowercased(*process->appPath()) == pathQuery) ||
            lowercased(process->executablePath()) == pathQuery) {
            exact.push_back(process);
        }
    }
    if (!exact.empty()) return exact;
    ProcessList partial;
    // Counts distinct apps rather than processes: two matching helpers with one app path make one
    // entry and are both returned, but a match from a second app makes the query ambiguous. A
    // process without an app path is identified by its executable.
    std::set<std::string> apps;
    for (const auto& process : recorded) {
        if (lowercased(process->name()).find(query) == std::string::npos) continue;
        partial.push_back(process);
        apps.insert(process->appPath() ? *process->appPath() : process->executablePath());
    }
    // No match at all also ends here, so an empty result means either nothing found or too many
    // apps.
    if (apps.size() != 1) return {};
    return partial;
}

// An empty query is contained in every name and so yields the first ten names.
std::vector<std::string> nameSuggestions(const std::string& query, const ProcessList& recorded) {
    const std::string needle = lowercased(query);
    std::set<std::string> names;
    for (const auto& process : recorded) {
        if (lowercased(process->name()).find(needle) != std::string::npos) names.insert(process->name());
    }
    // The set has already sorted the names and removed duplicates, so the cut below keeps the
    // first ten in order.
    std::vector<std::string> sorted(names.begin(), names.end());
    // UTF-8 byte order is the order of Unicode scalar values.
    if (sorted.size() > 10) sorted.resize(10);
    return sorted;
}

std::string countryName(const std::string& code) {
    // Text of any other length can't be a region code and is returned unchanged without asking
    // ICU.
    if (code.size() != 2 && code.size() != 3) return code;
    // The language is left empty because only the region's name is wanted; the display language is
    // given separately.
    icu::Locale region("", code.c_str());
    icu::UnicodeString name;
    region.getDisplayCountry(icu::Locale("en_US"), name);
    std::string result;
    name.toUTF8String(result);
    // ICU echoes a code it does not know.
    if (result.empty() || result == code) return code;
    return result;
}

::automation::AutomationError settingsNotSaved(std::string_view change, const cg::SettingsFileError& error) {
    return ::automation::AutomationError::failed(cg::unsavedChangeMessage(change, error));
}

// Must be constructed before the changes it watches, since a move that has already happened
// becomes the baseline and is not reported.
SettingsFileMoveWatch::SettingsFileMoveWatch() : before_(cg::EncryptionService::shared().lastMovedAside()) {}

std::string SettingsFileMoveWatch::text() const {
    const auto moved = cg::EncryptionService::shared().lastMovedAside();
    // A path equal to the baseline belongs to an earlier move.
    if (moved.empty() || moved == before_) return {};
    return "The settings file could not be read, so it was set aside as " + moved.string() +
           " and the other settings are back to their defaults.";
}

std::string textLines(const std::vector<std::string>& lines) {
    std::string result;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) result += '\n';
        // Each line is escaped before it is joined; escaping the finished text would also hit the
        // line breaks added here.
        result += ::automation::text::escapingControlCharacters(lines[i]);
    }
    return result;
}

// Parts are joined as they are, without the escaping of textLines().
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string result;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) result += separator;
        result += parts[i];
    }
    return result;
}

std::string padded(const std::string& value, std::size_t width) {
    // Counts characters, not bytes: "é" takes two bytes in UTF-8 but one column, so a width of 3
    // adds two spaces.
    const std::size_t count = text::characterCount(value);
    if (count > width) return text::prefixCharacters(value, width);
    return value + std::string(width - count, ' ');
}

// A larger value stays at INT64_MAX instead of turning negative in the conversion.
std::int64_t cappedInt(std::uint64_t value) {
    return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
}

}  // namespace brenvik::automation
