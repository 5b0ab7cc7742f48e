/*
 * Drives the flow pool from a connection to its decision, its database record and its traffic
 * updates, with fakes around it. A call to add resolves the process from the token and the
 * destination through the DNS cache, asks the fixture's verdict callbacks and answers on the
 * calling thread. Records and reports go to a work queue, which most tests run by hand, so they
 * check the decision first, call runAll and then look at the sink. On that queue a record gets its
 * region from the delegate before it is written. Two hand-moved clocks make time limits exact.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "intake/flow_pool_service.h"
#include "intake_fakes.h"
#include "platform/log.h"

namespace cg {
namespace {

using intake_testing::TestDNSCache;
using intake_testing::tokenBytes;
using Kind = FlowPoolService::Decision::Kind;
using Verdict = ConnectionPolicyDecision;

constexpr pid_t kAppPid = 321;
// Has no entry in the fake resolver, so a token made with it stands for a program that can no
// longer be found.
constexpr pid_t kUnknownPid = 999;

int linesContaining(const platform::ScopedLogCapture& capture, std::string_view text) {
    // Copied once, so that both iterators belong to the same list even if a worker logs meanwhile.
    const auto messages = capture.messages();
    return static_cast<int>(
        std::count_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.find(text) != std::string::npos; }));
}

// Offers two ways to a process: findProcess, which may be slow in real use, and knownProcess,
// which answers from what is already known. Turning known off makes the second fail while the
// first still succeeds. The mutex lets worker threads ask while a test runs.
class FakeResolver final : public ProcessResolver {
public:
    std::shared_ptr<Process> findProcess(const platform::AuditToken& token, std::span<const std::uint8_t>) override {
        std::lock_guard<std::mutex> guard(mutex);
        auto found = byPid.find(token.pid);
        return found == byPid.end() ? nullptr : found->second;
    }
    std::shared_ptr<Process> knownProcess(std::span<const std::uint8_t> data) override {
        // Parses at most the first token-sized part, so data longer than a token is still
        // accepted; data that is too short gives no token and therefore no process.
        auto token = platform::AuditToken::fromBytes(data.data(), std::min(data.size(), platform::AuditToken::kSize));
        std::lock_guard<std::mutex> guard(mutex);
        if (!token || !known) return nullptr;
        auto found = byPid.find(token->pid);
        return found == byPid.end() ? nullptr : found->second;
    }
    std::mutex mutex;
    std::map<pid_t, std::shared_ptr<Process>> byPid;
    // Whether the processes are already known (else only findProcess finds them).
    bool known = true;
};

// Copies of the values a test looks at, so the checks do not depend on how long the pool keeps the
// flow and the process.
struct InsertedRecord {
    std::string ip;
    std::optional<std::string> hostname;
    std::optional<Flow::HostnameSource> source;
    Flow::SocketProtocol protocol;
    std::optional<std::string> regionCode;
    bool isBlocked;
    std::string processPath;
};

struct TrafficUpdate {
    std::string ip;
    std::optional<std::string> hostname;
    std::string processPath;
    std::int64_t sent;
    std::int64_t received;
    bool operator==(const TrafficUpdate&) const = default;
};

// Records what reaches the database, one call per transaction; can be made to stall until released.
class RecordingSink final : public FlowRecordSink {
public:
    void insertRecords(const std::vector<FlowRecord>& records) override {
        std::unique_lock<std::mutex> guard(mutex);
        // Counted and announced before the stall, so a test can wait until a writer is really
        // inside the database call. The record contents are added after the stall, so inserts
        // shows finished writes.
        ++entered;
        batches.push_back(records.size());
        changed.notify_all();
        // Waiting gives up the mutex, so a second writer can enter while the first one hangs.
        changed.wait(guard, [&] { return !stalled; });
        for (const auto& record : records) {
            const Flow& flow = *record.flow;
            inserts.push_back({flow.ip(), flow.hostname(), flow.hostnameSource(), flow.socketProtocol(), flow.regionCode(),
                               flow.isBlocked(), record.process->executablePath()});
        }
        changed.notify_all();
    }
    void updateFlowTraffic(const std::vector<FlowTrafficUpdate>& changes) override {
        std::lock_guard<std::mutex> guard(mutex);
        updateBatches.push_back(changes.size());
        // Flattens the batch in its order; updateBatches keeps the sizes, so tests can check
        // contents and grouping separately.
        for (const auto& c : changes) updates.push_back({c.ip, c.hostname, c.process->executablePath(), c.bytesSentDelta, c.bytesReceivedDelta});
    }
    // Waits (bounded, so a broken pipeline fails instead of hanging) until the predicate holds.
    template <typename Predicate>
    bool waitUntil(Predicate predicate) {
        // The predicate runs with this mutex held, so it may read the sink's fields directly but
        // must not lock the mutex itself. The result is false when 30 seconds pass without it
        // holding.
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, std::chrono::seconds(30), [&] { return predicate(); });
    }
    void release() {
        std::lock_guard<std::mutex> guard(mutex);
        // Changed under the mutex, so a writer that is just testing the flag cannot miss the
        // wake-up.
        stalled = false;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool stalled = false;
    int entered = 0;
    std::vector<std::size_t> batches;
    std::vector<std::size_t> updateBatches;
    std::vector<InsertedRecord> inserts;
    std::vector<TrafficUpdate> updates;
};

// Answers region lookups from a map and notes the addresses asked for. A test can place one action
// inside a lookup to make something else happen while that lookup is still out.
class FakeRegions final : public FlowPoolServiceDelegate {
public:
    std::optional<std::string> regionCodeForIP(FlowPoolService&, const std::string& ip,
                                               const std::optional<std::string>&) override {
        std::function<void()> action;
        {
            std::lock_guard<std::mutex> guard(mutex);
            asked.push_back(ip);
            // Taken out and cleared, so the action runs for one lookup; a nested or later lookup
            // finds none.
            action = std::move(duringLookup);
            duringLookup = nullptr;
        }
        // Runs without the mutex, since the action may drive the queue and lead back into this
        // function, which would then lock the same mutex twice.
        if (action) action();
        std::lock_guard<std::mutex> guard(mutex);
        auto found = regions.find(ip);
        return found == regions.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    std::mutex mutex;
    std::map<std::string, std::string> regions;
    std::vector<std::string> asked;
    std::function<void()> duringLookup;
};

// What a verdict callback was given. Comparing it shows which name and address the decision rested
// on, which the decision itself does not tell.
struct VerdictCall {
    std::optional<std::string> hostname;
    std::optional<Flow::HostnameSource> source;
    std::string ip;
    std::string processName;
    std::optional<std::int64_t> remotePort;
};

class FlowPoolServiceTest : public ::testing::Test {
protected:
    FlowPoolServiceTest() {
        resolver->byPid[kAppPid] = std::make_shared<Process>(0, "curl", "/usr/bin/curl", 501, 0, 0, 0);
        // Gives the fixture one address named by a DNS answer and, below, one named by an earlier
        // server name. The road cases treat these two kinds of name differently.
        dns.addDNS("api.example.com", {"203.0.113.7"});
        dns.addSNI("192.0.2.44", "seen.example");
        service = make(queue);
        service->setDelegate(regions);
    }

    // Builds a pool over the fixture's fakes with limits chosen by the test. Tests with their own
    // limits create a second pool this way; it shares the sink, cache and meter with the first.
    // The callbacks hold this, so a pool must not be asked for a verdict after the fixture is
    // gone.
    std::shared_ptr<FlowPoolService> make(std::shared_ptr<platform::Queue> workQueue, std::size_t maxQueued = 4096,
                                          std::size_t maxQueuedReports = 4096, std::size_t maxBatch = 512,
                                          std::size_t maxBatchWhenBehind = 8192,
                                          std::size_t maxQueuedBlocked = BlockedFlowRecordThrottle::defaultCapacity) {
        FlowPoolService::Environment environment;
        environment.verdict = [this](const Flow* flow, const Process* process, const ConnectionPolicyContext& context) {
            verdictCalls.push_back({flow->hostname(), flow->hostnameSource(), flow->ip(), process->name(), context.remotePort});
            return verdict;
        };
        environment.verdictFromMemory = [this](const Flow* flow, const Process* process,
                                               const ConnectionPolicyContext& context) -> std::optional<Verdict> {
            // Noted before the memory check, so a call that ends undecided appears in the list as
            // well.
            verdictCalls.push_back({flow->hostname(), flow->hostnameSource(), flow->ip(), process->name(), context.remotePort});
            if (!verdictInMemory) return std::nullopt;
            return verdict;
        };
        environment.blockWithoutHostname = [this](const Flow& flow, const Process*, const ConnectionPolicyContext&,
                                                  bool* undecidedFromMemory) -> std::optional<Verdict> {
            // A non-null pointer marks the road that may not wait; the pointer is then used to say
            // that memory alone could not settle the question.
            addressOnlyCalls.push_back({flow.hostname(), flow.ip(), undecidedFromMemory != nullptr});
            if (undecidedFromMemory) *undecidedFromMemory = !addressOnlyInMemory;
            return blockWithoutHostname;
        };
        environment.blockRuleMatch = [this](const Flow*, const Process*) { return blockRuleMatch; };
        environment.blocklistMatch = [this](const std::optional<std::string>&, const std::string&) { return blocklistMatch; };
        environment.dnsCache = dns.cache;
        environment.processResolver = resolver;
        environment.sink = sink;
        environment.trafficMeter = meter;
        environment.wallClock = clock;
        environment.clock = steady;
        environment.queue = std::move(workQueue);
        environment.maxQueuedInserts = maxQueued;
        environment.maxQueuedReportUpdates = maxQueuedReports;
        environment.maxInsertBatch = maxBatch;
        environment.maxInsertBatchWhenBehind = maxBatchWhenBehind;
        environment.maxQueuedBlockedInserts = maxQueuedBlocked;
        // Read when the pool is made, so a test must set gatherDelay before calling make; the pool
        // from the constructor has no delay.
        environment.gatherDelay = gatherDelay;
        return FlowPoolService::create(std::move(environment));
    }

    SocketFlow flowTo(const std::string& host, std::uint16_t port, std::int32_t protocol = 6) {
        SocketFlow flow;
        flow.sourceAppAuditToken = tokenBytes(kAppPid, 77);
        flow.remoteFlowEndpoint = NetworkEndpoint::hostPort(host, port);
        flow.socketProtocol = protocol;
        // A fresh identifier makes two flows to the same host two separate connections, as reports
        // and the traffic meter need.
        flow.identifier = UUID::random();
        return flow;
    }

    TestDNSCache dns;
    std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<TrafficMeter> meter = std::make_shared<TrafficMeter>();
    // Wall time stamps blocked entries and drives the window for repeated blocked records.
    std::shared_ptr<platform::ManualWallClock> clock = std::make_shared<platform::ManualWallClock>(1.7e9);
    // Steady time drives the interval between merged log lines. Keeping the clocks apart lets a
    // test move one without the other.
    std::shared_ptr<platform::ManualClock> steady = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::ManualQueue> queue = std::make_shared<platform::ManualQueue>("flowpool");
    std::shared_ptr<FakeRegions> regions = std::make_shared<FakeRegions>();
    platform::Duration gatherDelay{};
    Verdict verdict = Verdict::allowed;
    // False plays a program whose verdict would need slow work first, so the memory callback gives
    // nothing.
    bool verdictInMemory = true;
    std::optional<BlockRuleMatch> blockRuleMatch;
    std::optional<BlocklistMatch> blocklistMatch;
    // Filled on the thread that calls add and without a lock, so tests must call add from their
    // own thread.
    std::vector<VerdictCall> verdictCalls;
    // What the address-only block check answers, and what it was asked.
    std::optional<Verdict> blockWithoutHostname;
    bool addressOnlyInMemory = true;
    struct AddressOnlyCall {
        std::optional<std::string> hostname;
        std::string ip;
        bool fromMemory;
    };
    std::vector<AddressOnlyCall> addressOnlyCalls;
    // Declared last, so it is released before the fakes and settings its callbacks use.
    std::shared_ptr<FlowPoolService> service;
};

// ---- the verdict road ----

struct RoadCase {
    const char* name;
    std::string host;
    std::uint16_t port;
    std::int32_t protocol;
    std::optional<std::string> overrideSNI;
    // True lets the pool hold back its decision and ask for the first bytes; false forces a
    // decision with what is known now.
    bool inspection;
    Kind expected;
    // The destination the verdict saw, when it was asked.
    std::optional<std::string> decidedHostname;
    std::optional<Flow::HostnameSource> decidedSource;
};

class FlowPoolRoadTest : public FlowPoolServiceTest, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(FlowPoolRoadTest, DecidesOrAsksForTheServerName) {
    // The case is run through add alone; the queue is left idle because the decision must not
    // depend on it.
    const auto& c = GetParam();
    auto flow = flowTo(c.host, c.port, c.protocol);
    auto decision = service->add(&flow, c.overrideSNI, c.inspection);
    EXPECT_EQ(decision.kind, c.expected);
    // Asking for more data must happen before a verdict is sought, otherwise a decision without
    // the name would already have been taken.
    if (c.expected == Kind::needMoreDataForSNI) {
        EXPECT_TRUE(verdictCalls.empty());
        return;
    }
    ASSERT_EQ(verdictCalls.size(), 1u);
    EXPECT_EQ(verdictCalls[0].hostname, c.decidedHostname);
    EXPECT_EQ(verdictCalls[0].source, c.decidedSource);
    EXPECT_EQ(verdictCalls[0].remotePort, c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlowPoolRoadTest,
    ::testing::Values(
        RoadCase{"BareAddressIsInspected", "198.51.100.1", 443, 6, std::nullopt, true, Kind::needMoreDataForSNI, std::nullopt, std::nullopt},
        RoadCase{"BareAddressWithoutInspectionIsDecided", "198.51.100.1", 443, 6, std::nullopt, false, Kind::allowed, std::nullopt, std::nullopt},
        RoadCase{"UDPAlsoInspected", "198.51.100.1", 443, 17, std::nullopt, true, Kind::needMoreDataForSNI, std::nullopt, std::nullopt},
        RoadCase{"DNSIsNeverInspected", "198.51.100.1", 53, 17, std::nullopt, true, Kind::allowed, std::nullopt, std::nullopt},
        RoadCase{"OtherProtocolsAreNotInspected", "198.51.100.1", 443, 1, std::nullopt, true, Kind::allowed, std::nullopt, std::nullopt},
        RoadCase{"NameOnlyFromAnEarlierServerNameIsInspected", "192.0.2.44", 443, 6, std::nullopt, true,
                 Kind::needMoreDataForSNI, std::nullopt, std::nullopt},
        // A name seen only in an earlier hello to the address is no name of this flow: it decided
        // nameless flows to a server whose TLS name was blocked.
        RoadCase{"NameOnlyFromAnEarlierServerNameIsNotUsedWithoutInspection", "192.0.2.44", 9999, 17, std::nullopt, false,
                 Kind::allowed, std::nullopt, std::nullopt},
        RoadCase{"NameOnlyFromAnEarlierServerNameIsNotUsedForDNS", "192.0.2.44", 53, 17, std::nullopt, true, Kind::allowed,
                 std::nullopt, std::nullopt},
        RoadCase{"ServerNameOverrideIsDecided", "192.0.2.44", 443, 6, "Seen.Example", true, Kind::allowed, "seen.example",
                 Flow::HostnameSource::sni},
        RoadCase{"OverrideThatDoesNotNormaliseIsNoOverride", "198.51.100.1", 443, 6, "10.1.1.1", true,
                 Kind::needMoreDataForSNI, std::nullopt, std::nullopt},
        RoadCase{"NameEndpointIsDecided", "api.example.com", 443, 6, std::nullopt, true, Kind::allowed, "api.example.com",
                 Flow::HostnameSource::endpoint},
        // The DNS cache's one name for an address decided its TLS and QUIC connections without
        // their hello: a blocked site passed where the address was resolved for another name.
        RoadCase{"AddressNamedByDNSIsInspected", "203.0.113.7", 443, 6, std::nullopt, true, Kind::needMoreDataForSNI,
                 std::nullopt, std::nullopt},
        RoadCase{"QUICToAnAddressNamedByDNSIsInspected", "203.0.113.7", 443, 17, std::nullopt, true, Kind::needMoreDataForSNI,
                 std::nullopt, std::nullopt},
        RoadCase{"ServerNameDecidesOverTheDNSName", "203.0.113.7", 443, 6, "Other.Example", true, Kind::allowed, "other.example",
                 Flow::HostnameSource::sni},
        RoadCase{"DNSNameDecidesWhenNoServerNameCame", "203.0.113.7", 443, 6, std::nullopt, false, Kind::allowed,
                 "api.example.com", Flow::HostnameSource::dns},
        RoadCase{"DNSNameDecidesDNSTraffic", "203.0.113.7", 53, 17, std::nullopt, true, Kind::allowed, "api.example.com",
                 Flow::HostnameSource::dns}),
    [](const ::testing::TestParamInfo<RoadCase>& info) { return info.param.name; });

// A connection known only by its address used to wait for its first bytes even when its block
// could not change with a name; the handshake then reached the blocked server.
TEST_F(FlowPoolServiceTest, ABlockNoNameCouldLiftIsGivenWithoutWaitingForTheName) {
    struct Case {
        const char* name;
        std::string host;
        // What the address-only check answers: a block that holds whatever the name turns out to
        // be, or nothing when a name could change it.
        std::optional<Verdict> addressOnly;
        // Chooses addWithoutWaiting instead of add.
        bool fromMemory;
        bool inMemory;
        std::optional<Kind> expected;  // nothing: left to a worker
        // The hostname in the blocked entry, which may differ from what decided: the check itself
        // is given no name.
        std::optional<std::string> recordedAs;
    };
    // NotInMemory has a block to give but no answer at hand, so the non-waiting call returns
    // nothing at all, neither a block nor a request for more data. NameCouldLiftIt gets no block
    // from the check and therefore waits for the server name.
    const Case cases[] = {
        {"AddressRule", "198.51.100.1", Verdict::blockedByBlockList, false, true, Kind::blockedByBlockList, std::nullopt},
        {"BlockAll", "198.51.100.1", Verdict::blockedByBlockAll, false, true, Kind::blockedByBlockAll, std::nullopt},
        {"SubscribedList", "198.51.100.1", Verdict::blockedBySubscribedBlocklist, false, true, Kind::blockedByBlockList, std::nullopt},
        {"NameCouldLiftIt", "198.51.100.1", std::nullopt, false, true, Kind::needMoreDataForSNI, std::nullopt},
        {"FromMemory", "198.51.100.1", Verdict::blockedByBlockList, true, true, Kind::blockedByBlockList, std::nullopt},
        {"NotInMemory", "198.51.100.1", Verdict::blockedByBlockList, true, false, std::nullopt, std::nullopt},
        // A name guessed from an earlier server name is not what decides.
        {"GuessedNameIsLeftOut", "192.0.2.44", Verdict::blockedByBlockList, false, true, Kind::blockedByBlockList, std::nullopt},
        // An address the DNS named waits for its hello too, unless the block needs no name; no
        // hello comes then, and the DNS name is the one the record can show.
        {"DNSNamedAddress", "203.0.113.7", Verdict::blockedByBlockList, false, true, Kind::blockedByBlockList,
         "api.example.com"},
        {"DNSNamedAddressWaitsForItsHello", "203.0.113.7", std::nullopt, false, true, Kind::needMoreDataForSNI, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        verdictCalls.clear();
        addressOnlyCalls.clear();
        sink->inserts.clear();
        blockWithoutHostname = c.addressOnly;
        addressOnlyInMemory = c.inMemory;
        auto flow = flowTo(c.host, 443);
        // The two calls differ in type; the conditional turns the plain decision of add into an
        // optional, so the checks below serve both.
        const auto decision =
            c.fromMemory ? service->addWithoutWaiting(&flow, std::nullopt, true) : service->add(&flow, std::nullopt, true);
        ASSERT_EQ(addressOnlyCalls.size(), 1u);
        EXPECT_EQ(addressOnlyCalls[0].hostname, std::nullopt);
        EXPECT_EQ(addressOnlyCalls[0].ip, c.host);
        EXPECT_EQ(addressOnlyCalls[0].fromMemory, c.fromMemory);
        // The address-only check replaces the normal verdict on this road, so asking both would be
        // one question too many.
        EXPECT_TRUE(verdictCalls.empty());
        ASSERT_EQ(decision.has_value(), c.expected.has_value());
        // An undecided case has no kind or entry to look at.
        if (!decision) continue;
        EXPECT_EQ(decision->kind, *c.expected);
        // A block comes with its entry, while a request for more data has none, since nothing has
        // been blocked yet.
        EXPECT_EQ(decision->entry.has_value(), *c.expected != Kind::needMoreDataForSNI);
        if (!decision->entry) continue;
        EXPECT_EQ(decision->entry->destination.ip, c.host);
        EXPECT_EQ(decision->entry->destination.hostname, c.recordedAs);
    }
    // With a name the flow carries itself, the check is never needed.
    addressOnlyCalls.clear();
    auto named = flowTo("api.example.com", 443);
    service->add(&named, std::nullopt, true);
    EXPECT_TRUE(addressOnlyCalls.empty());
}

// A null flow has no process and no destination to judge. It passes even though an override is
// given, and it leaves neither a verdict call nor a record.
TEST_F(FlowPoolServiceTest, ANonSocketFlowIsAllowedWithoutRecord) {
    EXPECT_EQ(service->add(nullptr, "example.com", true).kind, Kind::allowed);
    queue->runAll();
    EXPECT_TRUE(verdictCalls.empty());
    EXPECT_TRUE(sink->inserts.empty());
    EXPECT_FALSE(service->blockedEntryForECHOuterName(nullptr, "example.com"));
}

TEST_F(FlowPoolServiceTest, AServerNameOverrideIsRememberedForTheAddress) {
    // Puts a DNS name on a second address, so the last case can add a different server name to an
    // address that already has one.
    dns.addDNS("shared.example", {"203.0.113.8"});
    struct Case {
        const char* name;
        std::string ip;
        std::string serverName;
        DNSHostnameLookupResult remembered;
        // What a later connection to the address without a hello (plain HTTP) is decided with.
        std::optional<std::string> laterHostname;
        std::optional<Flow::HostnameSource> laterSource;
    };
    const Case cases[] = {
        {"NewAddress", "198.51.100.5", "fresh.example", DNSHostnameLookupResult::unique("fresh.example", Flow::HostnameSource::sni),
         std::nullopt, std::nullopt},
        // The hello's name stood in for the DNS answer's, and its connections without a hello
        // then went nameless: plain HTTP to a blocked name passed once its HTTPS was blocked.
        {"NameOfTheDNSAnswerKeepsTheAnswer", "203.0.113.7", "API.example.com",
         DNSHostnameLookupResult::unique("api.example.com", Flow::HostnameSource::dns), "api.example.com",
         Flow::HostnameSource::dns},
        {"AnotherNameJoinsTheDNSAnswer", "203.0.113.8", "other.example", DNSHostnameLookupResult::ambiguous(2), std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto flow = flowTo(c.ip, 443);
        ASSERT_EQ(service->add(&flow, c.serverName, true).kind, Kind::allowed);
        EXPECT_EQ(dns.cache->reverseLookupHostname(c.ip), c.remembered);
        verdictCalls.clear();
        // Carries no name of its own and is not inspected, so its verdict shows what the cache
        // alone contributes.
        auto plain = flowTo(c.ip, 80);
        ASSERT_EQ(service->add(&plain, std::nullopt, false).kind, Kind::allowed);
        ASSERT_EQ(verdictCalls.size(), 1u);
        EXPECT_EQ(verdictCalls[0].hostname, c.laterHostname);
        EXPECT_EQ(verdictCalls[0].source, c.laterSource);
    }
    // The server name also works in the other direction: looking up the name now gives the address
    // it was seen with.
    EXPECT_EQ(dns.cache->lookupIP("fresh.example"), "198.51.100.5");
}

TEST_F(FlowPoolServiceTest, AllowedFlowIsRecordedWithItsRegionAndMetered) {
    regions->regions["203.0.113.7"] = "DE";
    auto flow = flowTo("api.example.com", 443);
    EXPECT_EQ(service->add(&flow, std::nullopt, true), FlowPoolService::Decision::allowed());
    // add has returned but the queue has not run, so the record is still waiting to be written.
    EXPECT_EQ(service->runtimeSnapshot().pendingInsertTasks, 1);
    queue->runAll();
    ASSERT_EQ(sink->inserts.size(), 1u);
    const auto& record = sink->inserts[0];
    EXPECT_EQ(record.ip, "203.0.113.7");
    EXPECT_EQ(record.hostname, "api.example.com");
    EXPECT_EQ(record.regionCode, "DE");
    EXPECT_EQ(record.protocol, Flow::SocketProtocol::tcp);
    EXPECT_EQ(record.processPath, "/usr/bin/curl");
    EXPECT_EQ(meter->trackedFlowCount(), 1u);
    // Equal to a fresh snapshot: nothing pending, no region lookup out and no record dropped.
    EXPECT_EQ(service->runtimeSnapshot(), FlowPoolService::RuntimeSnapshot{});
}

TEST_F(FlowPoolServiceTest, WithoutDelegateFlowsHaveNoRegion) {
    // Takes away the delegate the fixture installed; the record must still be written, just
    // without a region.
    service->setDelegate({});
    auto flow = flowTo("api.example.com", 443);
    service->add(&flow, std::nullopt, true);
    queue->runAll();
    ASSERT_EQ(sink->inserts.size(), 1u);
    EXPECT_EQ(sink->inserts[0].regionCode, std::nullopt);
}

TEST_F(FlowPoolServiceTest, WithoutProcessOrDestinationTheFlowIsDecidedForTheSystemNetworkProcess) {
    platform::ScopedLogCapture capture;
    SocketFlow flow;
    flow.sourceAppAuditToken = tokenBytes(kUnknownPid, 1);
    flow.socketProtocol = 6;
    EXPECT_EQ(service->add(&flow, std::nullopt, false).kind, Kind::allowed);
    EXPECT_TRUE(capture.contains("Could not find process from socketFlow = SocketFlow("));
    ASSERT_EQ(verdictCalls.size(), 1u);
    EXPECT_EQ(verdictCalls[0].processName, "System Network Process");
    EXPECT_EQ(verdictCalls[0].ip, "<unknown>");
    EXPECT_EQ(verdictCalls[0].hostname, std::nullopt);
}

// One user's burst of flows whose program is gone (sockets closed at once) wrote a line per flow,
// tens of megabytes in seconds: the lines are merged, one per 10 s, each counting those merged.
TEST_F(FlowPoolServiceTest, FlowsWithoutAProgramAreLoggedInOneCountedLinePerInterval) {
    platform::ScopedLogCapture capture;
    auto unresolved = [&] {
        SocketFlow flow;
        flow.sourceAppAuditToken = tokenBytes(kUnknownPid, 1);
        flow.remoteFlowEndpoint = NetworkEndpoint::hostPort("192.0.2.9", 9);
        flow.socketProtocol = 17;
        flow.identifier = UUID::random();
        EXPECT_EQ(service->add(&flow, std::nullopt, false).kind, Kind::allowed);
    };
    auto lines = [&] {
        std::vector<std::string> found;
        for (const auto& m : capture.messages()) {
            if (m.find("Could not find process from socketFlow = ") != std::string::npos) found.push_back(m);
        }
        return found;
    };
    // The first flow writes a line at once, without a count because nothing has been merged yet;
    // the other 4999 are merged.
    for (int i = 0; i < 5000; ++i) unresolved();
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].find("more like it"), std::string::npos) << lines()[0];
    // One second short of the interval: this flow joins the merged ones, which makes 5000.
    steady->advance(std::chrono::seconds(9));
    unresolved();
    EXPECT_EQ(lines().size(), 1u) << "a line within the interval";
    // Completes the 10 seconds. The next flow writes the second line, which reports the 5000
    // merged since the first and does not count itself.
    steady->advance(std::chrono::seconds(1));
    unresolved();
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_NE(lines()[1].find("(5000 more like it since)"), std::string::npos) << lines()[1];
    // Every one of them was still decided.
    EXPECT_EQ(verdictCalls.size(), 5002u);
}

struct BlockedCase {
    const char* name;
    Verdict verdict;
    // The rule is looked up separately from the verdict, so it can be missing even though the
    // verdict was a block.
    std::optional<BlockRuleMatch> ruleMatch;
    std::optional<BlocklistMatch> listMatch;
    Kind expectedKind;
    RecentBlockedScope expectedScope;
    std::optional<std::string> expectedListName;
};

class FlowPoolBlockedTest : public FlowPoolServiceTest, public ::testing::WithParamInterface<BlockedCase> {};

// Sets the verdict and what the two match lookups answer, then checks that the entry handed back
// with the block describes the program, the destination and the reason. The entry is there as soon
// as add returns; the record needs the queue.
TEST_P(FlowPoolBlockedTest, BlockedFlowsCarryTheirEntry) {
    const auto& c = GetParam();
    verdict = c.verdict;
    blockRuleMatch = c.ruleMatch;
    blocklistMatch = c.listMatch;
    auto flow = flowTo("api.example.com", 8443);
    auto decision = service->add(&flow, std::nullopt, true);
    EXPECT_EQ(decision.kind, c.expectedKind);
    ASSERT_TRUE(decision.entry);
    // A block is final, so it carries an entry and no request for the user.
    EXPECT_FALSE(decision.request);
    const auto& entry = *decision.entry;
    EXPECT_EQ(entry.scope, c.expectedScope);
    EXPECT_EQ(entry.blocklistName, c.expectedListName);
    EXPECT_EQ(entry.process.executablePath, "/usr/bin/curl");
    EXPECT_EQ(entry.process.pid, kAppPid);
    EXPECT_EQ(entry.destination.hostname, "api.example.com");
    EXPECT_EQ(entry.destination.ip, "203.0.113.7");
    EXPECT_EQ(entry.destination.port, 8443);
    EXPECT_EQ(entry.destination.socketProtocol, "tcp");
    // Built from name, port and protocol; the hostname stands in it, not the address.
    EXPECT_EQ(entry.destination.id, "api.example.com:8443:tcp");
    EXPECT_EQ(entry.firstBlockedAt, 1.7e9);
    EXPECT_EQ(entry.occurrenceCount, 1);
    queue->runAll();
    ASSERT_EQ(sink->inserts.size(), 1u);
    EXPECT_FALSE(sink->inserts[0].isBlocked);
    // Blocked connections carry no traffic worth metering, so the meter must not track them.
    EXPECT_EQ(meter->trackedFlowCount(), 0u);
}

// When the rule is gone by the time it is looked up, the scope falls back to application. A
// subscribed list that is gone keeps its scope but loses its name. A subscribed-list verdict and a
// rule verdict both surface as the same kind; the scope tells them apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlowPoolBlockedTest,
    ::testing::Values(
        BlockedCase{"ApplicationRule", Verdict::blockedByBlockList, BlockRuleMatch{BlockRuleMatchScope::application, "/usr/bin/curl"},
                    std::nullopt, Kind::blockedByBlockList, RecentBlockedScope::application, std::nullopt},
        BlockedCase{"DomainRule", Verdict::blockedByBlockList, BlockRuleMatch{BlockRuleMatchScope::domain, "api.example.com"},
                    std::nullopt, Kind::blockedByBlockList, RecentBlockedScope::domain, std::nullopt},
        BlockedCase{"RuleGoneMeanwhile", Verdict::blockedByBlockList, std::nullopt, std::nullopt, Kind::blockedByBlockList,
                    RecentBlockedScope::application, std::nullopt},
        BlockedCase{"SubscribedList", Verdict::blockedBySubscribedBlocklist, std::nullopt,
                    BlocklistMatch{"ads", "Ad Servers", "example.com"}, Kind::blockedByBlockList, RecentBlockedScope::blocklist,
                    "Ad Servers"},
        BlockedCase{"SubscribedListGoneMeanwhile", Verdict::blockedBySubscribedBlocklist, std::nullopt, std::nullopt,
                    Kind::blockedByBlockList, RecentBlockedScope::blocklist, std::nullopt},
        BlockedCase{"BlockAll", Verdict::blockedByBlockAll, std::nullopt, std::nullopt, Kind::blockedByBlockAll,
                    RecentBlockedScope::blockAll, std::nullopt}),
    [](const ::testing::TestParamInfo<BlockedCase>& info) { return info.param.name; });

// The limit applies to records alone: the five attempts are each blocked and each get an entry,
// yet just one record is written.
TEST_F(FlowPoolServiceTest, RepeatedBlockedAttemptsAreRecordedOncePerWindow) {
    verdict = Verdict::blockedByBlockAll;
    for (int i = 0; i < 5; ++i) {
        auto flow = flowTo("api.example.com", 443);
        auto decision = service->add(&flow, std::nullopt, true);
        EXPECT_EQ(decision.kind, Kind::blockedByBlockAll);
        EXPECT_TRUE(decision.entry);
        // Attempts fall at 0, 1.9, 3.8, 5.7 and 7.6 seconds, inside the 10 second window; the
        // clock then stands at 9.5.
        clock->advance(1.9);
    }
    queue->runAll();
    EXPECT_EQ(sink->inserts.size(), 1u);
    clock->advance(1.0);  // 10.5 s after the first
    // Written in different case on purpose: it is the same destination, so the new record is due
    // to the window having passed and not to a new key.
    auto flow = flowTo("API.example.com", 443);
    service->add(&flow, std::nullopt, true);
    queue->runAll();
    EXPECT_EQ(sink->inserts.size(), 2u);
}

TEST_F(FlowPoolServiceTest, WithoutWaitingAnswersWhatNeedsNothingSlowAndRecordsOnlyThen) {
    struct Case {
        const char* name;
        bool processKnown;
        bool verdictInMemory;
        Verdict verdict;
        std::optional<Kind> expected;
        std::size_t recorded;
    };
    // The three undecided cases cover the three reasons to hand a flow to a worker: its process,
    // its verdict, or a question to the user. They must leave no record, since the worker's later
    // call decides the flow and would otherwise record it a second time.
    const std::vector<Case> cases = {
        {"allowed", true, true, Verdict::allowed, Kind::allowed, 1},
        {"blocked", true, true, Verdict::blockedByBlockList, Kind::blockedByBlockList, 1},
        {"process_not_known_yet", false, true, Verdict::allowed, std::nullopt, 0},
        {"program_not_classified_yet", true, false, Verdict::allowed, std::nullopt, 0},
        {"user_to_be_asked", true, true, Verdict::askUser, std::nullopt, 0},
    };
    std::uint16_t port = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink->inserts.clear();
        resolver->known = c.processKnown;
        verdictInMemory = c.verdictInMemory;
        verdict = c.verdict;
        auto flow = flowTo("api.example.com", ++port);
        const auto decision = service->addWithoutWaiting(&flow, std::nullopt, true);
        ASSERT_EQ(decision.has_value(), c.expected.has_value());
        // Run for undecided cases too, so that a record queued by mistake would show up.
        queue->runAll();
        EXPECT_EQ(sink->inserts.size(), c.recorded);
        if (!decision) continue;
        EXPECT_EQ(decision->kind, *c.expected);
        // The two decided verdicts here are allowed and blocked, and the block is the one with an
        // entry.
        EXPECT_EQ(decision->entry.has_value(), c.verdict != Verdict::allowed);
        EXPECT_EQ(sink->inserts[0].processPath, "/usr/bin/curl");
    }
    // The hostname road answers the same way without waiting.
    auto bare = flowTo("198.51.100.1", 443);
    EXPECT_EQ(service->addWithoutWaiting(&bare, std::nullopt, true), FlowPoolService::Decision::needMoreDataForSNI());
}

// The answer is still open at this point, so nothing is written or metered. The request carries
// the program and destination to show; the record follows through recordAllowedInteractiveFlow
// once the user allows the connection.
TEST_F(FlowPoolServiceTest, AskingTheUserRecordsNothing) {
    verdict = Verdict::askUser;
    auto flow = flowTo("api.example.com", 443);
    auto decision = service->add(&flow, std::nullopt, true);
    EXPECT_EQ(decision.kind, Kind::needsInteractiveDecision);
    ASSERT_TRUE(decision.request);
    EXPECT_FALSE(decision.entry);
    EXPECT_EQ(decision.request->process.executablePath, "/usr/bin/curl");
    EXPECT_EQ(decision.request->process.pid, kAppPid);
    EXPECT_EQ(decision.request->destination.id, "api.example.com:443:tcp");
    EXPECT_EQ(decision.request->destination.requestCount, 1);
    queue->runAll();
    EXPECT_TRUE(sink->inserts.empty());
    EXPECT_EQ(meter->trackedFlowCount(), 0u);
}

// Asks whether the readable outer name of an encrypted hello would be blocked. An entry comes back
// for rule and list blocks; block-all, allowed and ask-the-user verdicts give none.
TEST_F(FlowPoolServiceTest, BlockedEntryForTheOuterNameOfAnEncryptedHello) {
    struct Case {
        Verdict verdict;
        const char* outerName;
        bool expectEntry;
    };
    // "Public.Example." normalises to public.example, so the first two cases share one key. "not a
    // name" does not normalise, so the verdict must not be asked at all.
    const std::vector<Case> cases{{Verdict::blockedByBlockList, "Public.Example.", true},
                                  {Verdict::blockedBySubscribedBlocklist, "public.example", true},
                                  {Verdict::blockedByBlockAll, "public.example", false},
                                  {Verdict::allowed, "public.example", false},
                                  {Verdict::askUser, "public.example", false},
                                  {Verdict::blockedByBlockList, "not a name", false}};
    for (const auto& c : cases) {
        verdict = c.verdict;
        verdictCalls.clear();
        auto flow = flowTo("198.51.100.1", 443);
        auto entry = service->blockedEntryForECHOuterName(&flow, c.outerName);
        EXPECT_EQ(entry.has_value(), c.expectEntry) << c.outerName;
        if (std::string_view(c.outerName) == "not a name") {
            EXPECT_TRUE(verdictCalls.empty());
            continue;
        }
        ASSERT_EQ(verdictCalls.size(), 1u);
        // The outer name takes the place of the server name: it is normalised and marked as coming
        // from the hello, while the address stays that of the flow.
        EXPECT_EQ(verdictCalls[0].hostname, "public.example");
        EXPECT_EQ(verdictCalls[0].source, Flow::HostnameSource::sni);
        EXPECT_EQ(verdictCalls[0].ip, "198.51.100.1");
        if (entry) {
            EXPECT_EQ(entry->destination.hostname, "public.example");
        }
    }
    queue->runAll();
    // Two blocked answers for one process and name within the window: one record.
    EXPECT_EQ(sink->inserts.size(), 1u);
}

// The destination was settled when the user was asked, so the record takes it from the request and
// does not resolve it again. The bare address in the flow alone would have given no hostname.
TEST_F(FlowPoolServiceTest, AFlowTheUserAllowedIsRecordedFromTheRequest) {
    InteractiveConnectionRequest request;
    // Only the destination is filled in; the process of the record comes from the flow's token,
    // which is why the path below is the program's.
    request.destination = InteractiveConnectionDestination::make("asked.example", "198.51.100.3", std::nullopt, 5353, "udp", 1, 0, 0);
    auto flow = flowTo("198.51.100.3", 5353, 17);
    service->recordAllowedInteractiveFlow(request, flow);
    queue->runAll();
    ASSERT_EQ(sink->inserts.size(), 1u);
    EXPECT_EQ(sink->inserts[0].hostname, "asked.example");
    // The request does not say how its hostname was learned, so the record leaves the source open.
    EXPECT_EQ(sink->inserts[0].source, std::nullopt);
    EXPECT_EQ(sink->inserts[0].protocol, Flow::SocketProtocol::udp);
    EXPECT_EQ(sink->inserts[0].processPath, "/usr/bin/curl");
    EXPECT_EQ(meter->trackedFlowCount(), 1u);
}

// ---- flow reports ----

TEST_F(FlowPoolServiceTest, FlowReportsUpdateTheRowTheFlowWasRecordedUnder) {
    struct Case {
        const char* name;
        std::string endpointHost;
        std::string expectedIP;
        std::optional<std::string> expectedHostname;
        std::uint64_t bytesOut;
        std::uint64_t bytesIn;
    };
    // The endpoint's text is a name, a zoned or a non-canonical address; the stored row has
    // the resolved address. Counts above 2^24 arrive exactly.
    const std::vector<Case> cases{{"Name", "API.example.com", "203.0.113.7", "api.example.com", 1200, 3400},
                                  {"ZonedAddress", "fe80::1%en0", "fe80::1", std::nullopt, 1, 0},
                                  {"LongIPv6", "2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", std::nullopt, 0, 7},
                                  {"LargeCounts", "198.51.100.77", "198.51.100.77", std::nullopt, 16'777'217, 4'294'967'297}};
    for (const auto& c : cases) {
        sink->updates.clear();
        auto flow = std::make_shared<SocketFlow>(flowTo(c.endpointHost, 443));
        // The flow is added first, so the report can be tied to the row that this call creates. A
        // traffic update names its row by address, hostname and program, and a different spelling
        // of the address would miss it.
        ASSERT_EQ(service->add(flow.get(), std::nullopt, false).kind, Kind::allowed) << c.name;
        service->updateFlowReport(FlowReport{flow, c.bytesOut, c.bytesIn});
        queue->runAll();
        ASSERT_EQ(sink->updates.size(), 1u) << c.name;
        EXPECT_EQ(sink->updates[0], (TrafficUpdate{c.expectedIP, c.expectedHostname, "/usr/bin/curl",
                                                   static_cast<std::int64_t>(c.bytesOut), static_cast<std::int64_t>(c.bytesIn)}))
            << c.name;
    }

    // Two names read from the connections' hellos on one address: each report names its own row.
    sink->updates.clear();
    // Same address, port and program: the server name given to add is the one difference between
    // the two rows, so looking the address up again could not tell them apart.
    auto first = std::make_shared<SocketFlow>(flowTo("198.51.100.80", 443));
    auto second = std::make_shared<SocketFlow>(flowTo("198.51.100.80", 443));
    ASSERT_EQ(service->add(first.get(), std::string("one.example"), false).kind, Kind::allowed);
    ASSERT_EQ(service->add(second.get(), std::string("two.example"), false).kind, Kind::allowed);
    // Reported in the opposite order to the adds, so matching by arrival would swap the counts.
    service->updateFlowReport(FlowReport{second, 20, 2000});
    service->updateFlowReport(FlowReport{first, 10, 1000});
    queue->runAll();
    EXPECT_EQ(sink->updates, (std::vector<TrafficUpdate>{{"198.51.100.80", "two.example", "/usr/bin/curl", 20, 2000},
                                                         {"198.51.100.80", "one.example", "/usr/bin/curl", 10, 1000}}));
}

// These flows were not added before, so each report has to be matched from its own data, and each
// lacks one necessary piece: the flow, the program or a usable endpoint.
TEST_F(FlowPoolServiceTest, FlowReportsThatCannotBeMatchedChangeNothing) {
    auto unresolvable = std::make_shared<SocketFlow>(flowTo("203.0.113.9", 443));
    unresolvable->sourceAppAuditToken = tokenBytes(kUnknownPid, 1);
    auto withoutEndpoint = std::make_shared<SocketFlow>(flowTo("203.0.113.9", 443));
    withoutEndpoint->remoteFlowEndpoint.reset();
    // The address is present as the remote hostname, but for a report this does not replace the
    // endpoint.
    withoutEndpoint->remoteHostname = "203.0.113.9";
    auto otherEndpoint = std::make_shared<SocketFlow>(flowTo("203.0.113.9", 443));
    otherEndpoint->remoteFlowEndpoint = NetworkEndpoint{};
    for (const auto& report : {FlowReport{nullptr, 1, 1}, FlowReport{unresolvable, 1, 1}, FlowReport{withoutEndpoint, 1, 1},
                               FlowReport{otherEndpoint, 1, 1}}) {
        service->updateFlowReport(report);
    }
    queue->runAll();
    EXPECT_TRUE(sink->updates.empty());
}

// Without an earlier add there is no remembered destination, so the name is resolved through the
// DNS cache: api.example.com gives 203.0.113.7.
TEST_F(FlowPoolServiceTest, AReportForAFlowNotRecordedHereUsesItsResolvedAddress) {
    auto flow = std::make_shared<SocketFlow>(flowTo("api.example.com", 443));
    service->updateFlowReport(FlowReport{flow, 5, 6});
    queue->runAll();
    ASSERT_EQ(sink->updates.size(), 1u);
    EXPECT_EQ(sink->updates[0].ip, "203.0.113.7");
}

TEST_F(FlowPoolServiceTest, FlowReportsWaitingForTheDatabaseAreBounded) {
    // Room for two waiting reports, with the insert limit left at its default so that it plays no
    // part.
    auto pool = make(queue, 4096, 2);
    auto flow = std::make_shared<SocketFlow>(flowTo("203.0.113.7", 443));
    platform::ScopedLogCapture capture;
    auto overflowLines = [&] { return linesContaining(capture, "flow report backlog is full"); };
    // Reports one and two fill the room, three and four are dropped. They belong to one flow and
    // still count singly: waiting reports are not merged into one update.
    for (int i = 0; i < 4; ++i) pool->updateFlowReport(FlowReport{flow, 1, 1});
    EXPECT_EQ(overflowLines(), 1);
    queue->runAll();
    EXPECT_EQ(sink->updates.size(), 2u);
    // Room again: reports are taken, and a new overflow is logged anew.
    for (int i = 0; i < 3; ++i) pool->updateFlowReport(FlowReport{flow, 1, 1});
    queue->runAll();
    EXPECT_EQ(sink->updates.size(), 4u);
    // The third report of the second round overflowed again. Writing the waiting reports in
    // between ended the first stretch, so this one gets its own line.
    EXPECT_EQ(overflowLines(), 2);
}

// ---- the insert pipeline ----

TEST_F(FlowPoolServiceTest, ConcurrentFirstFlowsToANewAddressAllGetItsRegion) {
    regions->regions["203.0.113.7"] = "DE";
    auto first = flowTo("api.example.com", 443);
    auto second = flowTo("api.example.com", 443);
    // Both records wait in the queue before it runs, so neither has a region yet.
    service->add(&first, std::nullopt, true);
    service->add(&second, std::nullopt, true);
    // While the first lookup is out, the second insert reaches the same address.
    regions->duringLookup = [&] {
        // Runs the queue from inside the first lookup. The second record must join the lookup that
        // is out instead of asking again or being written without a region, which is why one
        // address is in flight and nothing has been inserted.
        queue->runAll();
        EXPECT_EQ(service->runtimeSnapshot().inflightRegionLookupIPs, 1);
        EXPECT_TRUE(sink->inserts.empty());
    };
    queue->runAll();
    // One question served both records.
    EXPECT_EQ(regions->asked, std::vector<std::string>{"203.0.113.7"});
    ASSERT_EQ(sink->inserts.size(), 2u);
    EXPECT_EQ(sink->inserts[0].regionCode, "DE");
    EXPECT_EQ(sink->inserts[1].regionCode, "DE");
    EXPECT_EQ(service->runtimeSnapshot(), FlowPoolService::RuntimeSnapshot{});
}

TEST_F(FlowPoolServiceTest, AStalledDatabaseNeverStallsVerdictsAndTheBacklogIsBounded) {
    auto workers = std::make_shared<platform::ConcurrentQueue>("flowpool-test", 8);
    // At most four records may wait and a batch holds up to three, also when behind. The queue has
    // real threads, more than the writers that will hang, so a full backlog cannot be blamed on a
    // lack of workers.
    auto pool = make(workers, 4, 4096, 3, 3);
    pool->setDelegate(regions);
    sink->stalled = true;
    platform::ScopedLogCapture capture;

    auto addFlow = [&](int i) {
        auto flow = flowTo("198.51.100." + std::to_string(i), 443);
        return pool->add(&flow, std::nullopt, false).kind;
    };
    // Two writers hang in the database, one record each.
    EXPECT_EQ(addFlow(1), Kind::allowed);
    // Without this wait the first writer could take both records in one batch, and the counts
    // below would no longer hold.
    ASSERT_TRUE(sink->waitUntil([&] { return sink->entered == 1; }));
    EXPECT_EQ(addFlow(2), Kind::allowed);
    ASSERT_TRUE(sink->waitUntil([&] { return sink->entered == 2; }));
    // Four more wait; the backlog is then full: verdicts go on, records are dropped and counted,
    // logged once.
    for (int i = 3; i <= 9; ++i) EXPECT_EQ(addFlow(i), Kind::allowed);
    // Seven flows were added after the two writers hung. Pending counts the 2 records inside the
    // database and the 4 waiting; the remaining 3 were dropped.
    auto snapshot = pool->runtimeSnapshot();
    EXPECT_EQ(snapshot.pendingInsertTasks, 6);
    EXPECT_EQ(snapshot.droppedInsertTasks, 3);
    EXPECT_EQ(linesContaining(capture, "insert backlog is full"), 1);

    // Released, the waiting records go in batches of at most three.
    sink->release();
    ASSERT_TRUE(sink->waitUntil([&] { return sink->inserts.size() == 6; }));
    {
        // The workers may still be finishing, so the sink's lists are read under its mutex.
        std::lock_guard<std::mutex> guard(sink->mutex);
        // Two batches came from the hung writers. The four waiting records need two more at three
        // per batch, which makes four in total.
        EXPECT_LE(sink->batches.size(), 4u);
        for (auto size : sink->batches) EXPECT_LE(size, 3u);
    }
    // The pool goes on this thread, after its workers let go of it: a queue must never be
    // destroyed by one of its own threads.
    while (pool.use_count() > 1) std::this_thread::yield();
    EXPECT_EQ(pool->runtimeSnapshot().pendingInsertTasks, 0);
    pool.reset();
}

// A flood of blocked connections to many addresses (each a new destination to the throttle)
// once filled the whole backlog, and the allowed connections after it went unrecorded.
TEST_F(FlowPoolServiceTest, BlockedRecordsTakeOnlyTheirShareOfTheBacklog) {
    // Eight records may wait, of which at most three may be blocked ones.
    auto pool = make(queue, 8, 4096, 512, 8192, 3);
    platform::ScopedLogCapture capture;
    auto connect = [&](const std::string& prefix, int count, Verdict given) {
        verdict = given;
        for (int i = 1; i <= count; ++i) {
            auto flow = flowTo(prefix + std::to_string(i), 443);
            pool->add(&flow, std::nullopt, false);
        }
    };
    auto recordedTo = [&](const std::string& prefix) {
        // A match at position 0 means the address starts with the prefix, which is how blocked and
        // allowed records are told apart here.
        return std::count_if(sink->inserts.begin(), sink->inserts.end(),
                             [&](const InsertedRecord& r) { return r.ip.rfind(prefix, 0) == 0; });
    };
    // Three of these are kept and seven dropped, even though five places in the backlog are still
    // free. The five allowed records that follow fit into exactly those places, giving 8 pending
    // and 7 dropped.
    connect("198.51.100.", 10, Verdict::blockedByBlockAll);
    connect("203.0.113.", 5, Verdict::allowed);
    auto snapshot = pool->runtimeSnapshot();
    EXPECT_EQ(snapshot.pendingInsertTasks, 8);
    EXPECT_EQ(snapshot.droppedInsertTasks, 7);
    // One line for the stretch, though allowed records went in after it.
    EXPECT_EQ(linesContaining(capture, "insert backlog is full of blocked connections"), 1);
    queue->runAll();
    EXPECT_EQ(recordedTo("203.0.113."), 5);
    EXPECT_EQ(recordedTo("198.51.100."), 3);

    // Once written, the share is free again.
    connect("192.0.2.", 4, Verdict::blockedByBlockList);
    // Four more blocked records: three fit in the freed share and one is dropped, on top of the
    // seven from before, since the count is not reset by writing.
    EXPECT_EQ(pool->runtimeSnapshot().droppedInsertTasks, 8);
    queue->runAll();
    EXPECT_EQ(recordedTo("192.0.2."), 3);
}

// Many connections recorded while the database works on others become one transaction.
TEST_F(FlowPoolServiceTest, RecordsAndReportsAreWrittenInBatches) {
    // Forty records and forty reports wait together because the queue does not run during the
    // loop. They stay below the batch limit of 512, so one insert call and one update call must
    // take them.
    for (int i = 1; i <= 40; ++i) {
        auto flow = std::make_shared<SocketFlow>(flowTo("198.51.100." + std::to_string(i), 443));
        ASSERT_EQ(service->add(flow.get(), std::nullopt, false).kind, Kind::allowed);
        service->updateFlowReport(FlowReport{flow, 1, 2});
    }
    queue->runAll();
    EXPECT_EQ(sink->inserts.size(), 40u);
    EXPECT_EQ(sink->batches, std::vector<std::size_t>{40});
    EXPECT_EQ(sink->updates.size(), 40u);
    EXPECT_EQ(sink->updateBatches, std::vector<std::size_t>{40});
}

// With a gather delay, records and reports wait for it and then go in one transaction each,
// and those that come after a write wait for the next one.
TEST_F(FlowPoolServiceTest, RecordsAndReportsAreGatheredForTheirDelay) {
    // Set before make, which copies it into the pool's environment.
    gatherDelay = std::chrono::milliseconds(10);
    auto gathering = make(queue);
    int address = 0;
    auto connect = [&](int count) {
        for (int i = 0; i < count; ++i) {
            auto flow = std::make_shared<SocketFlow>(flowTo("198.51.100." + std::to_string(++address), 443));
            ASSERT_EQ(gathering->add(flow.get(), std::nullopt, false).kind, Kind::allowed);
            gathering->updateFlowReport(FlowReport{flow, 1, 2});
        }
    };
    connect(3);
    // One millisecond short of the delay, so neither records nor reports may have been written.
    queue->advance(std::chrono::milliseconds(9));
    EXPECT_TRUE(sink->batches.empty());
    EXPECT_TRUE(sink->updateBatches.empty());
    queue->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(sink->batches, std::vector<std::size_t>{3});
    EXPECT_EQ(sink->updateBatches, std::vector<std::size_t>{3});

    connect(2);
    // The second group waits its own full delay: the earlier write must not leave a timer behind
    // that would send these early.
    queue->advance(std::chrono::milliseconds(9));
    EXPECT_EQ(sink->batches.size(), 1u);
    queue->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(sink->batches, (std::vector<std::size_t>{3, 2}));
    EXPECT_EQ(sink->updateBatches, (std::vector<std::size_t>{3, 2}));
    EXPECT_EQ(gathering->runtimeSnapshot(), FlowPoolService::RuntimeSnapshot{});
}

// A worker that finds more than a batch waiting takes a larger one, so it catches up with a
// backlog in fewer commits instead of letting it fill.
TEST_F(FlowPoolServiceTest, ABacklogIsWrittenInLargerBatches) {
    // How many records wait when the queue starts to run, and the batch sizes expected from it.
    struct Case {
        int waiting;
        std::vector<std::size_t> batches;
    };
    // With a normal batch of 4 and a larger one of 10, four waiting records still fit a normal
    // batch. Twelve exceed it, so the worker takes 10 and then the 2 left over; 25 become 10, 10
    // and 5.
    const std::vector<Case> cases = {{3, {3}}, {4, {4}}, {12, {10, 2}}, {25, {10, 10, 5}}};
    int address = 0;
    for (const auto& c : cases) {
        // A new pool for each case, so no backlog or limit state carries over; the shared sink has
        // its batch list cleared for the same reason.
        auto batching = make(queue, 4096, 4096, 4, 10);
        sink->batches.clear();
        for (int i = 0; i < c.waiting; ++i) {
            auto flow = flowTo("198.51.100." + std::to_string(++address % 250), 443);
            ASSERT_EQ(batching->add(&flow, std::nullopt, false).kind, Kind::allowed);
        }
        queue->runAll();
        EXPECT_EQ(sink->batches, c.batches) << c.waiting << " waiting";
        EXPECT_EQ(batching->runtimeSnapshot().pendingInsertTasks, 0);
    }
}

}  // namespace
}  // namespace cg
