#pragma once
// The connection-handling mode the user chooses, the verdict for one connection, what a caller
// knows beyond the flow, and the outcome a connection list singles out for the current mode.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace cg {

enum class ConnectionHandlingMode { allowAll, blockAll, askUnknown };

inline constexpr std::array<ConnectionHandlingMode, 3> allConnectionHandlingModes{
    ConnectionHandlingMode::allowAll, ConnectionHandlingMode::blockAll, ConnectionHandlingMode::askUnknown};

std::string_view rawValue(ConnectionHandlingMode mode);
// Exactly "allowAll", "blockAll" and "askUnknown"; nothing for any other text.
std::optional<ConnectionHandlingMode> connectionHandlingModeFromRawValue(std::string_view text);
// Whether the Apple-program and DNS exemptions take part in the verdict.
bool supportsConnectionExceptions(ConnectionHandlingMode mode);

// Encodes as its raw value (a JSON string); decoding anything else throws nlohmann::json::exception.
void to_json(nlohmann::json& json, ConnectionHandlingMode mode);
void from_json(const nlohmann::json& json, ConnectionHandlingMode& mode);

enum class ConnectionPolicyDecision { allowed, blockedByBlockList, blockedBySubscribedBlocklist, blockedByBlockAll, askUser };

constexpr bool isBlocked(ConnectionPolicyDecision decision) {
    return decision == ConnectionPolicyDecision::blockedByBlockList ||
           decision == ConnectionPolicyDecision::blockedBySubscribedBlocklist ||
           decision == ConnectionPolicyDecision::blockedByBlockAll;
}
constexpr bool isWaitingForUserDecision(ConnectionPolicyDecision decision) {
    return decision == ConnectionPolicyDecision::askUser;
}

struct ConnectionPolicyContext {
    // The remote port of the flow's endpoint, when the caller knows it.
    std::optional<std::int64_t> remotePort;

    ConnectionPolicyContext() = default;
    explicit ConnectionPolicyContext(std::optional<std::int64_t> remotePort) : remotePort(remotePort) {}
    bool operator==(const ConnectionPolicyContext&) const = default;
};

class ConnectionOutcomeFilterTarget {
public:
    enum Value { allowed, blocked };

    constexpr ConnectionOutcomeFilterTarget(Value value) : value_(value) {}
    // allowed for blockAll, blocked for allowAll and askUnknown.
    explicit constexpr ConnectionOutcomeFilterTarget(ConnectionHandlingMode mode)
        : value_(mode == ConnectionHandlingMode::blockAll ? allowed : blocked) {}

    constexpr bool matches(bool isBlocked) const { return value_ == blocked ? isBlocked : !isBlocked; }
    constexpr Value value() const { return value_; }
    constexpr bool operator==(const ConnectionOutcomeFilterTarget&) const = default;

private:
    Value value_;
};

}  // namespace cg
