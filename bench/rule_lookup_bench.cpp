// Block List and Allow List lookups as the verdict makes them for every new connection, over
// 10,000 exact domain rules, 1,000 wildcard rules and 500 app-scoped rules.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "flow/allow_rule_service.h"
#include "flow/block_rule_service.h"

namespace cg {
namespace {

// Fills a Block List and an Allow List service with the same generated rules and times a single
// lookup in each, without the rest of the policy. Both services are built once, on first use, and
// shared by the cases and benchmark threads. A case supplies the flow and process, and its
// expected hit depends on the generator formulas, so the two must change together.
constexpr int kExact = 10000;
constexpr int kWildcard = 1000;
constexpr int kAppScoped = 500;
constexpr int kApps = 50;

template <typename Rule>
std::vector<Rule> makeRules() {
    std::vector<Rule> rules;
    rules.reserve(kExact + kWildcard + kAppScoped);
    for (int i = 0; i < kExact; ++i) {
        rules.emplace_back("host" + std::to_string(i) + ".example" + std::to_string(i % 100) + ".com");
    }
    for (int i = 0; i < kWildcard; ++i) {
        // Mostly "*.name" rules, with some that end or start in a wildcard.
        switch (i % 10) {
            case 0: rules.emplace_back("ads" + std::to_string(i) + ".*"); break;
            case 1: rules.emplace_back("cdn?" + std::to_string(i) + ".media.net"); break;
            default: rules.emplace_back("*.wild" + std::to_string(i) + ".net");
        }
    }
    // Ten domains fall to each of the 50 applications; scoped307.org belongs to app7, because 307
    // % 50 is 7.
    for (int i = 0; i < kAppScoped; ++i) {
        const std::string app = "/usr/lib/app" + std::to_string(i % kApps) + "/bin/app";
        rules.emplace_back("scoped" + std::to_string(i) + ".org", std::nullopt, std::nullopt, RuleAppScope(app, std::nullopt));
    }
    // These rules carry a program path and no host, so they can match whatever the connection's
    // destination is.
    for (int i = 0; i < 20; ++i) rules.emplace_back(std::nullopt, "/usr/bin/tool" + std::to_string(i));
    return rules;
}

std::shared_ptr<Flow> makeFlow(std::optional<std::string> hostname, std::string ip) {
    return std::make_shared<Flow>(0, 0, 0, std::move(hostname), std::nullopt, std::move(ip), Flow::SocketProtocol::tcp,
                                  Flow::Direction::outbound, 0, 0, std::nullopt);
}

std::shared_ptr<Process> makeProcess(std::string path) {
    return std::make_shared<Process>(0, "app", std::move(path), 1000, 0, 0, 0);
}

// The rule services are built from settings, and settings from encryption, so the declaration
// order matters.
struct Services {
    Services()
        : encryption(std::string(32, 'k'), [] { return std::filesystem::path("/nonexistent-bench/appsettings"); }),
          settings(encryption, nullptr, nullptr),
          block(settings, nullptr, nullptr),
          allow(settings, nullptr, nullptr) {
        block.replaceRules(makeRules<BlockRule>(), true);
        allow.replaceRules(makeRules<AllowRule>());
    }
    EncryptionService encryption;
    AppSettingService settings;
    BlockRuleService block;
    AllowRuleService allow;
};

// Initialization of a local static runs once even when several threads arrive together: the others
// wait until the rules are in place. The object is never deleted.
Services& services() {
    static Services* instance = new Services();
    return *instance;
}

struct Case {
    const char* name;
    std::optional<std::string> hostname;
    std::string ip;
    std::string process;
};

// host4711 pairs with example11 because 4711 % 100 is 11. 998 % 10 is 8, so wild998 is a "*."
// rule, here matched through two extra labels. The scoped miss runs as a program that has rules of
// its own, none of them for that host.
const Case kCases[] = {
    {"miss", "www.unrelated-site.org", "198.51.100.77", "/usr/bin/other"},
    {"miss_mapped_ipv4", std::nullopt, "::ffff:198.51.100.77", "/usr/bin/other"},
    {"miss_in_scoped_app", "www.unrelated-site.org", "198.51.100.77", "/usr/lib/app7/bin/app"},
    {"hit_exact", "host4711.example11.com", "198.51.100.77", "/usr/bin/other"},
    {"hit_wildcard", "a.b.wild998.net", "198.51.100.77", "/usr/bin/other"},
    {"hit_app_scoped", "scoped307.org", "198.51.100.77", "/usr/lib/app7/bin/app"},
    {"hit_application", "www.unrelated-site.org", "198.51.100.77", "/usr/bin/tool3"},
};

void BM_BlockListMatchingRule(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    // Flow and process are made before the loop, so their construction is not timed, and each
    // thread has its own pair.
    auto flow = makeFlow(c.hostname, c.ip);
    auto process = makeProcess(c.process);
    auto& block = services().block;
    state.SetLabel(c.name);
    for (auto _ : state) benchmark::DoNotOptimize(block.matchingRule(flow.get(), process.get()));
}

void BM_AllowListIsAllowed(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    auto flow = makeFlow(c.hostname, c.ip);
    auto process = makeProcess(c.process);
    auto& allow = services().allow;
    state.SetLabel(c.name);
    for (auto _ : state) benchmark::DoNotOptimize(allow.isAllowed(flow.get(), process.get()));
}

// Runs every case with 1, 2 and 4 threads, all asking the same service, so the cost of sharing it
// shows up; the Allow List below runs on one thread.
BENCHMARK(BM_BlockListMatchingRule)->DenseRange(0, std::size(kCases) - 1)->ThreadRange(1, 4);
BENCHMARK(BM_AllowListIsAllowed)->DenseRange(0, std::size(kCases) - 1);

}  // namespace
}  // namespace cg
