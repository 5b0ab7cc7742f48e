/*
 * Keeps hostname/address pairs in two mirrored indexes, one by hostname and one by address, so a
 * lookup in either direction is a single map search. DNS answers, hello names and stored
 * observations are normalized first and then pass through insert, which updates both indexes,
 * queues an eviction token and applies the limits under one hold of the state's lock. No timer
 * expires entries: lookups drop the expired mappings of the key they are asked about, and the
 * limits push out the rest. Clock and limits are read before the lock is taken, and DNS
 * observations reach the sink later, from the queue.
 */
#include "hostname/dnscache/dns_caching_service.h"

#include <algorithm>
#include <exception>

#include "foundation/logger.h"
#include "hostname/dns_normalizers.h"

namespace cg {

// Only the total and the lifetime come from preferences, and both are raised to at least 1: (0, 0)
// gives one mapping living one second, (-5, 7200) gives one mapping with a ceiling of 7200
// seconds. The two per-key limits are constant.
DNSCacheLimits DNSCacheLimits::fromPreferences(std::int64_t dnsCacheMaxEntries, std::int64_t dnsCacheTTLSeconds) {
    DNSCacheLimits limits;
    limits.maximumMappings = std::max<std::int64_t>(dnsCacheMaxEntries, 1);
    limits.maximumHostnamesPerIPAddress = 8;
    limits.maximumIPAddressesPerHostname = 16;
    limits.ttlCeiling = std::max(static_cast<double>(dnsCacheTTLSeconds), 1.0);
    return limits;
}

DNSCachingService::DNSCachingService(Clock now, std::optional<DNSCacheLimits> fixedLimits,
                                     std::shared_ptr<DNSObservationSink> sink, std::shared_ptr<platform::Queue> dnsQueue,
                                     PreferenceLimits preferenceLimits)
    : dnsQueue_(dnsQueue ? std::move(dnsQueue) : std::make_shared<platform::SerialQueue>("com.corvane.guard.dns")),
      now_(std::move(now)),
      fixedLimits_(fixedLimits),
      sink_(std::move(sink)),
      preferenceLimits_(std::move(preferenceLimits)) {}

// Fixed limits win and are returned unclamped, so a ceiling of 0 stays 0 and disables caching. The
// literal values apply only when neither fixed limits nor a preference callback was given.
DNSCacheLimits DNSCachingService::limits() const {
    if (fixedLimits_) return *fixedLimits_;
    if (preferenceLimits_) return preferenceLimits_();
    return DNSCacheLimits::fromPreferences(50000, 3600);
}

std::optional<DNSParseResult> DNSCachingService::parseDNSPacket(std::span<const std::uint8_t> payload) {
    return cg::parseDNSPacket(payload);
}

DNSCachingService::State DNSCachingService::stateSnapshot() const { return state_.get(); }

// ---- state primitives, all called with the state's lock held ----

void DNSCachingService::removeMapping(State& state, const std::string& hostname, const std::string& ip,
                                      std::optional<std::uint64_t> expectedGeneration) {
    // The hostname index decides whether the pair exists; an absent pair changes nothing, so the
    // count falls once per pair actually removed. Callers pass strings that do not live in the
    // maps, because the erased nodes own their keys.
    auto byHost = state.mappingsByHostname.find(hostname);
    if (byHost == state.mappingsByHostname.end()) return;
    auto mapping = byHost->second.find(ip);
    if (mapping == byHost->second.end()) return;
    // A caller that remembers an older state of the pair passes its generation. If the pair was
    // refreshed since, the numbers differ and the newer mapping stays. Passing nullopt removes
    // whatever is there.
    if (expectedGeneration && mapping->second.generation != *expectedGeneration) return;
    byHost->second.erase(mapping);
    // Inner maps are never left empty. The size of each outer map is therefore the number of known
    // hostnames or addresses, and oldestKey can rely on at least one entry.
    if (byHost->second.empty()) state.mappingsByHostname.erase(byHost);
    if (auto byIP = state.mappingsByIPAddress.find(ip); byIP != state.mappingsByIPAddress.end()) {
        byIP->second.erase(hostname);
        if (byIP->second.empty()) state.mappingsByIPAddress.erase(byIP);
    }
    --state.mappingCount;
}

namespace {
// The key of the inner map's entry observed first; among equal times any one.
std::string oldestKey(const DNSCachingService::InnerMap& inner) {
    // Needs a non-empty map, since the result is dereferenced. The key is returned as a copy,
    // which outlives the entry that the caller then removes.
    auto oldest = std::min_element(inner.begin(), inner.end(), [](const auto& a, const auto& b) {
        return a.second.observedAt < b.second.observedAt;
    });
    return oldest->first;
}
}  // namespace

// Drops the oldest addresses of one hostname until the limit holds: with 17 addresses and a
// maximum of 16, one goes.
void DNSCachingService::enforceHostnameLimit(State& state, const std::string& hostname, std::int64_t maximum) {
    while (true) {
        // Searched again on every pass because removeMapping may have erased the inner map
        // together with its last entry.
        auto it = state.mappingsByHostname.find(hostname);
        if (it == state.mappingsByHostname.end() || static_cast<std::int64_t>(it->second.size()) <= maximum) return;
        removeMapping(state, hostname, oldestKey(it->second), std::nullopt);
    }
}

// The mirror image of enforceHostnameLimit: here the inner keys are hostnames, so the oldest key
// is passed as the hostname and ip stays fixed.
void DNSCachingService::enforceIPAddressLimit(State& state, const std::string& ip, std::int64_t maximum) {
    while (true) {
        auto it = state.mappingsByIPAddress.find(ip);
        if (it == state.mappingsByIPAddress.end() || static_cast<std::int64_t>(it->second.size()) <= maximum) return;
        removeMapping(state, oldestKey(it->second), ip, std::nullopt);
    }
}

void DNSCachingService::enforceTotalLimit(State& state, std::int64_t maximum) {
    // Tokens leave in insertion order; a stale token (its pair refreshed or gone) removes nothing.
    while (state.mappingCount > maximum && state.evictionHead < static_cast<std::int64_t>(state.evictionTokens.size())) {
        // The head advances even when the token turns out stale, so each token is examined once. A
        // live mapping's current token is always still ahead of the head, because consuming that
        // token would have removed the mapping; the queue therefore cannot run dry while live
        // mappings exceed the limit.
        const EvictionToken& token = state.evictionTokens[static_cast<std::size_t>(state.evictionHead++)];
        removeMapping(state, token.key.hostname, token.key.ipAddress, token.generation);
    }
}

// Bounds the token list, which grows by one on every insert, even when a pair is only refreshed.
// The first step cuts off consumed tokens, the second discards stale ones that are still waiting.
void DNSCachingService::compactEvictionTokens(State& state) {
    auto& tokens = state.evictionTokens;
    // Cuts only when more than 1024 tokens are consumed and they make up over half the list, so
    // fewer tokens are shifted than dropped. With a head of 1025 and 1026 tokens, 1025 go and one
    // moves to the front.
    if (state.evictionHead > 1024 && static_cast<std::int64_t>(tokens.size()) < 2 * state.evictionHead) {
        tokens.erase(tokens.begin(), tokens.begin() + state.evictionHead);
        state.evictionHead = 0;
    }
    const auto live = static_cast<std::int64_t>(tokens.size()) - state.evictionHead;
    // Stale tokens are tolerated up to about three per mapping, which keeps this full scan rare.
    // One mapping gives 131, so the floor of 1024 applies; 50000 mappings allow 150128.
    if (live > std::max<std::int64_t>(3 * state.mappingCount + 128, 1024)) {
        std::vector<EvictionToken> current;
        current.reserve(static_cast<std::size_t>(state.mappingCount));
        for (auto it = tokens.begin() + state.evictionHead; it != tokens.end(); ++it) {
            auto byHost = state.mappingsByHostname.find(it->key.hostname);
            if (byHost == state.mappingsByHostname.end()) continue;
            auto mapping = byHost->second.find(it->key.ipAddress);
            // Only the token carrying the pair's current generation survives. There is one such
            // token per mapping, so the reserved capacity is enough, and scanning from the front
            // keeps the eviction order.
            if (mapping != byHost->second.end() && mapping->second.generation == it->generation) {
                current.push_back(std::move(*it));
            }
        }
        tokens = std::move(current);
        state.evictionHead = 0;
    }
}

// Adds a pair or overwrites it, replacing its times and source and giving it a new generation. A
// refresh thereby makes the pair's earlier token stale and moves the pair to the back of the
// eviction order.
void DNSCachingService::insert(const std::string& hostname, const std::string& ip, double observedAt,
                               double expiresAt, EvidenceSource source, const DNSCacheLimits& limits) {
    state_.write([&](State& state) {
        const std::uint64_t generation = ++state.generation;
        auto& byHost = state.mappingsByHostname[hostname];
        // Must be determined before the assignment below creates the entry; otherwise every pair
        // would look known and mappingCount would never rise.
        const bool isNew = byHost.find(ip) == byHost.end();
        const Mapping mapping{observedAt, expiresAt, generation, source};
        byHost[ip] = mapping;
        // Both indexes get the same mapping, generation included, because lookups by address take
        // the generation from this copy and removeMapping compares it with the one in the hostname
        // index.
        state.mappingsByIPAddress[ip][hostname] = mapping;
        state.evictionTokens.push_back({{hostname, ip}, generation});
        if (isNew) ++state.mappingCount;
        // The limits run after the pair is counted and has its token. Removals by the per-key
        // limits leave their tokens behind as stale ones, which enforceTotalLimit skips and
        // compactEvictionTokens eventually discards.
        enforceHostnameLimit(state, hostname, limits.maximumIPAddressesPerHostname);
        enforceIPAddressLimit(state, ip, limits.maximumHostnamesPerIPAddress);
        enforceTotalLimit(state, limits.maximumMappings);
        compactEvictionTokens(state);
    });
}

// ---- writers ----

std::vector<DNSStoredObservation> DNSCachingService::cacheResolutions(
    const std::vector<DNSResolutionObservation>& resolutions) {
    // One clock reading and one set of limits serve the whole answer, so all its addresses share
    // the same observation time.
    const double now = now_();
    const DNSCacheLimits current = limits();
    std::vector<DNSStoredObservation> stored;
    for (const auto& resolution : resolutions) {
        auto hostname = normalizedDNSHostname(resolution.hostname);
        auto ip = normalizedIPAddress(resolution.ipAddress);
        if (!hostname || !ip) continue;
        // The record's TTL is capped by the ceiling: 7200 against 3600 gives 3600, while 30 stays
        // 30. A TTL or ceiling of 0 skips the record.
        const double lifetime = std::min(current.ttlCeiling, static_cast<double>(resolution.timeToLive));
        if (!(lifetime > 0)) continue;
        const double expiresAt = now + lifetime;
        insert(*hostname, *ip, now, expiresAt, EvidenceSource::dns, current);
        // The strings are moved only after insert has used them. The list holds every accepted
        // record, even one the limits have already evicted again: 17 addresses for one name leave
        // 16 cached but 17 to store.
        stored.push_back({std::move(*hostname), std::move(*ip), now, expiresAt});
    }
    return stored;
}

// The cache is updated before this returns, so a lookup right after it sees the answer; only the
// store write is deferred. The work item owns the list and a share of the sink and does not refer
// to the service.
void DNSCachingService::recordDNSResult(const DNSParseResult& result) {
    if (!result.isResponse || result.resolutions.empty()) return;
    auto stored = cacheResolutions(result.resolutions);
    if (stored.empty()) return;
    // One work item per answer, so the store sees answers in the order they were recorded.
    dnsQueue_->async([sink = sink_, stored = std::move(stored)] {
        if (sink) sink->storeDNSObservations(stored);
    });
}

void DNSCachingService::storeDNSResult(const DNSParseResult& result) {
    if (!result.resolutions.empty()) {
        recordDNSResult(result);
        return;
    }
    const double ceiling = limits().ttlCeiling;
    // Brings the ceiling into the range of a 32-bit TTL before the cast, as converting a double
    // outside that range is undefined. A ceiling of 0 becomes a TTL of 1 here, but
    // cacheResolutions applies the real ceiling again and still caches nothing.
    const double clamped = std::clamp(ceiling, 1.0, 4294967295.0);
    const auto ttl = static_cast<std::uint32_t>(clamped);
    // The copy keeps isResponse, so a query with answers is still refused by recordDNSResult.
    DNSParseResult withResolutions = result;
    for (const auto& address : result.answers) {
        withResolutions.resolutions.push_back({result.queryName, address, ttl});
    }
    recordDNSResult(withResolutions);
}

void DNSCachingService::cache(const std::optional<std::string>& ip, const std::string& hostname) {
    if (!ip) return;
    auto normalizedIP = normalizedIPAddress(*ip);
    auto normalizedHost = normalizedDNSHostname(hostname);
    if (!normalizedIP || !normalizedHost) return;
    const double now = now_();
    const DNSCacheLimits current = limits();
    if (!(current.ttlCeiling > 0)) return;
    // A hello that names what a live DNS answer already maps the address to leaves that answer
    // as it is: turned into a hello's name it would no longer name the address's connections that
    // carry no hello (plain HTTP to a blocked name passed once an HTTPS one had been blocked).
    const bool answeredByDNS = state_.write([&](State& state) {
        const auto host = state.mappingsByHostname.find(*normalizedHost);
        if (host == state.mappingsByHostname.end()) return false;
        const auto mapping = host->second.find(*normalizedIP);
        // Uses the same boundary as the lookups: a DNS mapping expiring exactly now no longer
        // counts as live, and the hello's name may replace it.
        return mapping != host->second.end() && mapping->second.source == EvidenceSource::dns && mapping->second.expiresAt > now;
    });
    if (answeredByDNS) return;
    // A hello carries no TTL, so the mapping gets the full ceiling as its lifetime.
    insert(*normalizedHost, *normalizedIP, now, now + current.ttlCeiling, EvidenceSource::observedSNI, current);
}

// ---- lookups ----

std::optional<std::string> DNSCachingService::lookupIP(const std::string& hostname) {
    const auto key = normalizedDNSHostname(hostname);
    if (!key) return std::nullopt;
    const double now = now_();
    return state_.write([&](State& state) -> std::optional<std::string> {
        auto it = state.mappingsByHostname.find(*key);
        if (it == state.mappingsByHostname.end()) return std::nullopt;
        // Expired keys are copied out first, because removing entries inside the loop would
        // invalidate its iterator and might erase the map being walked.
        std::vector<std::pair<std::string, std::uint64_t>> expired;
        for (const auto& [ip, mapping] : it->second) {
            if (mapping.expiresAt <= now) expired.emplace_back(ip, mapping.generation);
        }
        for (const auto& [ip, generation] : expired) removeMapping(state, *key, ip, generation);
        // The inner map is gone if every address had expired, so the earlier iterator must not be
        // used again.
        it = state.mappingsByHostname.find(*key);
        if (it == state.mappingsByHostname.end()) return std::nullopt;
        const auto latest = std::max_element(it->second.begin(), it->second.end(), [](const auto& a, const auto& b) {
            return a.second.observedAt < b.second.observedAt;
        });
        return latest->first;
    });
}

// Expired names are dropped before the rest are counted, so an address with one live and one
// expired name gives a unique result rather than an ambiguous one.
DNSHostnameLookupResult DNSCachingService::reverseLookupHostname(const std::string& ip) {
    const auto key = normalizedIPAddress(ip);
    if (!key) return DNSHostnameLookupResult::none();
    const double now = now_();
    return state_.write([&](State& state) {
        auto it = state.mappingsByIPAddress.find(*key);
        if (it == state.mappingsByIPAddress.end()) return DNSHostnameLookupResult::none();
        std::vector<std::pair<std::string, std::uint64_t>> expired;
        for (const auto& [hostname, mapping] : it->second) {
            if (mapping.expiresAt <= now) expired.emplace_back(hostname, mapping.generation);
        }
        for (const auto& [hostname, generation] : expired) removeMapping(state, hostname, *key, generation);
        it = state.mappingsByIPAddress.find(*key);
        if (it == state.mappingsByIPAddress.end()) return DNSHostnameLookupResult::none();
        if (it->second.size() > 1) {
            // Several names share the address: the cache never picks one.
            return DNSHostnameLookupResult::ambiguous(static_cast<std::int64_t>(it->second.size()));
        }
        const auto& [hostname, mapping] = *it->second.begin();
        return DNSHostnameLookupResult::unique(
            hostname, mapping.source == EvidenceSource::observedSNI ? Flow::HostnameSource::sni : Flow::HostnameSource::dns);
    });
}

LookupDNSResult DNSCachingService::lookupHostname(const std::string& ip) {
    const std::string address = normalizedIPAddress(ip).value_or(ip);
    const auto result = reverseLookupHostname(address);
    switch (result.kind()) {
        case DNSHostnameLookupResult::Kind::unique:
            return {address, result.hostname(), result.source(), 1};
        case DNSHostnameLookupResult::Kind::ambiguous:
            return {address, std::nullopt, std::nullopt, result.candidateCount()};
        case DNSHostnameLookupResult::Kind::none:
            break;
    }
    return {address, std::nullopt, std::nullopt, 0};
}

// Removes nothing, so the counts include mappings that have expired but have not been looked up
// since. Fractions of the ceiling are cut off.
DNSCachingService::RuntimeSnapshot DNSCachingService::runtimeSnapshot() const {
    const DNSCacheLimits current = limits();
    return state_.withLock([&](const State& state) {
        return RuntimeSnapshot{state.mappingCount, static_cast<std::int64_t>(state.mappingsByHostname.size()),
                               static_cast<std::int64_t>(state.mappingsByIPAddress.size()),
                               static_cast<std::int64_t>(current.ttlCeiling), current.maximumMappings};
    });
}

// ---- warm-up ----

void DNSCachingService::applyStoredObservations(const std::vector<DNSStoredObservation>& observations, double now) {
    const DNSCacheLimits current = limits();
    for (const auto& observation : observations) {
        // Both checks are needed: an observation from now+10 to now+10 lies in the future yet has
        // no lifetime, and only the second one rejects it.
        if (!(observation.expiresAt > now) || !(observation.expiresAt > observation.observedAt)) continue;
        auto hostname = normalizedDNSHostname(observation.hostname);
        auto ip = normalizedIPAddress(observation.ipAddress);
        if (!hostname || !ip) continue;
        insert(*hostname, *ip, observation.observedAt, observation.expiresAt, EvidenceSource::dns, current);
    }
}

void DNSCachingService::loadCacheFromDatabase() {
    const double now = now_();
    std::vector<DNSStoredObservation> fetched;
    try {
        fetched = sink_ ? sink_->fetchUnexpiredDNSObservations(now) : std::vector<DNSStoredObservation>{};
    } catch (const std::exception& error) {
        NELogger::error("loadCacheFromDatabase with error = " + std::string(error.what()));
        // A failed fetch ends the warm-up before the purge, leaving both cache and store as they
        // were.
        return;
    }
    applyStoredObservations(fetched, now);
    if (sink_) sink_->purgeExpiredDNSObservations(now);
    // Counts the fetched rows, not the accepted ones, so it can exceed the total logged beside it.
    const auto loaded = fetched.size();
    NELogger::info([&] {
        return "[Runtime][DNSCache] loadedMappings=" + std::to_string(loaded) +
               " totalMappings=" + std::to_string(runtimeSnapshot().entryCount);
    });
}

}  // namespace cg
