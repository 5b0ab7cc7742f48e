/*
 * Turns stored rows into shared Flow objects and converts between the enums and their stored or
 * system forms. A DatabaseRow is first read into RowFields, and initFromFields then applies the
 * checks and defaults, so readers that fill RowFields themselves get the same result. The decoder
 * is lenient about unfamiliar values but returns null for mistyped columns and for an absent
 * protocol or direction.
 */
#include "flow/flow.h"

#include <cmath>

#include "platform/dispatch.h"

namespace cg {

// The id is random per construction, so two reads of the same row give flows that compare unequal;
// databaseID is what links them.
Flow::Flow(std::int64_t databaseID, std::int64_t parentProcessID, double createdAt, std::optional<std::string> hostname,
           std::optional<HostnameSource> hostnameSource, std::string ip, SocketProtocol socketProtocol, Direction direction,
           std::int64_t bytesSent, std::int64_t bytesReceived, std::optional<std::string> regionCode)
    : id_(UUID::random()),
      hostname_(std::move(hostname)),
      hostnameSource_(hostnameSource),
      ip_(std::move(ip)),
      socketProtocol_(socketProtocol),
      direction_(direction),
      bytesSent_(bytesSent),
      bytesReceived_(bytesReceived),
      databaseID_(databaseID),
      parentProcessID_(parentProcessID),
      createdAt_(createdAt),
      regionCode_(std::move(regionCode)) {}

std::shared_ptr<Flow> Flow::initFromRow(const DatabaseRow& row) {
    return initFromRow(row, platform::WallClock::system()->secondsSince1970());
}

std::shared_ptr<Flow> Flow::initFromRow(const DatabaseRow& row, double now) {
    RowFields fields;
    // One flag gathers the outcome of every read below, and initFromFields tests it once.
    bool& mistyped = fields.mistyped;
    fields.databaseID = row.integer("id", &mistyped);
    fields.parentProcessID = row.integer("parentProcessID", &mistyped);
    fields.createdAt = row.real("createdAt", &mistyped);
    fields.hostname = row.text("hostname", &mistyped);
    const auto sourceText = row.text("hostnameSource", &mistyped);
    fields.ip = row.text("ip", &mistyped);
    const auto protocolText = row.text("socketProtocol", &mistyped);
    fields.direction = row.integer("direction", &mistyped);
    // Read as real, which also accepts an INTEGER column.
    fields.bytesSent = row.real("bytesSent", &mistyped);
    fields.bytesReceived = row.real("bytesReceived", &mistyped);
    fields.regionCode = row.text("regionCode", &mistyped);
    // These views point into sourceText and protocolText, which must stay alive until
    // initFromFields returns.
    if (sourceText) fields.hostnameSource = *sourceText;
    if (protocolText) fields.socketProtocol = *protocolText;
    return initFromFields(std::move(fields), now);
}

std::shared_ptr<Flow> Flow::initFromFields(RowFields fields, double now) {
    if (fields.mistyped || !fields.socketProtocol || !fields.direction) return nullptr;

    std::optional<HostnameSource> source;
    // Unrecognized source text becomes legacy, as does a host name stored without a source; with
    // neither, the source stays empty.
    if (fields.hostnameSource) {
        source = hostnameSourceFromRawValue(*fields.hostnameSource).value_or(HostnameSource::legacy);
    } else if (fields.hostname) {
        source = HostnameSource::legacy;
    }
    // Text other than "tcp" or "udp" keeps the flow with an unknown protocol: "TCP" does too,
    // since case counts.
    SocketProtocol protocol = SocketProtocol::unknown;
    if (*fields.socketProtocol == "tcp") protocol = SocketProtocol::tcp;
    if (*fields.socketProtocol == "udp") protocol = SocketProtocol::udp;
    // Unlike directionFromRawValue, this rejects no number: 2 is inbound, while 0 or 7 reads as
    // outbound.
    const Direction direction = *fields.direction == 2 ? Direction::inbound : Direction::outbound;

    return std::make_shared<Flow>(fields.databaseID.value_or(0), fields.parentProcessID.value_or(0), fields.createdAt.value_or(now),
                                  std::move(fields.hostname), source, fields.ip ? std::move(*fields.ip) : std::string("unknown"),
                                  protocol, direction, fields.bytesSent ? byteCountFromStoredValue(*fields.bytesSent) : 0,
                                  fields.bytesReceived ? byteCountFromStoredValue(*fields.bytesReceived) : 0,
                                  std::move(fields.regionCode));
}

std::string_view rawValue(Flow::HostnameSource source) {
    switch (source) {
        case Flow::HostnameSource::endpoint: return "endpoint";
        case Flow::HostnameSource::sni: return "sni";
        case Flow::HostnameSource::dns: return "dns";
        case Flow::HostnameSource::legacy: return "legacy";
    }
    // Reached only if the value matches no enumerator, for example after a cast.
    return "legacy";
}

std::string_view rawValue(Flow::SocketProtocol protocol) {
    switch (protocol) {
        case Flow::SocketProtocol::tcp: return "tcp";
        case Flow::SocketProtocol::udp: return "udp";
        case Flow::SocketProtocol::unknown: return "unknown";
    }
    return "unknown";
}

std::optional<Flow::HostnameSource> hostnameSourceFromRawValue(std::string_view text) {
    if (text == "endpoint") return Flow::HostnameSource::endpoint;
    if (text == "sni") return Flow::HostnameSource::sni;
    if (text == "dns") return Flow::HostnameSource::dns;
    if (text == "legacy") return Flow::HostnameSource::legacy;
    return std::nullopt;
}

std::optional<Flow::SocketProtocol> socketProtocolFromRawValue(std::string_view text) {
    if (text == "tcp") return Flow::SocketProtocol::tcp;
    if (text == "udp") return Flow::SocketProtocol::udp;
    if (text == "unknown") return Flow::SocketProtocol::unknown;
    return std::nullopt;
}

Flow::SocketProtocol socketProtocolFromIntValue(std::int32_t protocolNumber) {
    if (protocolNumber == 6) return Flow::SocketProtocol::tcp;
    if (protocolNumber == 17) return Flow::SocketProtocol::udp;
    return Flow::SocketProtocol::unknown;
}

std::optional<Flow::Direction> directionFromRawValue(std::int64_t value) {
    if (value == 1) return Flow::Direction::outbound;
    if (value == 2) return Flow::Direction::inbound;
    return std::nullopt;
}

// The numbering runs opposite to the stored one: 2 is outbound here but inbound in
// directionFromRawValue, so the two must not be swapped.
Flow::Direction directionFromSystemDirection(std::int64_t value) {
    return value >= 2 ? Flow::Direction::outbound : Flow::Direction::inbound;
}

std::int64_t byteCountFromStoredValue(double value) {
    // Written as a negated test because comparisons with NaN are false; value <= 0 would let it
    // through.
    if (!(value > 0)) return 0;  // NaN included
    // The constant is 2^63, one above INT64_MAX, which a double cannot hold exactly. Clamping
    // first, infinity included, keeps llround within its range.
    if (value >= 9.2233720368547758e18) return INT64_MAX;
    // Rounds halves away from zero: 1536.5 gives 1537 and 0.4 gives 0.
    return static_cast<std::int64_t>(std::llround(value));
}

}  // namespace cg
