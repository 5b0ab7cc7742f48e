#include "database_test_support.h"

namespace cg {
namespace {

using testing::DatabaseServiceTest;
using Mode = DatabaseService::DatabaseMode;


class DNSObservationStoreTest : public DatabaseServiceTest {
protected:
    std::vector<std::string> pairs() {
        return texts("SELECT d.hostname || ' ' || i.ip_address || ' ' || CAST(i.createdAt AS INTEGER) || ' ' || "
                     "IFNULL(CAST(i.expiresAt AS INTEGER), 'NULL') || ' ' || CAST(d.createdAt AS INTEGER) "
                     "FROM ip_addresses i JOIN dns_entries d ON d.id = i.dns_entry_id ORDER BY i.id");
    }
};

TEST_F(DNSObservationStoreTest, BatchesUpdateOneRowPerPair) {
    auto service = extension();
    service->storeDNSObservations({{"a.example", "1.1.1.1", 100, 200}, {"a.example", "1.1.1.1", 110, 210}, {"b.example", "2.2.2.2", 105, 205}});
    EXPECT_EQ(pairs(), (std::vector<std::string>{"a.example 1.1.1.1 110 210 110", "b.example 2.2.2.2 105 205 105"}));
    // An older batch moves the host name's time back; a new address gains a row, the other keeps its times.
    service->storeDNSObservations({{"a.example", "3.3.3.3", 50, 60}});
    EXPECT_EQ(pairs(), (std::vector<std::string>{"a.example 1.1.1.1 110 210 50", "b.example 2.2.2.2 105 205 105",
                                                 "a.example 3.3.3.3 50 60 50"}));
    service->storeDNSObservations({});
    EXPECT_EQ(pairs().size(), 3u);
}

TEST_F(DNSObservationStoreTest, EntriesAreNormalisedAndLiveAtLeastOneSecond) {
    auto service = extension();
    dnsTTL = 0;
    const auto t = static_cast<std::int64_t>(wall->secondsSince1970());
    service->storeDNSEntries("WWW.Example.COM.", {"not an address", "2001:DB8::1", "10.0.0.1"});
    service->storeDNSEntries("empty..label", {"10.0.0.2"});
    service->storeDNSEntries("c.example", {"nope"});
    EXPECT_EQ(pairs(), (std::vector<std::string>{"www.example.com 2001:db8::1 " + std::to_string(t) + " " + std::to_string(t + 1) + " " + std::to_string(t),
                                                 "www.example.com 10.0.0.1 " + std::to_string(t) + " " + std::to_string(t + 1) + " " + std::to_string(t)}));
}

TEST_F(DNSObservationStoreTest, ReadsByNameOrAddressNewestFirst) {
    auto service = extension();
    service->storeDNSObservations({{"a.example", "1.1.1.1", 100, 200}, {"a.example", "2001:db8::1", 300, 400}, {"b.example", "1.1.1.1", 200, 250}});
    execute("INSERT INTO ip_addresses (ip_address, createdAt, expiresAt, dns_entry_id) VALUES ('5.5.5.5', 500, NULL, 1)");
    auto app = open(Mode::mainApp);
    using Obs = DNSStoredObservation;
    struct Case {
        std::optional<std::string> hostname, ip;
        std::int64_t limit;
        std::vector<Obs> expected;
    };
    const std::vector<Case> cases = {
        {"a.example", std::nullopt, 50, {Obs{"a.example", "2001:db8::1", 300, 400}, Obs{"a.example", "1.1.1.1", 100, 200}}},
        {std::nullopt, "1.1.1.1", 50, {Obs{"b.example", "1.1.1.1", 200, 250}, Obs{"a.example", "1.1.1.1", 100, 200}}},
        {"a.example", "1.1.1.1", 50, {Obs{"a.example", "1.1.1.1", 100, 200}}},
        {std::nullopt, "1.1.1.1", 0, {Obs{"b.example", "1.1.1.1", 200, 250}}},
        {std::nullopt, "2001:DB8::1", 50, {}},
        {std::nullopt, "2001:db8::1%en0", 50, {}},
        {std::nullopt, std::nullopt, 50, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(app->fetchDNSObservations(c.hostname, c.ip, c.limit), c.expected) << c.hostname.value_or("-") << c.ip.value_or("-");
    auto closed = DatabaseService::create(environment());
    EXPECT_THROW(closed->fetchDNSObservations(std::nullopt, std::nullopt, 1), DatabaseServiceError);
}

TEST_F(DNSObservationStoreTest, WarmUpReadsUnexpiredAndPurgeRemovesTheRest) {
    auto service = extension();
    service->storeDNSObservations({{"a.example", "1.1.1.1", 100, 200}, {"a.example", "2.2.2.2", 100, 300}, {"b.example", "3.3.3.3", 100, 150}});
    execute("INSERT INTO dns_entries (hostname, createdAt) VALUES ('c.example', 1);"
            "INSERT INTO ip_addresses (ip_address, createdAt, expiresAt, dns_entry_id) VALUES ('4.4.4.4', 1, NULL, 3)");
    const std::vector<DNSStoredObservation> unexpired = {{"a.example", "2.2.2.2", 100, 300}};
    EXPECT_EQ(service->fetchUnexpiredDNSObservations(200), unexpired);
    wall->set(250);
    EXPECT_EQ(service->fetchRecentDNSEntries(1), (std::map<std::string, std::vector<std::string>>{{"a.example", {"2.2.2.2"}}}));
    service->purgeExpiredDNSObservations(200);
    EXPECT_EQ(pairs(), std::vector<std::string>{"a.example 2.2.2.2 100 300 100"});
    EXPECT_EQ(texts("SELECT hostname FROM dns_entries"), std::vector<std::string>{"a.example"});
}

TEST_F(DNSObservationStoreTest, StoreWithoutConnectionLosesTheBatchOnce) {
    auto closed = DatabaseService::create(environment());
    platform::ScopedLogCapture capture;
    closed->storeDNSObservations({{"a.example", "1.1.1.1", 1, 2}, {"b.example", "1.1.1.1", 1, 2}});
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"❌ DatabaseService: Database not initialized or not connected. Cannot store DNS entries."});
    closed->purgeExpiredDNSObservations(1);
    EXPECT_THROW(closed->fetchUnexpiredDNSObservations(1), DatabaseServiceError);
    auto app = (extension(), open(Mode::mainApp));
    EXPECT_DEATH(app->storeDNSObservations({{"a.example", "1.1.1.1", 1, 2}}), "");
}

}  // namespace
}  // namespace cg
