#pragma once
// What the filter host hands over for one connection, and the byte reports it sends later.
// The filter host fills these from the kernel (netfilter queue, sock_diag, conntrack); tests
// build them directly.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "flow/flow.h"
#include "flow/uuid.h"

namespace cg {

struct NetworkEndpoint {
    enum class Kind { hostPort, url, other };
    Kind kind = Kind::other;
    std::string host;                   // hostPort: a name or an address text (IPv6 without brackets, may carry "%zone")
    std::optional<std::uint16_t> port;  // hostPort: the port
    std::string url;                    // url: the whole URL text

    static NetworkEndpoint hostPort(std::string host, std::optional<std::uint16_t> port) {
        NetworkEndpoint endpoint;
        endpoint.kind = Kind::hostPort;
        endpoint.host = std::move(host);
        endpoint.port = port;
        return endpoint;
    }
    static NetworkEndpoint forURL(std::string url) {
        NetworkEndpoint endpoint;
        endpoint.kind = Kind::url;
        endpoint.url = std::move(url);
        return endpoint;
    }

    // (host text, port text): for hostPort the host as given and the port in decimal; for a URL
    // its host (brackets of an IPv6 literal removed) and its explicit port, nothing when the URL
    // has no host; nothing for `other`.
    std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> findPossibleHostnameOrIPAndPort() const;
};

struct SocketFlow {
    std::optional<std::vector<std::uint8_t>> sourceAppAuditToken;      // platform::AuditToken::bytes() (32 bytes)
    std::optional<std::vector<std::uint8_t>> sourceProcessAuditToken;  // idem
    std::optional<NetworkEndpoint> remoteFlowEndpoint;
    std::optional<std::string> remoteHostname;
    std::int32_t socketProtocol = 0;                  // IPPROTO_TCP 6, IPPROTO_UDP 17, ...
    Flow::Direction direction = Flow::Direction::outbound;
    UUID identifier;                                  // one per connection; the traffic meter's flow id
    std::string description() const;                 // for log lines; never includes payload
};

// The host of a URL text (brackets of an IPv6 literal removed); nothing when it has none.
std::optional<std::string> hostOfURL(const std::string& url);

// The operating system's flow report: the flow it belongs to (null: not a socket flow) and byte deltas.
struct FlowReport {
    std::shared_ptr<const SocketFlow> flow;
    std::uint64_t bytesOutboundCount = 0;
    std::uint64_t bytesInboundCount = 0;
};

}  // namespace cg
