#pragma once
// The program that opened connections, with the flows that belong to it. A reference object
// like Flow: shared by everyone who holds it, identified by a random id.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "flow/database_row.h"
#include "flow/flow.h"
#include "flow/uuid.h"
#include "foundation/system_utility.h"

namespace cg {

class Process {
public:
    using FlowList = std::vector<std::shared_ptr<Flow>>;

    // The pseudo executable path that rules and keys use for the system network process.
    static constexpr std::string_view systemNetworkProcessBlockIdentifier = "corvaneguard://system-network-process";
    static constexpr std::string_view systemNetworkProcessName = "System Network Process";

    // bundleID and appPath are derived from the executable path.
    Process(std::int64_t databaseID, std::string name, std::string executablePath, std::int64_t uid,
            std::int64_t bytesSent, std::int64_t bytesReceived, double createdAt);
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Decodes a row of the `process` table; bundleID is taken as stored, only appPath is derived.
    // Nothing when a column holds a value of another type. A NULL createdAt reads as `now`.
    static std::shared_ptr<Process> initFromRow(const DatabaseRow& row, double now);
    static std::shared_ptr<Process> initFromRow(const DatabaseRow& row);
    // The system network process: no executable path, created now.
    static std::shared_ptr<Process> unknown(double now);
    static std::shared_ptr<Process> unknown();

    // The macOS bundle of an imported path (a ".app" component ending it or holding Contents), or nothing.
    static std::optional<std::string> getAppBundlePath(std::string_view executablePath);
    // The bundle identifier of the program: that of the app bundle (desktop entry) that
    // SystemUtility finds for the executable, or nothing.
    static std::optional<std::string> getBundleID(std::string_view executablePath);
    // The name SystemUtility gives the process (pid 0 for none), " Helper" at the end dropped;
    // "Unknown" when it gives none.
    static std::string displayName(std::int64_t pid, std::string_view path);

    const UUID& id() const { return id_; }
    std::int64_t databaseID() const { return databaseID_; }
    const std::string& name() const { return name_; }
    const std::optional<std::string>& bundleID() const { return bundleID_; }
    const std::optional<std::string>& appPath() const { return appPath_; }
    const std::string& executablePath() const { return executablePath_; }
    std::int64_t uid() const { return uid_; }
    std::int64_t bytesSent() const { return bytesSent_; }
    std::int64_t bytesReceived() const { return bytesReceived_; }
    double createdAt() const { return createdAt_; }
    // Flows with a host name, and address-only flows (absent only when a trim never ran on a
    // list that was absent; every constructor sets an empty list).
    const FlowList& flows() const { return flows_; }
    const std::optional<FlowList>& ips() const { return ips_; }
    bool isBlocked() const { return isBlocked_.load(std::memory_order_relaxed); }
    void setIsBlocked(bool blocked) { isBlocked_.store(blocked, std::memory_order_relaxed); }

    // The executable key of rules, approval snapshots and traffic keys: the executable path as
    // it stands, or the pseudo path when it is empty or white space.
    std::string_view blockRuleExecutablePath() const;
    bool isApp() const { return bundleID_.has_value(); }
    bool isBinaryOrProcess() const { return !bundleID_.has_value(); }
    bool isUnresolved() const;
    bool canRevealInFinder() const;
    // The "network" symbol for the system network process, else the icon of the app path or
    // the executable.
    IconReference appIconImage() const;
    // Whether the executable belongs to the operating system (under /usr, /bin or /sbin and
    // launched by no desktop entry); computed once, then remembered.
    bool isSystemProcess() const;
    void setIsSystemProcess(bool value) { systemProcess_.store(value ? 1 : 0, std::memory_order_relaxed); }
    std::size_t totalFlowCount() const { return flows_.size() + (ips_ ? ips_->size() : 0); }

    // Replaces both lists from freshly read flows, then trims to the flow limit.
    void updateFlows(const FlowList& flows);
    // The same process (id, row fields, remembered classification) with other flows, set as
    // updateFlows sets them: for readers that must not change a process others still hold.
    std::shared_ptr<Process> withFlows(const FlowList& flows) const;
    // Merges newly read flows in front, replacing flows with the same database id.
    void insertNewFlows(const FlowList& flows);
    void removeFlows(const std::set<std::int64_t>& databaseIDs);
    // Keeps flows created at or after the cutoff, newest first, at most maxFlowsPerProcess.
    void pruneFlows(double cutoffTimestamp, std::int64_t maxFlowsPerProcess);

    // Equal when id and isBlocked are equal.
    bool operator==(const Process& other) const { return id_ == other.id_ && isBlocked() == other.isBlocked(); }

private:
    struct RowTag {};
    Process(RowTag, std::int64_t databaseID, std::string name, std::optional<std::string> bundleID,
            std::string executablePath, std::int64_t uid, std::int64_t bytesSent, std::int64_t bytesReceived,
            double createdAt);
    bool computeIsSystemProcess() const;
    void enforceMaxFlows(std::int64_t limit);
    static std::int64_t configuredFlowLimit();

    UUID id_;
    std::int64_t databaseID_;
    std::string name_;
    std::optional<std::string> bundleID_;
    std::optional<std::string> appPath_;
    std::string executablePath_;
    std::int64_t uid_;
    std::int64_t bytesSent_;
    std::int64_t bytesReceived_;
    double createdAt_;
    FlowList flows_;
    std::optional<FlowList> ips_ = FlowList{};
    // -1 not yet computed, else 0 or 1.
    mutable std::atomic<int> systemProcess_{-1};
    // Per list (named, address-only): how many leading flows were put in since the last prune;
    // the rest is newest first. A prune then orders only those few and merges them in.
    static constexpr std::size_t kUnordered = SIZE_MAX;
    std::size_t newInFront_[2] = {0, 0};
    // At least the largest database id either list holds: new rows above it replace nothing.
    std::int64_t highestFlowID_ = INT64_MIN;
    std::atomic<bool> isBlocked_{false};
};

// Trimmed of white space and line breaks (Unicode) at both ends.
std::string_view trimmedWhitespaceAndNewlines(std::string_view text);

}  // namespace cg

template <>
struct std::hash<cg::Process> {
    std::size_t operator()(const cg::Process& process) const noexcept {
        const std::size_t h = std::hash<cg::UUID>{}(process.id());
        return h ^ (std::hash<bool>{}(process.isBlocked()) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2));
    }
};
