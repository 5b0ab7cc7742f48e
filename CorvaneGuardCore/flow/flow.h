#pragma once
// One network connection as the system records it. A reference object: everyone who holds a
// flow shares it, and its identity is a random id given at construction.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "flow/database_row.h"
#include "flow/uuid.h"

namespace cg {

class Flow {
public:
    enum class HostnameSource { endpoint, sni, dns, legacy };
    enum class SocketProtocol { tcp, udp, unknown };
    enum class Direction : std::int64_t { outbound = 1, inbound = 2 };

    Flow(std::int64_t databaseID, std::int64_t parentProcessID, double createdAt, std::optional<std::string> hostname,
         std::optional<HostnameSource> hostnameSource, std::string ip, SocketProtocol socketProtocol, Direction direction,
         std::int64_t bytesSent, std::int64_t bytesReceived, std::optional<std::string> regionCode);
    Flow(const Flow&) = delete;
    Flow& operator=(const Flow&) = delete;

    // Decodes a row of the `flow` table. Nothing when socketProtocol or direction is NULL or
    // missing, or a column holds a value of another type; such a row is skipped by the reader.
    // A NULL createdAt reads as `now` (seconds since 1970).
    static std::shared_ptr<Flow> initFromRow(const DatabaseRow& row, double now);
    static std::shared_ptr<Flow> initFromRow(const DatabaseRow& row);

    // The columns of a `flow` row already read as their types (absent: NULL or missing), for
    // readers that decode a statement without building a DatabaseRow. The two texts may point
    // into the statement's current row.
    struct RowFields {
        bool mistyped = false;
        std::optional<std::int64_t> databaseID;
        std::optional<std::int64_t> parentProcessID;
        std::optional<double> createdAt;
        std::optional<std::string> hostname;
        std::optional<std::string_view> hostnameSource;
        std::optional<std::string> ip;
        std::optional<std::string_view> socketProtocol;
        std::optional<std::int64_t> direction;
        std::optional<double> bytesSent;
        std::optional<double> bytesReceived;
        std::optional<std::string> regionCode;
    };
    // What initFromRow gives for a row with these values.
    static std::shared_ptr<Flow> initFromFields(RowFields fields, double now);

    const UUID& id() const { return id_; }
    const std::optional<std::string>& hostname() const { return hostname_; }
    std::optional<HostnameSource> hostnameSource() const { return hostnameSource_; }
    const std::string& ip() const { return ip_; }
    SocketProtocol socketProtocol() const { return socketProtocol_; }
    Direction direction() const { return direction_; }
    // Byte counts as last stored. 64-bit integers, so counting goes on past 16 MiB.
    std::int64_t bytesSent() const { return bytesSent_; }
    std::int64_t bytesReceived() const { return bytesReceived_; }
    std::int64_t databaseID() const { return databaseID_; }
    std::int64_t parentProcessID() const { return parentProcessID_; }
    double createdAt() const { return createdAt_; }
    const std::optional<std::string>& regionCode() const { return regionCode_; }
    void setRegionCode(std::optional<std::string> regionCode) { regionCode_ = std::move(regionCode); }
    bool isBlocked() const { return isBlocked_.load(std::memory_order_relaxed); }
    void setIsBlocked(bool blocked) { isBlocked_.store(blocked, std::memory_order_relaxed); }

    // Equal when id and isBlocked are equal.
    bool operator==(const Flow& other) const { return id_ == other.id_ && isBlocked() == other.isBlocked(); }

private:
    UUID id_;
    std::optional<std::string> hostname_;
    std::optional<HostnameSource> hostnameSource_;
    std::string ip_;
    SocketProtocol socketProtocol_;
    Direction direction_;
    std::int64_t bytesSent_;
    std::int64_t bytesReceived_;
    std::int64_t databaseID_;
    std::int64_t parentProcessID_;
    double createdAt_;
    std::optional<std::string> regionCode_;
    std::atomic<bool> isBlocked_{false};
};

std::string_view rawValue(Flow::HostnameSource source);
std::string_view rawValue(Flow::SocketProtocol protocol);
inline std::int64_t rawValue(Flow::Direction direction) { return static_cast<std::int64_t>(direction); }

// Exactly the four raw values, case-sensitive.
std::optional<Flow::HostnameSource> hostnameSourceFromRawValue(std::string_view text);
// Exactly "tcp", "udp" and "unknown".
std::optional<Flow::SocketProtocol> socketProtocolFromRawValue(std::string_view text);
// The system's protocol number: 6 tcp, 17 udp, anything else unknown.
Flow::SocketProtocol socketProtocolFromIntValue(std::int32_t protocolNumber);
// 1 and 2 only.
std::optional<Flow::Direction> directionFromRawValue(std::int64_t value);
// The system's traffic direction: 0 (any) and 1 (inbound) are inbound, 2 and above outbound.
Flow::Direction directionFromSystemDirection(std::int64_t value);

// Converts a stored byte count (a REAL column) to a counter; NaN and negatives read as 0.
std::int64_t byteCountFromStoredValue(double value);

}  // namespace cg

template <>
struct std::hash<cg::Flow> {
    std::size_t operator()(const cg::Flow& flow) const noexcept {
        const std::size_t h = std::hash<cg::UUID>{}(flow.id());
        return h ^ (std::hash<bool>{}(flow.isBlocked()) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2));
    }
};
