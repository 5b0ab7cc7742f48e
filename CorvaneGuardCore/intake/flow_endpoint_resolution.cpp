/*
 * Turns the raw fields of a socket flow into a process, a destination and a port. Process lookup
 * tries the app token first and the process token second, in one variant that may search and one
 * that reads only what the resolver already knows. Destination lookup sorts each text into address
 * or hostname, picks by a fixed order of preference, and asks the DNS cache only for the half that
 * is still lacking. The functions keep no state of their own; what they remember lives in the
 * resolver and the cache passed in.
 */
#include "intake/flow_endpoint_resolution.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "foundation/logger.h"
#include "hostname/dns_normalizers.h"
#include "hostname/hostname_normalizer.h"

namespace cg {

namespace {

// Last resort for the address field, so that a destination always has some text there.
constexpr std::string_view kUnknownIP = "<unknown>";

std::shared_ptr<Process> processFromToken(const std::optional<std::vector<std::uint8_t>>& data, ProcessResolver& resolver) {
    if (!data || data->size() < platform::AuditToken::kSize) return nullptr;
    auto token = platform::AuditToken::fromBytes(data->data(), platform::AuditToken::kSize);
    if (!token) return nullptr;
    // The resolver gets both the parsed token and the whole data, which may be longer than the
    // token itself.
    auto process = resolver.findProcess(*token, std::span<const std::uint8_t>(data->data(), data->size()));
    // A path of only whitespace counts as no path. Returning null here is what lets the caller go
    // on to the flow's other token.
    if (!process || trimmedWhitespaceAndNewlines(process->executablePath()).empty()) return nullptr;
    return process;
}

// Null when the token names no process with an executable; nothing when its process is not known.
std::optional<std::shared_ptr<Process>> knownProcessFromToken(const std::optional<std::vector<std::uint8_t>>& data,
                                                              ProcessResolver& resolver) {
    if (!data || data->size() < platform::AuditToken::kSize) return std::shared_ptr<Process>();
    if (!platform::AuditToken::fromBytes(data->data(), platform::AuditToken::kSize)) return std::shared_ptr<Process>();
    auto process = resolver.knownProcess(std::span<const std::uint8_t>(data->data(), data->size()));
    // An empty optional means "not known yet, a real lookup is needed", while a null pointer
    // inside the optional is a final "no process". Callers depend on the difference.
    if (!process) return std::nullopt;
    if (trimmedWhitespaceAndNewlines(process->executablePath()).empty()) return std::shared_ptr<Process>();
    return process;
}

// One input text of the destination: its address form, else its hostname form.
struct Candidate {
    std::optional<std::string> raw;
    std::optional<std::string> address;
    std::optional<std::string> hostname;
};

// At most one of address and hostname is set. The address form is tried first, so a text that
// reads as an address is never taken for a name; a text that is neither keeps only raw.
Candidate candidateOf(const std::optional<std::string>& raw) {
    Candidate c;
    c.raw = raw;
    if (!raw) return c;
    c.address = normalizedIPAddress(*raw);
    if (!c.address) c.hostname = HostnameNormalizer::normalized(*raw);
    return c;
}

}  // namespace

std::shared_ptr<Process> resolveSourceProcess(const SocketFlow& flow, ProcessResolver& resolver) {
    if (auto process = processFromToken(flow.sourceAppAuditToken, resolver)) return process;
    return processFromToken(flow.sourceProcessAuditToken, resolver);
}

std::optional<std::shared_ptr<Process>> resolveKnownSourceProcess(const SocketFlow& flow, ProcessResolver& resolver) {
    auto app = knownProcessFromToken(flow.sourceAppAuditToken, resolver);
    // Stops on "not known yet" as well as on a found process. Going on to the second token while
    // the first is undecided could name a different process than resolveSourceProcess would.
    if (!app || *app) return app;
    return knownProcessFromToken(flow.sourceProcessAuditToken, resolver);
}

std::optional<std::int64_t> sourcePID(const SocketFlow& flow) {
    const auto& data = flow.sourceAppAuditToken;
    if (!data || data->size() < platform::AuditToken::kSize) return std::nullopt;
    auto token = platform::AuditToken::fromBytes(data->data(), platform::AuditToken::kSize);
    if (!token) return std::nullopt;
    return static_cast<std::int64_t>(token->pid);
}

// Accepts "+443" and "-7"; refuses an empty text, a lone sign, spaces and trailing characters such
// as "80a".
std::optional<std::int64_t> parseDecimalInteger(const std::string& text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    // Checked by hand because the sign is already removed and a second one, as in "--5", must be
    // refused.
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parsed as a magnitude so that the most negative value still fits.
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // Fails here when the digits do not fit even 64 unsigned bits.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    constexpr auto maximum = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (magnitude > maximum) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > maximum + 1) return std::nullopt;
    // The magnitude 9223372036854775808 has no positive int64 form, so the minimum is returned
    // directly instead of by negating.
    if (magnitude == maximum + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
}

ConnectionPolicyContext policyContext(const SocketFlow& flow) {
    if (!flow.remoteFlowEndpoint) return ConnectionPolicyContext{};
    auto parts = flow.remoteFlowEndpoint->findPossibleHostnameOrIPAndPort();
    // A missing port and one that does not parse both leave the context without a remote port.
    if (!parts || !parts->second) return ConnectionPolicyContext{};
    return ConnectionPolicyContext{parseDecimalInteger(*parts->second)};
}

std::optional<LookupDNSResult> resolveDestination(const SocketFlow& flow,
                                                  const std::optional<std::string>& overrideHostnameFromSNI,
                                                  DNSCachingService& dnsCache) {
    std::optional<std::string> endpointHost;
    if (flow.remoteFlowEndpoint) {
        if (auto parts = flow.remoteFlowEndpoint->findPossibleHostnameOrIPAndPort()) endpointHost = parts->first;
    }
    if (!overrideHostnameFromSNI && !flow.remoteHostname && !endpointHost) {
        Logger::error("Critical: Can't resolve a destination from socketFlow = " + flow.description());
        return std::nullopt;
    }

    const Candidate e = candidateOf(endpointHost);
    const Candidate r = candidateOf(flow.remoteHostname);
    std::optional<std::string> sniHostname;
    // An override that does not normalize counts as no override, and the flow's own names are
    // used.
    if (overrideHostnameFromSNI) sniHostname = HostnameNormalizer::normalized(*overrideHostnameFromSNI);

    std::optional<std::string> hostname;
    bool fromSNI = false;
    if (sniHostname) {
        hostname = sniHostname;
        fromSNI = true;
    } else if (r.hostname) {
        hostname = r.hostname;
    } else if (e.hostname) {
        hostname = e.hostname;
    }

    // The endpoint's address wins over one given as the remote hostname. The cache is asked for an
    // address only when neither text is one.
    std::optional<std::string> address = e.address ? e.address : r.address;
    if (!address && hostname) address = dnsCache.lookupIP(*hostname);

    LookupDNSResult result;
    if (address) {
        result.ip = *address;
    } else if (e.raw) {
        // Without an address the raw text stands in, so ip may hold a name: for an endpoint
        // "example.com" that the cache does not know, both ip and hostname are "example.com". Code
        // needing a real address must check with isIPAddressLiteral.
        result.ip = *e.raw;
    } else if (r.raw) {
        result.ip = *r.raw;
    } else {
        result.ip = std::string(kUnknownIP);
    }

    if (hostname) {
        result.hostname = hostname;
        result.hostnameSource = fromSNI ? Flow::HostnameSource::sni : Flow::HostnameSource::endpoint;
        result.candidateCount = 1;
    } else if (address) {
        // Reached only when the flow carries no usable name. Several candidate names leave the
        // hostname unset and report just their count, so no name is picked at random.
        auto reverse = dnsCache.reverseLookupHostname(*address);
        switch (reverse.kind()) {
            case DNSHostnameLookupResult::Kind::unique:
                result.hostname = reverse.hostname();
                result.hostnameSource = reverse.source();
                result.candidateCount = 1;
                break;
            case DNSHostnameLookupResult::Kind::ambiguous: result.candidateCount = reverse.candidateCount(); break;
            case DNSHostnameLookupResult::Kind::none: result.candidateCount = 0; break;
        }
    }
    return result;
}

// "fe80::1%en0" is tested as "fe80::1". A text of only "%" gives an empty piece, which is no
// address.
bool isIPAddressLiteral(const std::string& text) {
    // Split once at "%" with empty pieces dropped: the first piece starts after any leading
    // "%" and ends at the next one.
    const std::size_t begin = std::min(text.find_first_not_of('%'), text.size());
    const std::size_t end = std::min(text.find('%', begin), text.size());
    const std::string piece = text.substr(begin, end - begin);
    unsigned char buffer[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, piece.c_str(), buffer) == 1) return true;
    return inet_pton(AF_INET6, piece.c_str(), buffer) == 1;
}

// Cuts at the first dot only: "PREFIX.com.example.app" gives "com.example.app". A text without a
// dot is returned whole.
std::optional<std::string> SocketFlowDataExtractor::extractBundleID(const std::optional<std::string>& applicationIdentifier) {
    if (!applicationIdentifier) return std::nullopt;
    const std::string& text = *applicationIdentifier;
    auto dot = text.find('.');
    if (dot == std::string::npos) return text;
    return text.substr(dot + 1);
}

}  // namespace cg
