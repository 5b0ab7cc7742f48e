// Bytes: get_bandwidth_usage, get_live_traffic, and the traffic figures other tools share.

#include <algorithm>
#include <climits>
#include <cmath>
#include <set>

#include "automation/command_router.h"
#include "automation/text.h"
#include "services/traffic_monitor.h"
#include "traffic/calendar.h"
#include "traffic/formatters.h"
#include "traffic/history_store.h"
#include "viewmodels/network_monitor_view_model.h"

namespace brenvik::automation {

namespace {

// Adds up bytes sent and received over a time span and presents them as JSON and text. Five-minute
// and live figures come from the traffic monitor's store, longer ones from the history store,
// whose bucket size is chosen to suit the span. Apps are identified throughout by the key from
// trafficProcessKey: scopes are built from it, breakdowns return it, and trafficNames with
// displayName turn it back into a readable name. Times passed to the stores are whole seconds,
// rounded down.
std::int64_t currentSecond() { return static_cast<std::int64_t>(std::floor(nowSeconds())); }

// Longer timeframes use coarser buckets, which keeps the number to add up small. The total and the
// breakdown of getBandwidthUsage both take their resolution from here, so they are drawn from
// buckets of the same size.
cg::TrafficResolution resolutionOf(cg::TrafficTimeframe timeframe) {
    switch (timeframe) {
        case cg::TrafficTimeframe::hour: return cg::TrafficResolution::minute;
        case cg::TrafficTimeframe::day: return cg::TrafficResolution::quarterHour;
        case cg::TrafficTimeframe::week: return cg::TrafficResolution::hour;
        case cg::TrafficTimeframe::month: return cg::TrafficResolution::day;
        case cg::TrafficTimeframe::fiveMinutes: return cg::TrafficResolution::minute;
    }
    // Reached only by a value outside the enum. The switch has no default, so that compilers can
    // warn when a new timeframe isn't handled.
    return cg::TrafficResolution::minute;
}

cg::TrafficCounter sumBuckets(const std::map<std::int64_t, cg::TrafficCounter>& buckets) {
    cg::TrafficCounter total;
    for (const auto& [start, counter] : buckets) total += counter;
    return total;
}

// These names must match the ones getBandwidthUsage accepts, as a caller may send a returned
// timeframe back.
std::string_view timeframeName(cg::TrafficTimeframe timeframe) {
    switch (timeframe) {
        case cg::TrafficTimeframe::fiveMinutes: return "five_minutes";
        case cg::TrafficTimeframe::hour: return "hour";
        case cg::TrafficTimeframe::day: return "day";
        case cg::TrafficTimeframe::week: return "week";
        case cg::TrafficTimeframe::month: return "month";
    }
    return "hour";
}

}  // namespace

// The single place where a process becomes a key. Name lookups and app scopes both depend on it,
// and a key built in another way would find neither.
std::string trafficProcessKey(const cg::Process& process) {
    return cg::TrafficSubject::processKeyFor(process.bundleID(), process.executablePath());
}

// Except for five minutes, this covers the calendar period that contains the present moment, not a
// span counted back from now. Use rangeTotals for the latter.
cg::TrafficCounter periodTotals(const cg::TrafficScope& scope, cg::TrafficTimeframe timeframe) {
    const auto t = currentSecond();
    if (timeframe == cg::TrafficTimeframe::fiveMinutes) {
        cg::TrafficCounter total;
        // 300 seconds are the five minutes, counted back from the current second.
        for (const auto& counter : services::TrafficMonitor::shared().store().counters(scope, t, 300)) total += counter;
        return total;
    }
    const auto period = cg::TrafficChartPeriod::containing(nowSeconds(), timeframe, cg::Calendar::current());
    return sumBuckets(cg::TrafficHistoryStore::shared().fetchBuckets(scope, resolutionOf(timeframe),
                                                                      static_cast<std::int64_t>(std::floor(period.start)),
                                                                      static_cast<std::int64_t>(std::floor(period.end))));
}

// Counts back from now, unlike periodTotals: last24Hours at noon reaches back to noon yesterday,
// wherever midnight falls.
cg::TrafficCounter rangeTotals(const cg::TrafficScope& scope, cg::RecentFlowsTimeInterval range) {
    const auto t = currentSecond();
    // The starting values equal the last24Hours case, so a value outside the enum is treated as 24
    // hours.
    std::int64_t seconds = 86400;
    cg::TrafficResolution resolution = cg::TrafficResolution::quarterHour;
    switch (range) {
        case cg::RecentFlowsTimeInterval::last15Minutes: seconds = 900; resolution = cg::TrafficResolution::minute; break;
        case cg::RecentFlowsTimeInterval::lastHour: seconds = 3600; resolution = cg::TrafficResolution::minute; break;
        case cg::RecentFlowsTimeInterval::last24Hours: seconds = 86400; resolution = cg::TrafficResolution::quarterHour; break;
        case cg::RecentFlowsTimeInterval::last7Days: seconds = 604800; resolution = cg::TrafficResolution::hour; break;
        case cg::RecentFlowsTimeInterval::last30Days: seconds = 2592000; resolution = cg::TrafficResolution::day; break;
    }
    // For the last hour at t = 10000 the bounds are 6400 and 10001. The extra second keeps a
    // bucket that starts in the current second inside them.
    return sumBuckets(cg::TrafficHistoryStore::shared().fetchBuckets(scope, resolution, t - seconds, t + 1));
}

// Upload comes first here and in bandwidthText. Both parameters have the same type, so the
// compiler won't notice a swapped call: pass bytesOut, then bytesIn.
JSON byteCounterJSON(std::uint64_t uploaded, std::uint64_t downloaded) {
    // Compares before adding, because an unsigned sum wraps around. With 10 uploaded and
    // UINT64_MAX - 5 downloaded, a plain sum would be 4; this gives UINT64_MAX.
    const std::uint64_t total = downloaded > UINT64_MAX - uploaded ? UINT64_MAX : downloaded + uploaded;
    return JSON::object({{"downloaded", cappedInt(downloaded)}, {"uploaded", cappedInt(uploaded)}, {"total", cappedInt(total)}});
}

std::string bandwidthText(std::uint64_t uploaded, std::uint64_t downloaded) {
    return "↓ " + byteText(downloaded) + "  ↑ " + byteText(uploaded);
}

// When several processes share a key, the last one in the list gives the name. The pointers are
// followed unchecked, so the list must hold no null entries.
std::map<std::string, std::string> trafficNames(const ProcessList& processes) {
    std::map<std::string, std::string> names;
    for (const auto& process : processes) names[trafficProcessKey(*process)] = process->name();
    return names;
}

// Tries the recorded names first, then the fixed name for system traffic, then the file name of a
// path: "/usr/bin/curl" without a recorded process becomes "curl".
std::string displayName(const std::string& key, const std::map<std::string, std::string>& names) {
    if (auto found = names.find(key); found != names.end()) return found->second;
    if (key == cg::Process::systemNetworkProcessBlockIdentifier) return std::string(cg::Process::systemNetworkProcessName);
    if (!key.empty() && key[0] == '/') return std::filesystem::path(key).filename().string();
    // Linux has no lookup of an installed app by bundle identifier: the key stands for itself.
    return key;
}

// Works out the timeframe and the scope, then fetches the total and the busiest entries
// separately. The limit shortens only the list of entries; the total still covers the whole scope.
AutomationCommandRouter::ToolOutput AutomationCommandRouter::getBandwidthUsage(const AutomationArguments& arguments) {
    const auto name = arguments.string("timeframe");
    // The hour applies when no timeframe is passed, and also when the name matches none below. An
    // empty optional compares unequal to any text, so it needs no check of its own.
    cg::TrafficTimeframe timeframe = cg::TrafficTimeframe::hour;
    if (name == "five_minutes") timeframe = cg::TrafficTimeframe::fiveMinutes;
    else if (name == "day") timeframe = cg::TrafficTimeframe::day;
    else if (name == "week") timeframe = cg::TrafficTimeframe::week;
    else if (name == "month") timeframe = cg::TrafficTimeframe::month;
    const auto limit = arguments.integer("limit", 10);
    const auto app = arguments.string("app");

    ProcessList processes;
    // Without an app filter the processes only supply names, so the figures can still be given
    // when they can't be read. With a filter they decide what is counted, and the error has to
    // reach the caller.
    try {
        processes = recordedProcesses();
    } catch (const AutomationError&) {
        if (app) throw;
    }
    const auto names = trafficNames(processes);
    cg::TrafficScope scope = cg::TrafficScope::total();
    std::optional<std::string> label;
    if (app) {
        // The namespace is needed because the local variable processes hides the function of that
        // name.
        const auto matches = automation::processes(*app, processes);
        if (matches.empty()) {
            throw AutomationError::notFound("No app named \"" + *app +
                                            "\" used the network while Brenvik was watching. Use list_apps to see the apps with activity.");
        }
        // The sets drop duplicates and sort. Three matching processes with one key make a single
        // app scope, and a name they share appears once in the label.
        std::set<std::string> keys, labels;
        for (const auto& process : matches) {
            keys.insert(trafficProcessKey(*process));
            labels.insert(process->name());
        }
        scope = keys.size() == 1 ? cg::TrafficScope::app(*keys.begin())
                                 : cg::TrafficScope::apps(std::vector<std::string>(keys.begin(), keys.end()));
        label = joined(std::vector<std::string>(labels.begin(), labels.end()), ", ");
    }
    const double now = nowSeconds();
    const auto calendar = cg::Calendar::current();
    const auto period = timeframe == cg::TrafficTimeframe::fiveMinutes ? cg::TrafficChartPeriod::live(currentSecond())
                                                                        : cg::TrafficChartPeriod::containing(now, timeframe, calendar);
    const auto total = periodTotals(scope, timeframe);
    std::vector<cg::TrafficBreakdownItem> items;
    std::string title;
    if (timeframe == cg::TrafficTimeframe::fiveMinutes) {
        items = services::TrafficMonitor::shared().store().breakdown(scope, currentSecond(), 300, limit);
        title = "Last 5 minutes";
    } else {
        items = cg::TrafficHistoryStore::shared().fetchBreakdown(scope, resolutionOf(timeframe),
                                                                 static_cast<std::int64_t>(std::floor(period.start)),
                                                                 static_cast<std::int64_t>(std::floor(period.end)), limit);
        title = cg::TrafficPeriodFormatter(calendar, "en_US").title(period, now);
    }
    // The rows point into items, so that vector must not be changed or moved until the text lines
    // are built.
    std::vector<std::pair<std::string, const cg::TrafficBreakdownItem*>> rows;
    JSON::Array top;
    std::size_t width = 1;
    for (const auto& item : items) {
        // A breakdown entry is either a destination or an app. Only an app has a process key to
        // look up, and only an app gets process_key in the JSON.
        const std::string rowName = item.subject.isDestination() ? item.subject.destination : displayName(item.subject.processKey, names);
        Object object{{"name", rowName},
                      {"downloaded", cappedInt(item.counter.bytesIn)},
                      {"uploaded", cappedInt(item.counter.bytesOut)},
                      {"type", item.subject.kind == cg::TrafficSubject::Kind::ip       ? "ip"
                               : item.subject.kind == cg::TrafficSubject::Kind::domain ? "domain"
                                                                                        : "app"}};
        if (!item.subject.isDestination()) object["process_key"] = item.subject.processKey;
        top.push_back(JSON(object));
        rows.emplace_back(rowName, &item);
        // Measured in characters, not bytes, so that names with accents or other multi-byte
        // letters still line up.
        width = std::max(width, ::automation::text::characterCount(rowName));
    }
    // Names of 5, 12 and 40 characters give a column of 32, not 40, so one long name can't push
    // the figures far to the right for all rows.
    width = std::min<std::size_t>(width, 32);
    std::vector<std::string> lines{(label ? *label + " · " : std::string()) + title + ": " + bandwidthText(total.bytesOut, total.bytesIn)};
    if (!rows.empty()) {
        // The first entry decides the heading for the whole list. There is one to read, since each
        // item added a row.
        lines.push_back(items.front().subject.isDestination() ? "Busiest destinations:" : "Busiest apps:");
        for (const auto& [rowName, item] : rows) {
            lines.push_back("  " + padded(rowName, width) + "  " + bandwidthText(item->counter.bytesOut, item->counter.bytesIn));
        }
    } else if (total.bytesIn == 0 && total.bytesOut == 0) {
        // Needs zero totals as well as no rows, so a period that has traffic but no breakdown
        // isn't called empty.
        lines.push_back("No traffic recorded in this period.");
    }
    Object result{
        {"timeframe", timeframeName(timeframe)},
        {"period", JSON::object({{"title", title}, {"start", timestampValue(period.start)}, {"end", timestampValue(period.end)}})},
        {"app", JSON::optional(label)},
        {"total", byteCounterJSON(total.bytesOut, total.bytesIn)},
        {"top", JSON::array(std::move(top))},
    };
    return {JSON::compactObject(result), textLines(lines)};
}

// Uses two windows: the overall rate is an average over 3 seconds, the app rates over 10. The app
// figures therefore need not add up to the rate on the first line.
AutomationCommandRouter::ToolOutput AutomationCommandRouter::getLiveTraffic(const AutomationArguments& arguments) {
    const auto limit = arguments.integer("limit", 10);
    auto& monitor = services::TrafficMonitor::shared();
    // The pair holds upload first and download second, the reverse of the order in which the text
    // and the JSON show them.
    const auto [out, in] = monitor.averageRate(cg::TrafficScope::total(), 3);
    const auto items = monitor.store().breakdown(cg::TrafficScope::total(), currentSecond(), 10, limit);
    ProcessList processes;
    // Processes are needed only for names here. If they can't be read, displayName falls back on
    // the key and the rates are still reported.
    try {
        processes = recordedProcesses();
    } catch (const AutomationError&) {
    }
    const auto names = trafficNames(processes);
    std::int64_t interfaceDown = 0, interfaceUp = 0;
    if (const auto& usage = viewmodels::NetworkMonitorViewModel::shared().networkUsage()) {
        // Negative readings are raised to 0 before the cast to unsigned below, where -1 would turn
        // into an enormous rate. Without any usage data both figures stay 0.
        interfaceDown = std::max<std::int64_t>(0, usage->bandwidth.download);
        interfaceUp = std::max<std::int64_t>(0, usage->bandwidth.upload);
    }
    const auto rate = [](std::uint64_t value) { return rateText(static_cast<double>(value)); };
    std::vector<std::string> lines{"Now: ↓ " + rate(in) + "  ↑ " + rate(out) + " (filtered apps)",
                                   "Network interfaces: ↓ " + rate(static_cast<std::uint64_t>(interfaceDown)) + "  ↑ " +
                                       rate(static_cast<std::uint64_t>(interfaceUp))};
    JSON::Array apps;
    if (!items.empty()) lines.push_back("Active apps (last 10 s):");
    for (const auto& item : items) {
        const std::string name = displayName(item.subject.processKey, names);
        // Bytes over the 10-second window become bytes per second by whole division: 25 bytes give
        // 2, and fewer than 10 give 0, so an app can be listed as active with a rate of 0.
        const auto down = item.counter.bytesIn / 10;
        const auto up = item.counter.bytesOut / 10;
        lines.push_back("  " + name + ": ↓ " + rate(down) + "  ↑ " + rate(up));
        apps.push_back(JSON::object({{"name", name}, {"download_per_second", cappedInt(down)}, {"upload_per_second", cappedInt(up)}}));
    }
    if (items.empty()) lines.push_back("No app is using the network right now.");
    Object result{
        {"download_per_second", cappedInt(in)},
        {"upload_per_second", cappedInt(out)},
        {"interfaces", JSON::object({{"download_per_second", interfaceDown}, {"upload_per_second", interfaceUp}})},
        {"apps", JSON::array(std::move(apps))},
    };
    return {JSON(std::move(result)), textLines(lines)};
}

}  // namespace brenvik::automation
