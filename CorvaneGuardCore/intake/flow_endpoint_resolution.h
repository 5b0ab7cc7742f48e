#pragma once
// The three facts a verdict needs from a socket flow: the process that opened it, where it goes
// (an address, if possible a hostname and where that name came from) and its remote port.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "flow/connection_values.h"
#include "flow/process.h"
#include "hostname/dnscache/dns_caching_service.h"
#include "intake/socket_flow.h"
#include "platform/procfs.h"

namespace cg {

// Turns an audit token into the process that holds it.
class ProcessResolver {
public:
    virtual ~ProcessResolver() = default;
    // token: the first 32 bytes of the token data; appTokenData: the whole data (the cache key).
    virtual std::shared_ptr<Process> findProcess(const platform::AuditToken& token,
                                                 std::span<const std::uint8_t> appTokenData) = 0;
    // The process already found for this token data, reading nothing; none when findProcess
    // would have to look.
    virtual std::shared_ptr<Process> knownProcess(std::span<const std::uint8_t>) { return nullptr; }
};

// The app token's process, else the process token's; a process without an executable path
// is not taken. Token data shorter than 32 bytes counts as absent.
std::shared_ptr<Process> resolveSourceProcess(const SocketFlow& flow, ProcessResolver& resolver);
// The same from processes the resolver already knows: nothing when a token's process is not
// known yet, else what resolveSourceProcess gives (null when no token names a process).
std::optional<std::shared_ptr<Process>> resolveKnownSourceProcess(const SocketFlow& flow, ProcessResolver& resolver);
// The pid of the app token only.
std::optional<std::int64_t> sourcePID(const SocketFlow& flow);
// The remote port of the flow's endpoint, when it parses.
ConnectionPolicyContext policyContext(const SocketFlow& flow);
// Address and hostname from the server name override, the URL, the remote hostname and the
// endpoint, with the DNS cache filling in only what the flow lacks. Nothing (and one error
// line) when the flow carries none of them.
std::optional<LookupDNSResult> resolveDestination(const SocketFlow& flow,
                                                  const std::optional<std::string>& overrideHostnameFromSNI,
                                                  DNSCachingService& dnsCache);

// Parses an optional sign then decimal digits only, within the range of int64.
std::optional<std::int64_t> parseDecimalInteger(const std::string& text);

// Whether the text before a "%" zone is an IPv4 or IPv6 address.
bool isIPAddressLiteral(const std::string& text);

struct SocketFlowDataExtractor {
    // The bundle identifier of an application identifier "<prefix>.<bundle id>".
    static std::optional<std::string> extractBundleID(const std::optional<std::string>& applicationIdentifier);
};

}  // namespace cg
