#include "flow/process.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "foundation/app_config.h"
#include "foundation/app_icon_service.h"
#include "hostname/detail/text.h"
#include "platform/dispatch.h"

namespace cg {

namespace {

bool hasPrefix(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool hasSuffix(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Newest first; flows created at the same moment keep their order. Lists are mostly in order
// already (new flows put in front of an ordered list): only the front before the longest ordered
// tail is sorted, then merged with it, which gives what a stable sort of the whole gives.
void sortNewestFirst(Process::FlowList& flows) {
    auto newer = [](const auto& a, const auto& b) { return a->createdAt() > b->createdAt(); };
    std::size_t start = flows.empty() ? 0 : flows.size() - 1;
    while (start > 0 && !newer(flows[start], flows[start - 1])) --start;
    if (start == 0) return;
    std::stable_sort(flows.begin(), flows.begin() + static_cast<std::ptrdiff_t>(start), newer);
    std::inplace_merge(flows.begin(), flows.begin() + static_cast<std::ptrdiff_t>(start), flows.end(), newer);
}

// In a list ordered newest first the expired flows are its tail.
template <typename Expired>
void dropExpiredTail(Process::FlowList& flows, Expired expired) {
    while (!flows.empty() && expired(flows.back())) flows.pop_back();
}

}  // namespace

std::string_view trimmedWhitespaceAndNewlines(std::string_view text) {
    return hostname_detail::trimWhitespaceAndNewlines(text);
}

Process::Process(std::int64_t databaseID, std::string name, std::string executablePath, std::int64_t uid,
                 std::int64_t bytesSent, std::int64_t bytesReceived, double createdAt)
    : id_(UUID::random()),
      databaseID_(databaseID),
      name_(std::move(name)),
      bundleID_(getBundleID(executablePath)),
      appPath_(getAppBundlePath(executablePath)),
      executablePath_(std::move(executablePath)),
      uid_(uid),
      bytesSent_(bytesSent),
      bytesReceived_(bytesReceived),
      createdAt_(createdAt) {}

Process::Process(RowTag, std::int64_t databaseID, std::string name, std::optional<std::string> bundleID,
                 std::string executablePath, std::int64_t uid, std::int64_t bytesSent, std::int64_t bytesReceived,
                 double createdAt)
    : id_(UUID::random()),
      databaseID_(databaseID),
      name_(std::move(name)),
      bundleID_(std::move(bundleID)),
      appPath_(getAppBundlePath(executablePath)),
      executablePath_(std::move(executablePath)),
      uid_(uid),
      bytesSent_(bytesSent),
      bytesReceived_(bytesReceived),
      createdAt_(createdAt) {}

std::shared_ptr<Process> Process::initFromRow(const DatabaseRow& row) {
    return initFromRow(row, platform::WallClock::system()->secondsSince1970());
}

std::shared_ptr<Process> Process::initFromRow(const DatabaseRow& row, double now) {
    bool mistyped = false;
    const auto databaseID = row.integer("id", &mistyped);
    auto executablePath = row.text("executablePath", &mistyped).value_or("");
    auto storedName = row.text("name", &mistyped);
    auto bundleID = row.text("bundleID", &mistyped);
    const auto uid = row.integer("uid", &mistyped);
    const auto bytesSent = row.real("bytesSent", &mistyped);
    const auto bytesReceived = row.real("bytesReceived", &mistyped);
    const auto createdAt = row.real("createdAt", &mistyped);
    if (mistyped) return nullptr;

    std::string name = trimmedWhitespaceAndNewlines(executablePath).empty()
                           ? std::string(systemNetworkProcessName)
                           : storedName.value_or("<Unknown>");
    return std::shared_ptr<Process>(new Process(RowTag{}, databaseID.value_or(0), std::move(name), std::move(bundleID),
                                                std::move(executablePath), uid.value_or(0),
                                                bytesSent ? byteCountFromStoredValue(*bytesSent) : 0,
                                                bytesReceived ? byteCountFromStoredValue(*bytesReceived) : 0,
                                                createdAt.value_or(now)));
}

std::shared_ptr<Process> Process::unknown() { return unknown(platform::WallClock::system()->secondsSince1970()); }

std::shared_ptr<Process> Process::unknown(double now) {
    return std::shared_ptr<Process>(
        new Process(RowTag{}, 0, std::string(systemNetworkProcessName), std::nullopt, "", 0, 0, 0, now));
}

// Linux programs have no app folders: a program's app is its desktop entry (bundleID). Only the
// paths of imported macOS rules name a bundle: up to the first component that ends in ".app" and
// is the last one or holds Contents.
std::optional<std::string> Process::getAppBundlePath(std::string_view executablePath) {
    if (trimmedWhitespaceAndNewlines(executablePath).empty()) return std::nullopt;
    std::size_t start = 0;
    while (start <= executablePath.size()) {
        std::size_t slash = executablePath.find('/', start);
        if (slash == std::string_view::npos) slash = executablePath.size();
        if (hasSuffix(executablePath.substr(start, slash - start), ".app")) {
            // A Linux folder that merely ends so (a tool's own "x.app" folder) is no app.
            std::string_view rest = executablePath.substr(slash);
            while (rest.starts_with('/')) rest.remove_prefix(1);
            if (rest.empty() || rest == "Contents" || rest.starts_with("Contents/")) {
                return std::string(executablePath.substr(0, slash));
            }
        }
        start = slash + 1;
    }
    return std::nullopt;
}

std::optional<std::string> Process::getBundleID(std::string_view executablePath) {
    if (trimmedWhitespaceAndNewlines(executablePath).empty()) return std::nullopt;
    const auto bundle = SystemUtility::shared().findAppBundle(std::string(executablePath));
    if (!bundle || bundle->identifier.empty()) return std::nullopt;
    return bundle->identifier;
}

std::string Process::displayName(std::int64_t pid, std::string_view path) {
    std::string name = SystemUtility::shared().getProcessName(static_cast<pid_t>(pid), std::string(path));
    if (name.empty()) return "Unknown";
    static constexpr std::string_view helper = " Helper";
    if (hasSuffix(name, helper)) name.resize(name.size() - helper.size());
    return name;
}

std::string_view Process::blockRuleExecutablePath() const {
    if (trimmedWhitespaceAndNewlines(executablePath_).empty()) return systemNetworkProcessBlockIdentifier;
    return executablePath_;
}

bool Process::isUnresolved() const { return trimmedWhitespaceAndNewlines(executablePath_).empty(); }

bool Process::canRevealInFinder() const {
    if (isUnresolved()) return false;
    const std::string& path = appPath_ ? *appPath_ : executablePath_;
    if (path.empty()) return false;
    std::error_code error;
    return std::filesystem::exists(path, error);
}

IconReference Process::appIconImage() const {
    if (isUnresolved()) return IconReference{IconReference::Kind::symbol, "network"};
    return AppIconService::shared().getAppIcon(appPath_ ? *appPath_ : executablePath_);
}

bool Process::isSystemProcess() const {
    int state = systemProcess_.load(std::memory_order_relaxed);
    if (state < 0) {
        // Two threads may both compute; the value is the same either way.
        state = computeIsSystemProcess() ? 1 : 0;
        int expected = -1;
        systemProcess_.compare_exchange_strong(expected, state, std::memory_order_relaxed);
        state = systemProcess_.load(std::memory_order_relaxed);
    }
    return state == 1;
}

bool Process::computeIsSystemProcess() const {
    const std::string_view path = executablePath_;
    static constexpr std::string_view systemFolders[] = {"/usr/", "/bin/", "/sbin/"};
    if (std::none_of(std::begin(systemFolders), std::end(systemFolders), [path](auto folder) { return hasPrefix(path, folder); })) {
        return false;
    }
    // Nearly every program lives under /usr: one that a desktop entry launches (a browser, a mail
    // client, the software centre) is an app people use, not part of the operating system. The
    // entry's id may be stored with the row, or the entry may be one only this user's index sees.
    if (bundleID_ && !bundleID_->empty()) return false;
    return !SystemUtility::shared().findAppBundle(executablePath_).has_value();
}

std::int64_t Process::configuredFlowLimit() { return std::max<std::int64_t>(1, AppConfig::shared().maxInMemoryFlowsPerProcess()); }

void Process::enforceMaxFlows(std::int64_t limit) {
    const std::size_t n = static_cast<std::size_t>(std::max<std::int64_t>(1, limit));
    if (totalFlowCount() <= n) return;
    FlowList all = flows_;
    if (ips_) all.insert(all.end(), ips_->begin(), ips_->end());
    sortNewestFirst(all);
    all.resize(n);
    FlowList named;
    FlowList addressOnly;
    for (auto& flow : all) (flow->hostname() ? named : addressOnly).push_back(std::move(flow));
    flows_ = std::move(named);
    ips_ = std::move(addressOnly);
}

void Process::updateFlows(const FlowList& flows) {
    FlowList named;
    FlowList addressOnly;
    highestFlowID_ = INT64_MIN;
    for (const auto& flow : flows) {
        (flow->hostname() ? named : addressOnly).push_back(flow);
        highestFlowID_ = std::max(highestFlowID_, flow->databaseID());
    }
    flows_ = std::move(named);
    ips_ = std::move(addressOnly);
    newInFront_[0] = newInFront_[1] = kUnordered;
    enforceMaxFlows(configuredFlowLimit());
}

std::shared_ptr<Process> Process::withFlows(const FlowList& flows) const {
    std::shared_ptr<Process> copy(
        new Process(RowTag{}, databaseID_, name_, bundleID_, executablePath_, uid_, bytesSent_, bytesReceived_, createdAt_));
    copy->id_ = id_;
    copy->systemProcess_.store(systemProcess_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    copy->setIsBlocked(isBlocked());
    copy->updateFlows(flows);
    return copy;
}

void Process::insertNewFlows(const FlowList& flows) {
    FlowList sorted = flows;
    sortNewestFirst(sorted);
    // Each flow, newest first, replaces its database id in the list and goes in front: the
    // front ends up oldest first, one flow per id (the oldest of equal ids), then the flows
    // already there. Done in one pass over the list, which may be long.
    std::int64_t highestListed = highestFlowID_;
    auto putInFront = [&sorted, &highestListed](FlowList& list, std::size_t& newInFront, bool named) {
        std::unordered_set<std::int64_t> ids;
        FlowList front;
        std::int64_t lowest = INT64_MAX;
        std::int64_t highest = INT64_MIN;
        for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
            if ((*it)->hostname().has_value() != named) continue;
            const std::int64_t id = (*it)->databaseID();
            if (ids.insert(id).second) front.push_back(*it);
            lowest = std::min(lowest, id);
            highest = std::max(highest, id);
        }
        if (front.empty()) return;
        // Rows written since the last read have ids above all listed ones and replace nothing;
        // otherwise the range test spares most lookups.
        if (lowest <= highestListed) {
            std::erase_if(list, [&](const auto& existing) {
                const std::int64_t id = existing->databaseID();
                return id >= lowest && id <= highest && ids.count(id) != 0;
            });
        }
        highestListed = std::max(highestListed, highest);
        list.insert(list.begin(), front.begin(), front.end());
        // Removals keep the order of the rest; what was new in front stays counted as new.
        if (newInFront != kUnordered) newInFront = std::min(newInFront, list.size() - front.size()) + front.size();
    };
    putInFront(flows_, newInFront_[0], true);
    if (ips_) putInFront(*ips_, newInFront_[1], false);
    highestFlowID_ = highestListed;
    enforceMaxFlows(configuredFlowLimit());
}

void Process::removeFlows(const std::set<std::int64_t>& databaseIDs) {
    auto listed = [&](const auto& flow) { return databaseIDs.count(flow->databaseID()) != 0; };
    std::erase_if(flows_, listed);
    if (ips_) std::erase_if(*ips_, listed);
}

void Process::pruneFlows(double cutoffTimestamp, std::int64_t maxFlowsPerProcess) {
    auto expired = [&](const auto& flow) { return !(flow->createdAt() >= cutoffTimestamp); };
    auto newer = [](const auto& a, const auto& b) { return a->createdAt() > b->createdAt(); };
    // The flows new in front lose their expired ones and are ordered stably, then merged
    // (stably) into the rest, which is newest first: together a stable sort of the whole list.
    // The rest's expired flows are older than every flow kept in front, so they end up last.
    auto prune = [&](FlowList& list, std::size_t& newInFront) {
        const auto frontEnd = list.begin() + static_cast<std::ptrdiff_t>(std::min(newInFront, list.size()));
        const auto kept = list.erase(std::remove_if(list.begin(), frontEnd, expired), frontEnd);
        std::stable_sort(list.begin(), kept, newer);
        if (kept != list.begin() && kept != list.end() && newer(*kept, *(kept - 1))) std::inplace_merge(list.begin(), kept, list.end(), newer);
        dropExpiredTail(list, expired);
        newInFront = 0;
    };
    prune(flows_, newInFront_[0]);
    if (ips_) prune(*ips_, newInFront_[1]);
    enforceMaxFlows(std::max<std::int64_t>(1, maxFlowsPerProcess));
}

}  // namespace cg
