#pragma once
// One recently blocked destination of one app: why, when first and last, how often. Entries
// with the same identifier (app key, lower-cased host) are merged by the history.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "approval/interactive_connection_records.h"

namespace cg {

class Flow;
class Process;

enum class RecentBlockedScope { application, domain, blockAll, blocklist };

std::string_view rawValue(RecentBlockedScope scope);
std::optional<RecentBlockedScope> recentBlockedScopeFromRawValue(std::string_view raw);

struct RecentBlockedEntry {
    struct ID {
        std::string processID;
        std::string destination;

        bool operator==(const ID&) const = default;
        nlohmann::json toJSON() const;
        static std::optional<ID> fromJSON(const nlohmann::json& json);
    };

    InteractiveConnectionProcessSnapshot process;
    InteractiveConnectionDestination destination;
    RecentBlockedScope scope = RecentBlockedScope::domain;
    std::optional<std::string> blocklistName;
    double firstBlockedAt = 0;
    double lastBlockedAt = 0;
    std::int64_t occurrenceCount = 1;

    bool operator==(const RecentBlockedEntry&) const = default;

    // The memberwise constructor: orders the two times and raises the count to at least 1.
    static RecentBlockedEntry make(InteractiveConnectionProcessSnapshot process, InteractiveConnectionDestination destination,
                                   RecentBlockedScope scope, std::optional<std::string> blocklistName, double firstBlockedAt,
                                   double lastBlockedAt, std::int64_t occurrenceCount);

    // The entry of one blocked connection.
    static RecentBlockedEntry fromBlockedFlow(const Flow& flow, const Process& process, RecentBlockedScope scope,
                                              std::optional<std::string> blocklistName, std::optional<std::int64_t> remotePort,
                                              std::optional<std::int64_t> pid, double blockedAt);

    ID id() const;
    // Whether the history may store the entry: non-empty, bounded names and finite times.
    bool isValid() const;
    // This stored entry with an incoming one of the same identifier merged in.
    RecentBlockedEntry merging(const RecentBlockedEntry& incoming) const;

    nlohmann::json toJSON() const;
    // Stores values as read (no normalisation); absent on a missing key, a wrong type or an
    // unknown scope.
    static std::optional<RecentBlockedEntry> fromJSON(const nlohmann::json& json);
    static nlohmann::json arrayToJSON(const std::vector<RecentBlockedEntry>& entries);
    // All or nothing: one bad element fails the whole array.
    static std::optional<std::vector<RecentBlockedEntry>> arrayFromJSON(const nlohmann::json& json);
};

struct RecentBlockedMenuDetail {
    std::string id;
    std::string title;
    std::int64_t occurrenceCount = 0;
    double lastBlockedAt = 0;
    std::optional<std::string> blocklistName;

    bool operator==(const RecentBlockedMenuDetail&) const = default;
};

struct RecentBlockedMenuGroup {
    struct ID {
        std::string value;
        bool operator==(const ID&) const = default;
    };

    ID id;
    std::string title;
    std::string processID;
    std::optional<std::string> iconPath;
    std::vector<RecentBlockedMenuDetail> details;
    double lastBlockedAt = 0;

    bool operator==(const RecentBlockedMenuGroup&) const = default;

    // Groups by app in order of first appearance; details keep the input order.
    static std::vector<RecentBlockedMenuGroup> makeGroups(const std::vector<RecentBlockedEntry>& entries);
};

}  // namespace cg

template <>
struct std::hash<cg::RecentBlockedEntry::ID> {
    std::size_t operator()(const cg::RecentBlockedEntry::ID& id) const noexcept {
        std::size_t h = std::hash<std::string>{}(id.processID);
        return h ^ (std::hash<std::string>{}(id.destination) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};

template <>
struct std::hash<cg::RecentBlockedMenuGroup::ID> {
    std::size_t operator()(const cg::RecentBlockedMenuGroup::ID& id) const noexcept { return std::hash<std::string>{}(id.value); }
};
