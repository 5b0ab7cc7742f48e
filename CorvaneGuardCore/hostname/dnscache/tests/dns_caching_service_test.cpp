/*
 * Drives the cache through a clock the tests set by hand, a queue that runs only on request and a
 * sink that records its calls, so expiry and store writes happen at exact, chosen moments.
 * Scenarios feed in answers and hello names, move the clock and compare lookups, snapshots or
 * recorded batches. Several of them also check a copy of the state for agreement between the two
 * indexes. The concurrency test alone uses real threads, with the clock standing still.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "hostname/dnscache/dns_caching_service.h"
#include "platform/log.h"

namespace cg {
namespace {

using Source = Flow::HostnameSource;

// Returns the stored rows without filtering them by time, so the warm-up test exercises the
// service's own checks. The fetch time is recorded before the simulated failure is thrown.
class FakeSink final : public DNSObservationSink {
public:
    void storeDNSObservations(const std::vector<DNSStoredObservation>& observations) override {
        batches.push_back(observations);
    }
    std::vector<DNSStoredObservation> fetchUnexpiredDNSObservations(double now) override {
        fetchedAt.push_back(now);
        if (failFetch) throw std::runtime_error("disk I/O error");
        return stored;
    }
    void purgeExpiredDNSObservations(double now) override { purgedAt.push_back(now); }

    std::vector<std::vector<DNSStoredObservation>> batches;
    std::vector<DNSStoredObservation> stored;
    std::vector<double> fetchedAt, purgedAt;
    bool failFetch = false;
};

// Fills both resolutions and answers, as one record per address. An empty address list gives a
// response with neither, which the cache must ignore.
DNSParseResult response(const std::string& name, std::vector<std::pair<std::string, std::uint32_t>> addresses) {
    DNSParseResult result;
    result.queryName = name;
    result.isResponse = true;
    for (const auto& [ip, ttl] : addresses) {
        result.resolutions.push_back({name, ip, ttl});
        result.answers.push_back(ip);
    }
    return result;
}

// The arguments follow the field order of DNSCacheLimits: total, hostnames per address, addresses
// per hostname, lifetime. Nothing is clamped, which lets a test set a ceiling of 0.
DNSCacheLimits fixed(std::int64_t total, std::int64_t perIP = 8, std::int64_t perHost = 16, double ttl = 3600) {
    return DNSCacheLimits{total, perIP, perHost, ttl};
}

// Every invariant of the two indexes, checked after each scenario.
void expectConsistent(const DNSCachingService::State& state, const DNSCacheLimits& limits) {
    std::int64_t pairs = 0;
    for (const auto& [host, inner] : state.mappingsByHostname) {
        EXPECT_FALSE(inner.empty());
        EXPECT_LE(static_cast<std::int64_t>(inner.size()), limits.maximumIPAddressesPerHostname);
        for (const auto& [ip, mapping] : inner) {
            ++pairs;
            // at() throws when the mirror entry is absent, which fails the test. This loop proves
            // that every pair of the hostname index is in the address index.
            const auto& mirror = state.mappingsByIPAddress.at(ip).at(host);
            EXPECT_EQ(mirror.generation, mapping.generation);
            EXPECT_EQ(mirror.expiresAt, mapping.expiresAt);
        }
    }
    std::int64_t mirrored = 0;
    for (const auto& [ip, inner] : state.mappingsByIPAddress) {
        EXPECT_FALSE(inner.empty());
        EXPECT_LE(static_cast<std::int64_t>(inner.size()), limits.maximumHostnamesPerIPAddress);
        mirrored += static_cast<std::int64_t>(inner.size());
    }
    // Together with the loop above, equal totals rule out extra pairs that exist only in the
    // address index.
    EXPECT_EQ(pairs, state.mappingCount);
    EXPECT_EQ(mirrored, state.mappingCount);
}

class DNSCachingServiceTest : public ::testing::Test {
protected:
    std::unique_ptr<DNSCachingService> make(std::optional<DNSCacheLimits> limits = std::nullopt,
                                            DNSCachingService::PreferenceLimits preferences = nullptr) {
        // The clock reads the fixture's member through this, so a test moves time for an existing
        // cache by changing now. Such a cache must not outlive the fixture.
        return std::make_unique<DNSCachingService>([this] { return now; }, limits, sink, queue, std::move(preferences));
    }

    double now = 1'700'000'000;
    std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
    std::shared_ptr<platform::ManualQueue> queue = std::make_shared<platform::ManualQueue>("dns");
};

TEST_F(DNSCachingServiceTest, DNSLifetimeIsTTLCappedByCeilingAndStoredWithIt) {
    auto cache = make();  // default preference limits: ceiling 3600
    cache->recordDNSResult(response("long.test", {{"10.0.0.1", 7200}}));
    cache->recordDNSResult(response("short.test", {{"10.0.0.2", 30}}));
    // A TTL of 0 yields no stored observation and no work item, which is why only two batches are
    // expected below.
    cache->recordDNSResult(response("zero.test", {{"10.0.0.3", 0}}));
    EXPECT_TRUE(sink->batches.empty());  // written from the DNS queue, not inline
    queue->runAll();
    ASSERT_EQ(sink->batches.size(), 2u);
    EXPECT_EQ(sink->batches[0], (std::vector<DNSStoredObservation>{{"long.test", "10.0.0.1", now, now + 3600}}));
    EXPECT_EQ(sink->batches[1], (std::vector<DNSStoredObservation>{{"short.test", "10.0.0.2", now, now + 30}}));
    EXPECT_EQ(cache->lookupIP("zero.test"), std::nullopt);

    now += 29.5;
    EXPECT_EQ(cache->lookupIP("short.test"), "10.0.0.2");
    now += 0.5;  // alive only while the clock is below expiresAt
    EXPECT_EQ(cache->lookupIP("short.test"), std::nullopt);
    EXPECT_EQ(cache->lookupIP("LONG.test."), "10.0.0.1");
    // The clock now stands 3630 seconds after the answer, past the capped 3600 but well short of
    // the record's own 7200.
    now += 3600;
    EXPECT_EQ(cache->lookupIP("long.test"), std::nullopt);
    // Zero because the preceding lookups removed the expired mappings themselves; the snapshot
    // would still have counted them.
    EXPECT_EQ(cache->runtimeSnapshot().entryCount, 0);
}

TEST_F(DNSCachingServiceTest, ServerNameMappingsLiveForTheCeilingAndStayInMemory) {
    auto cache = make(fixed(100, 8, 16, 600));
    // Three inputs that must leave no trace: no address, an unparsable address and a hostname with
    // an empty label.
    cache->cache(std::nullopt, "a.test");
    cache->cache("not-an-address", "a.test");
    cache->cache("10.0.0.1", "a..test");
    EXPECT_EQ(cache->runtimeSnapshot().entryCount, 0);

    // Brackets, capitals and the trailing dot vanish in normalization, so the plain address finds
    // the plain lowercase name.
    cache->cache("[10.0.0.1]", "Site.Test.");
    EXPECT_EQ(cache->reverseLookupHostname("10.0.0.1"), DNSHostnameLookupResult::unique("site.test", Source::sni));
    queue->runAll();
    EXPECT_TRUE(sink->batches.empty());
    now += 600;
    EXPECT_EQ(cache->reverseLookupHostname("10.0.0.1"), DNSHostnameLookupResult::none());

    // A DNS answer for the same pair turns it into a DNS mapping with the DNS lifetime.
    cache->cache("2001:db8::1", "both.test");
    // The other spelling of the IPv6 address normalizes to the same key, so this refreshes the
    // pair instead of adding a second one.
    cache->recordDNSResult(response("both.test", {{"2001:DB8:0::1", 60}}));
    EXPECT_EQ(cache->reverseLookupHostname("2001:db8::1"), DNSHostnameLookupResult::unique("both.test", Source::dns));
    // The answer's 60 seconds replaced the hello's 600; with the old lifetime kept, the name would
    // still be found here.
    now += 60;
    EXPECT_EQ(cache->reverseLookupHostname("2001:db8::1"), DNSHostnameLookupResult::none());

    // A hello naming a live DNS answer's pair leaves the answer, its source and its lifetime; it
    // used to make it a hello's name, which names no connection without a hello of its own.
    cache->recordDNSResult(response("dns.test", {{"10.0.0.2", 60}}));
    cache->cache("10.0.0.2", "DNS.test");
    EXPECT_EQ(cache->reverseLookupHostname("10.0.0.2"), DNSHostnameLookupResult::unique("dns.test", Source::dns));
    // Shows that the hello did not extend the answer either: it ends after its own 60 seconds, not
    // after 600.
    now += 60;
    EXPECT_EQ(cache->reverseLookupHostname("10.0.0.2"), DNSHostnameLookupResult::none());
    // Once the answer has expired, the hello's name is remembered as any other.
    cache->recordDNSResult(response("dns.test", {{"10.0.0.2", 60}}));
    // Exactly at the expiry the answer no longer blocks the hello, and the source changes to sni.
    now += 60;
    cache->cache("10.0.0.2", "dns.test");
    EXPECT_EQ(cache->reverseLookupHostname("10.0.0.2"), DNSHostnameLookupResult::unique("dns.test", Source::sni));
}

TEST_F(DNSCachingServiceTest, PerKeyLimitsDropTheOldestObservation) {
    auto cache = make();
    for (int i = 0; i < 9; ++i) {
        cache->recordDNSResult(response("host" + std::to_string(i) + ".test", {{"10.0.0.1", 300}}));
        // Distinct observation times make host0 the oldest for certain. Nine seconds in all stay
        // far below the TTL of 300, so only the limit of 8 can remove a name.
        now += 1;
    }
    EXPECT_EQ(cache->reverseLookupHostname("10.0.0.1"), DNSHostnameLookupResult::ambiguous(8));
    EXPECT_EQ(cache->lookupIP("host0.test"), std::nullopt);
    EXPECT_EQ(cache->lookupIP("host1.test"), "10.0.0.1");

    // Seventeen addresses in one answer share one observation time: any one of them goes.
    std::vector<std::pair<std::string, std::uint32_t>> many;
    for (int i = 0; i < 17; ++i) many.push_back({"10.1.0." + std::to_string(i), 300});
    cache->recordDNSResult(response("wide.test", many));
    const auto state = cache->stateSnapshot();
    EXPECT_EQ(state.mappingsByHostname.at("wide.test").size(), 16u);
    expectConsistent(state, DNSCacheLimits::fromPreferences(50000, 3600));
}

TEST_F(DNSCachingServiceTest, TotalLimitEvictsInOrderOfLatestInsertion) {
    auto cache = make(fixed(2));
    cache->cache("10.0.0.1", "a.test");
    cache->cache("10.0.0.2", "b.test");
    // The tokens are now a/1, b/2, a/3. Adding c makes three mappings against a limit of 2: a/1 is
    // stale and removes nothing, then b/2 removes b. The clock never moves, so insertion order
    // alone decides.
    cache->cache("10.0.0.1", "a.test");  // refreshed: moves behind b
    cache->cache("10.0.0.3", "c.test");
    EXPECT_EQ(cache->lookupIP("a.test"), "10.0.0.1");
    EXPECT_EQ(cache->lookupIP("b.test"), std::nullopt);
    EXPECT_EQ(cache->lookupIP("c.test"), "10.0.0.3");

    // A preference of 0 entries still allows one.
    auto tiny = make(std::nullopt, [] { return DNSCacheLimits::fromPreferences(0, 3600); });
    tiny->cache("10.0.0.1", "a.test");
    // With room for one mapping the newer pair displaces the older, leaving one entry, one
    // hostname and one address.
    tiny->cache("10.0.0.2", "b.test");
    EXPECT_EQ(tiny->runtimeSnapshot(), (DNSCachingService::RuntimeSnapshot{1, 1, 1, 3600, 1}));
    EXPECT_EQ(tiny->lookupIP("b.test"), "10.0.0.2");
}

TEST_F(DNSCachingServiceTest, LookupsDropExpiredMappingsAndPreferTheLatest) {
    auto cache = make();
    cache->recordDNSResult(response("multi.test", {{"10.0.0.1", 100}}));
    now += 10;
    cache->recordDNSResult(response("multi.test", {{"10.0.0.2", 100}}));
    EXPECT_EQ(cache->lookupIP("multi.test"), "10.0.0.2");
    // The clock stands at 105 seconds; the mappings expire at 100 and 110.
    now += 95;  // the first has expired, the second not
    // The expired mapping still counts until a lookup touches its key. The reverse lookup of its
    // address then brings the count down to 1.
    EXPECT_EQ(cache->runtimeSnapshot().entryCount, 2);
    EXPECT_EQ(cache->reverseLookupHostname("10.0.0.1"), DNSHostnameLookupResult::none());
    EXPECT_EQ(cache->runtimeSnapshot().entryCount, 1);

    EXPECT_EQ(cache->lookupHostname("10.0.0.2"), (LookupDNSResult{"10.0.0.2", "multi.test", Source::dns, 1}));
    EXPECT_EQ(cache->lookupHostname("bogus"), (LookupDNSResult{"bogus", std::nullopt, std::nullopt, 0}));
    EXPECT_EQ(cache->lookupHostname(" 10.0.0.9 "), (LookupDNSResult{"10.0.0.9", std::nullopt, std::nullopt, 0}));
    EXPECT_EQ(cache->reverseLookupHostname("bogus"), DNSHostnameLookupResult::none());
    EXPECT_EQ(cache->lookupIP("bad..name"), std::nullopt);
}

TEST_F(DNSCachingServiceTest, OnlyResponsesWithAddressesAreRecorded) {
    auto cache = make();
    auto query = response("q.test", {{"10.0.0.1", 60}});
    query.isResponse = false;
    cache->recordDNSResult(query);
    // Since the query has resolutions, storeDNSResult passes it on unchanged and recordDNSResult
    // refuses it.
    cache->storeDNSResult(query);
    cache->recordDNSResult(response("empty.test", {}));
    cache->storeDNSResult(response("empty.test", {}));
    queue->runAll();
    EXPECT_TRUE(sink->batches.empty());
    EXPECT_EQ(cache->runtimeSnapshot().entryCount, 0);

    // Answers without resolutions: cached for the question name with the ceiling as lifetime.
    DNSParseResult answersOnly;
    answersOnly.queryName = "built.test";
    answersOnly.isResponse = true;
    answersOnly.answers = {"10.0.0.1", "10.0.0.2"};
    // Both addresses travel in one result and must therefore arrive as a single batch.
    cache->storeDNSResult(answersOnly);
    queue->runAll();
    ASSERT_EQ(sink->batches.size(), 1u);
    EXPECT_EQ(sink->batches[0], (std::vector<DNSStoredObservation>{{"built.test", "10.0.0.1", now, now + 3600},
                                                                    {"built.test", "10.0.0.2", now, now + 3600}}));
    // A non-positive ceiling among fixed limits caches nothing at all.
    auto closed = make(fixed(10, 8, 16, 0));
    // The lifetime is the smaller of 60 and 0, so the DNS path skips the record; the hello path
    // below stops at its own check of the ceiling.
    closed->recordDNSResult(response("x.test", {{"10.0.0.1", 60}}));
    closed->cache("10.0.0.1", "x.test");
    EXPECT_EQ(closed->runtimeSnapshot().entryCount, 0);
}

TEST_F(DNSCachingServiceTest, WarmUpTakesLiveObservationsThenPurges) {
    auto cache = make();
    // Of the five rows two are accepted: the third expires exactly now, the fourth has no lifetime
    // and the fifth has an invalid name. The first two normalize to one hostname.
    sink->stored = {
        {"live.test", "10.0.0.1", now - 100, now + 100},
        {"Live.Test", "10.0.0.2", now - 50, now + 500},
        {"expired.test", "10.0.0.3", now - 100, now},
        {"instant.test", "10.0.0.4", now + 10, now + 10},
        {"bad..name", "10.0.0.5", now, now + 10},
    };
    platform::ScopedLogCapture capture;
    cache->loadCacheFromDatabase();
    EXPECT_EQ(sink->fetchedAt, std::vector<double>{now});
    EXPECT_EQ(sink->purgedAt, std::vector<double>{now});
    // The second address wins because it was observed 50 seconds ago and the first 100; the later
    // expiry plays no part.
    EXPECT_EQ(cache->lookupIP("live.test"), "10.0.0.2");
    EXPECT_EQ(cache->runtimeSnapshot().entryCount, 2);
    EXPECT_TRUE(capture.contains("ℹ️ [Runtime][DNSCache] loadedMappings=5 totalMappings=2"));

    sink->failFetch = true;
    cache->loadCacheFromDatabase();
    // Still the single purge of the first load: a failed fetch must not lead to deletions in the
    // store.
    EXPECT_EQ(sink->purgedAt.size(), 1u);
    EXPECT_TRUE(capture.contains("❌ loadCacheFromDatabase with error = disk I/O error"));
}

TEST_F(DNSCachingServiceTest, EvictionTokensAreCutAndRebuilt) {
    auto one = make(fixed(1));
    for (int i = 0; i < 1025; ++i) one->cache("10.0.0.1", "h" + std::to_string(i) + ".test");
    // Every insert after the first evicts its predecessor, so 1025 inserts consume 1024 tokens.
    // The cut needs more than 1024, hence nothing is removed yet.
    EXPECT_EQ(one->stateSnapshot().evictionHead, 1024);
    one->cache("10.0.0.1", "last.test");  // 1025 consumed, 1026 stored: the consumed part goes
    auto state = one->stateSnapshot();
    EXPECT_EQ(state.evictionHead, 0);
    EXPECT_EQ(state.evictionTokens.size(), 1u);

    // Refreshing one pair leaves stale tokens; past 1024 unconsumed ones only the current stays.
    auto refreshed = make(fixed(100));
    for (int i = 0; i < 1025; ++i) refreshed->cache("10.0.0.1", "same.test");
    state = refreshed->stateSnapshot();
    // The head never moved here because the total limit was not reached. The 1025th token exceeds
    // the threshold of 1024, and the rebuild keeps the one whose generation is current.
    EXPECT_EQ(state.evictionTokens.size(), 1u);
    EXPECT_EQ(state.evictionTokens[0].generation, state.generation);
    expectConsistent(state, fixed(100));
}

TEST_F(DNSCachingServiceTest, StaysConsistentUnderConcurrentUse) {
    const auto limits = fixed(500, 4, 6, 50);
    auto cache = make(limits);
    std::vector<std::thread> threads;
    std::atomic<int> lookups{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Each thread produces 600 distinct pairs under its own address prefix, 3600 in
                // all against a limit of 500, so eviction runs constantly. The hostnames are
                // shared, so threads contend for the same inner maps.
                const std::string host = "h" + std::to_string((i * 7 + t) % 300) + ".test";
                const std::string ip = "10.0." + std::to_string(t) + "." + std::to_string(i % 200);
                if (i % 3 == 0) {
                    cache->cache(ip, host);
                } else {
                    cache->recordDNSResult(response(host, {{ip, static_cast<std::uint32_t>(1 + i % 90)}}));
                }
                cache->reverseLookupHostname(ip);
                if (cache->lookupIP(host)) ++lookups;
            }
        });
    }
    for (auto& th : threads) th.join();
    // Taken after all threads have joined, so the copy shows the final state.
    const auto state = cache->stateSnapshot();
    EXPECT_LE(state.mappingCount, 500);
    expectConsistent(state, limits);
    // Guards against an empty success: had no lookup ever found an address, the consistency checks
    // would say little.
    EXPECT_GT(lookups.load(), 0);
}

TEST(DNSCacheLimitsTest, PreferencesAreClampedFixedLimitsAreNot) {
    EXPECT_EQ(DNSCacheLimits::fromPreferences(0, 0), (DNSCacheLimits{1, 8, 16, 1.0}));
    EXPECT_EQ(DNSCacheLimits::fromPreferences(-5, 7200), (DNSCacheLimits{1, 8, 16, 7200.0}));
    EXPECT_EQ(DNSCacheLimits::fromPreferences(50000, 3600), (DNSCacheLimits{50000, 8, 16, 3600.0}));
}

}  // namespace
}  // namespace cg
