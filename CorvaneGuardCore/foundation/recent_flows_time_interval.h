#pragma once
// The main table's time ranges. The activity database owns their meaning; the value sits here
// because the app preferences store it.

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace cg {

enum class RecentFlowsTimeInterval { last15Minutes, lastHour, last24Hours, last7Days, last30Days };

inline constexpr std::array<RecentFlowsTimeInterval, 5> kAllRecentFlowsTimeIntervals = {
    RecentFlowsTimeInterval::last15Minutes, RecentFlowsTimeInterval::lastHour, RecentFlowsTimeInterval::last24Hours,
    RecentFlowsTimeInterval::last7Days, RecentFlowsTimeInterval::last30Days};

constexpr std::string_view rawValue(RecentFlowsTimeInterval v) {
    switch (v) {
        case RecentFlowsTimeInterval::last15Minutes: return "last15Minutes";
        case RecentFlowsTimeInterval::lastHour: return "lastHour";
        case RecentFlowsTimeInterval::last24Hours: return "last24Hours";
        case RecentFlowsTimeInterval::last7Days: return "last7Days";
        case RecentFlowsTimeInterval::last30Days: return "last30Days";
    }
    return "last15Minutes";
}

// The range as the app names it in its menus ("Last 15 minutes") and in short ("15m").
constexpr std::string_view displayName(RecentFlowsTimeInterval v) {
    switch (v) {
        case RecentFlowsTimeInterval::last15Minutes: return "Last 15 minutes";
        case RecentFlowsTimeInterval::lastHour: return "Last hour";
        case RecentFlowsTimeInterval::last24Hours: return "Last 24 hours";
        case RecentFlowsTimeInterval::last7Days: return "Last 7 days";
        case RecentFlowsTimeInterval::last30Days: return "Last 30 days";
    }
    return "Last 15 minutes";
}

constexpr std::string_view displayNameShort(RecentFlowsTimeInterval v) {
    switch (v) {
        case RecentFlowsTimeInterval::last15Minutes: return "15m";
        case RecentFlowsTimeInterval::lastHour: return "1h";
        case RecentFlowsTimeInterval::last24Hours: return "24h";
        case RecentFlowsTimeInterval::last7Days: return "7d";
        case RecentFlowsTimeInterval::last30Days: return "30d";
    }
    return "15m";
}

// Seconds covered by the range.
constexpr double timeInterval(RecentFlowsTimeInterval v) {
    switch (v) {
        case RecentFlowsTimeInterval::last15Minutes: return 900;
        case RecentFlowsTimeInterval::lastHour: return 3600;
        case RecentFlowsTimeInterval::last24Hours: return 86400;
        case RecentFlowsTimeInterval::last7Days: return 604800;
        case RecentFlowsTimeInterval::last30Days: return 2592000;
    }
    return 900;
}

inline std::optional<RecentFlowsTimeInterval> recentFlowsTimeIntervalFromRawValue(std::string_view text) {
    for (auto v : kAllRecentFlowsTimeIntervals) {
        if (rawValue(v) == text) return v;
    }
    return std::nullopt;
}

// Thrown when decoding a text that names no range.
class RecentFlowsTimeIntervalDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Encodes as a JSON string of the raw value.
inline void to_json(nlohmann::json& j, RecentFlowsTimeInterval v) { j = std::string(rawValue(v)); }

// Decodes from a JSON string; "last5Minutes", an older range, reads as last15Minutes.
inline void from_json(const nlohmann::json& j, RecentFlowsTimeInterval& v) {
    const auto& text = j.get_ref<const std::string&>();  // throws type_error for a non-string
    if (text == "last5Minutes") {
        v = RecentFlowsTimeInterval::last15Minutes;
        return;
    }
    auto parsed = recentFlowsTimeIntervalFromRawValue(text);
    if (!parsed) throw RecentFlowsTimeIntervalDecodingError("Unknown time interval " + text);
    v = *parsed;
}

}  // namespace cg
