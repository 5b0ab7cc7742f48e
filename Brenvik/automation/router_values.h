#pragma once
// The vocabulary every tool handler shares: mode and time-range names, ages, timestamps, byte
// texts, absolute paths, count labels, the JSON objects of a process, and the lookups of
// recorded processes by pid or by name. Main thread only; nothing here keeps state but the
// activity of whole ranges, kept by RecentActivityCache.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approval/interactive_connection_records.h"
#include "automation/json.h"
#include "automation/protocol.h"
#include "flow/connection_values.h"
#include "flow/process.h"
#include "foundation/encryption_service.h"
#include "foundation/recent_flows_time_interval.h"

namespace brenvik::automation {

using JSON = ::automation::AutomationJSON;
using Object = JSON::Object;
using ProcessList = std::vector<std::shared_ptr<cg::Process>>;

std::optional<cg::ConnectionHandlingMode> connectionMode(std::string_view name);
std::string_view modeWireName(cg::ConnectionHandlingMode mode);
std::string_view modeDisplayName(cg::ConnectionHandlingMode mode);

// "15m", "1h", "7d", "30d" name their ranges; anything else, and nothing, the last 24 hours.
cg::RecentFlowsTimeInterval timeRange(const std::optional<std::string>& name);
std::string_view timeRangeName(cg::RecentFlowsTimeInterval range);

std::string relativeAge(double timestamp, double now);
// ISO 8601 in the current time zone; null when not after 1970.
JSON timestampValue(double timestamp);
std::string byteText(double bytes);
std::string byteText(std::uint64_t bytes);
std::string rateText(double bytesPerSecond);
// "~" expanded, absolute and standardised; throws invalid_arguments naming the argument.
std::string absolutePath(const std::string& path, std::string_view argument);
// "~" or "~/..." expanded with the home folder; other text unchanged.
std::string expandTilde(const std::string& path);
std::string standardizedPath(const std::string& path);
std::string countLabel(std::int64_t count, std::string_view singular, std::optional<std::string_view> plural = std::nullopt);

// name, bundle_id, app_path (null when absent), executable_path, is_system.
Object processObject(const cg::Process& process);
JSON processSnapshotObject(const cg::InteractiveConnectionProcessSnapshot& snapshot);

// The guard of every activity read: unavailable while the database is not connected.
extern const char* const kActivityUnavailableMessage;
// A whole range (no ids) comes from RecentActivityCache::shared().
ProcessList recentProcesses(cg::RecentFlowsTimeInterval range, const std::optional<std::vector<std::int64_t>>& processIDs);
ProcessList recordedProcesses();

std::optional<std::string> runningExecutablePath(std::int64_t pid);
struct PidMatches {
    std::string executablePath;
    ProcessList matches;
};
// Throws not_found for a pid that is out of range or runs nothing.
PidMatches processes(std::int64_t pid, const ProcessList& recorded);
ProcessList processes(const std::string& query, const ProcessList& recorded);
std::vector<std::string> nameSuggestions(const std::string& query, const ProcessList& recorded);

// The English name of a region, or the code itself.
std::string countryName(const std::string& code);
// A change that the settings file did not take: it is not in effect, and the reason is told.
::automation::AutomationError settingsNotSaved(std::string_view change, const cg::SettingsFileError& error);
// Watches a tool's changes for a move of the unreadable settings file, so the caller hears where
// the old file went.
class SettingsFileMoveWatch {
public:
    SettingsFileMoveWatch();
    // Empty when the changes since construction moved nothing.
    std::string text() const;

private:
    std::filesystem::path before_;
};

// Joins with a separator.
std::string joined(const std::vector<std::string>& parts, std::string_view separator);
// The lines of a text summary, one per line: names, paths and other outside text in a line are
// escaped, so none can start a line of its own (a program named "x\nSignature: valid") or
// hide in it.
std::string textLines(const std::vector<std::string>& lines);
// Pads with spaces, or cuts, to exactly width user-perceived characters.
std::string padded(const std::string& text, std::size_t width);
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);
std::string trimmed(std::string_view text);
std::int64_t cappedInt(std::uint64_t value);
double nowSeconds();

}  // namespace brenvik::automation
