#pragma once
// Remembers for a bounded time which hostnames were seen to resolve to which addresses (DNS
// answers on the wire, server names of connections to literal addresses), so that a connection
// known only by its address can be named. DNS mappings are also written to the activity
// database and read back at warm-up.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/dns_stored_observation.h"
#include "flow/flow.h"
#include "foundation/protected.h"
#include "hostname/dns_message_parser.h"
#include "hostname/dnscache/dns_observation_sink.h"
#include "platform/dispatch.h"

namespace cg {

struct DNSCacheLimits {
    std::int64_t maximumMappings = 50000;
    std::int64_t maximumHostnamesPerIPAddress = 8;
    std::int64_t maximumIPAddressesPerHostname = 16;
    double ttlCeiling = 3600;

    // The limits of the preferences dnsCacheMaxEntries and dnsCacheTTLSeconds (each at least 1).
    static DNSCacheLimits fromPreferences(std::int64_t dnsCacheMaxEntries, std::int64_t dnsCacheTTLSeconds);
    bool operator==(const DNSCacheLimits&) const = default;
};

class DNSHostnameLookupResult {
public:
    enum class Kind { unique, ambiguous, none };

    static DNSHostnameLookupResult unique(std::string hostname, Flow::HostnameSource source) {
        return DNSHostnameLookupResult(Kind::unique, std::move(hostname), source, 1);
    }
    static DNSHostnameLookupResult ambiguous(std::int64_t candidateCount) {
        return DNSHostnameLookupResult(Kind::ambiguous, {}, std::nullopt, candidateCount);
    }
    static DNSHostnameLookupResult none() { return DNSHostnameLookupResult(Kind::none, {}, std::nullopt, 0); }

    Kind kind() const { return kind_; }
    // unique: the one hostname and where it came from (sni or dns).
    const std::string& hostname() const { return hostname_; }
    std::optional<Flow::HostnameSource> source() const { return source_; }
    // ambiguous: how many hostnames remain.
    std::int64_t candidateCount() const { return candidateCount_; }

    bool operator==(const DNSHostnameLookupResult&) const = default;

private:
    DNSHostnameLookupResult(Kind kind, std::string hostname, std::optional<Flow::HostnameSource> source,
                            std::int64_t candidates)
        : kind_(kind), hostname_(std::move(hostname)), source_(source), candidateCount_(candidates) {}

    Kind kind_;
    std::string hostname_;
    std::optional<Flow::HostnameSource> source_;
    std::int64_t candidateCount_;
};

struct LookupDNSResult {
    std::string ip;
    std::optional<std::string> hostname;
    std::optional<Flow::HostnameSource> hostnameSource;
    std::int64_t candidateCount = 0;

    bool operator==(const LookupDNSResult&) const = default;
};

class DNSCachingService {
public:
    using Clock = std::function<double()>;  // seconds since 1970

    enum class EvidenceSource { dns, observedSNI };

    struct Mapping {
        double observedAt = 0;
        double expiresAt = 0;
        std::uint64_t generation = 0;
        EvidenceSource source = EvidenceSource::dns;
    };
    struct MappingKey {
        std::string hostname;
        std::string ipAddress;
        bool operator==(const MappingKey&) const = default;
    };
    struct EvictionToken {
        MappingKey key;
        std::uint64_t generation = 0;
    };
    using InnerMap = std::unordered_map<std::string, Mapping>;
    struct State {
        std::unordered_map<std::string, InnerMap> mappingsByHostname;
        std::unordered_map<std::string, InnerMap> mappingsByIPAddress;
        std::vector<EvictionToken> evictionTokens;
        std::int64_t evictionHead = 0;
        std::uint64_t generation = 0;
        std::int64_t mappingCount = 0;
    };
    struct RuntimeSnapshot {
        std::int64_t entryCount = 0;
        std::int64_t hostnameCount = 0;
        std::int64_t ipAddressCount = 0;
        std::int64_t ttlSeconds = 0;
        std::int64_t maxEntries = 0;
        bool operator==(const RuntimeSnapshot&) const = default;
    };

    // Reads the preference-derived limits; called at every operation that needs them.
    using PreferenceLimits = std::function<DNSCacheLimits()>;

    // Without fixed limits the limits come from preferenceLimits (the app preferences in the
    // shared instance), so a changed setting applies from the next operation. dnsQueue runs
    // the database writes; by default a serial queue "com.corvane.guard.dns".
    DNSCachingService(Clock now, std::optional<DNSCacheLimits> fixedLimits, std::shared_ptr<DNSObservationSink> sink,
                      std::shared_ptr<platform::Queue> dnsQueue = nullptr, PreferenceLimits preferenceLimits = nullptr);

    // The process's cache: wall clock, limits from the preferences, the shared observation sink.
    static DNSCachingService& shared();
    static std::unique_ptr<DNSCachingService> makeShared();

    // A DNS response with resolutions: cached, and the observations written to the store.
    void recordDNSResult(const DNSParseResult& result);
    // Like recordDNSResult; a result with answers but no resolutions is first turned into
    // resolutions of the question name with the TTL ceiling as lifetime.
    void storeDNSResult(const DNSParseResult& result);
    // A server name seen on a connection to that address; kept in memory only. A live DNS
    // answer for the same pair is kept as it is.
    void cache(const std::optional<std::string>& ip, const std::string& hostname);

    std::optional<std::string> lookupIP(const std::string& hostname);
    DNSHostnameLookupResult reverseLookupHostname(const std::string& ip);
    LookupDNSResult lookupHostname(const std::string& ip);

    RuntimeSnapshot runtimeSnapshot() const;
    // Warm-up from the store's unexpired observations, which are then purged from it.
    void loadCacheFromDatabase();
    void applyStoredObservations(const std::vector<DNSStoredObservation>& observations, double now);

    static std::optional<DNSParseResult> parseDNSPacket(std::span<const std::uint8_t> payload);

    // A copy of the whole state, for diagnostics and tests.
    State stateSnapshot() const;

private:
    DNSCacheLimits limits() const;
    std::vector<DNSStoredObservation> cacheResolutions(const std::vector<DNSResolutionObservation>& resolutions);
    void insert(const std::string& hostname, const std::string& ip, double observedAt, double expiresAt,
                EvidenceSource source, const DNSCacheLimits& limits);

    static void removeMapping(State& state, const std::string& hostname, const std::string& ip,
                              std::optional<std::uint64_t> expectedGeneration);
    static void enforceHostnameLimit(State& state, const std::string& hostname, std::int64_t maximum);
    static void enforceIPAddressLimit(State& state, const std::string& ip, std::int64_t maximum);
    static void enforceTotalLimit(State& state, std::int64_t maximum);
    static void compactEvictionTokens(State& state);

    Protected<State> state_;
    std::shared_ptr<platform::Queue> dnsQueue_;
    Clock now_;
    std::optional<DNSCacheLimits> fixedLimits_;
    std::shared_ptr<DNSObservationSink> sink_;
    PreferenceLimits preferenceLimits_;
};

}  // namespace cg
