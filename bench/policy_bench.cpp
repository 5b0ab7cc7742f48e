// Verdict latency of the connection policy for one new connection: 10,000 rules across the Block
// List and the Allow List, and 5 subscribed blocklists compiled into real list files. Each run
// times every verdict on its own and reports the 50th and 99th percentiles (they include the
// two clock reads around a verdict, some 20-40 ns).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "blocklist/blocklist_compiler.h"
#include "blocklist/blocklist_service.h"
#include "flow/allow_rule_service.h"
#include "flow/block_rule_service.h"
#include "foundation/encryption_service.h"
#include "platform/dispatch.h"
#include "policy/connection_policy_service.h"

namespace cg {
namespace {

// Builds one shared world of rule services, compiled list files and a policy service, then times
// the policy's decision for a table of chosen connections. The first benchmark call constructs
// that world before its timed loop starts, and later cases reuse it. The host names in the case
// table are worked out by hand from the generator formulas, so changing a formula or a count can
// turn a hit into a miss without any error.
constexpr int kListCount = 5;
constexpr int kEntriesPerList = 50'000;

// Per list: 4,200 exact domains, 500 patterns, 250 app-scoped domains, 50 programs.
template <typename Rule>
std::vector<Rule> makeRules(const std::string& tag) {
    // The four groups add up to 5,000 rules, and the function runs once per rule service. The tag
    // keeps the two sets' host and program patterns apart, so a host made for the Block List does
    // not also match an allow rule.
    std::vector<Rule> rules;
    for (int i = 0; i < 4200; ++i) rules.emplace_back(tag + "host" + std::to_string(i) + ".example" + std::to_string(i % 100) + ".com");
    for (int i = 0; i < 500; ++i) {
        switch (i % 10) {
            case 0: rules.emplace_back(tag + "ads" + std::to_string(i) + ".*"); break;
            case 1: rules.emplace_back(tag + "cdn?" + std::to_string(i) + ".media.net"); break;
            default: rules.emplace_back("*." + tag + "wild" + std::to_string(i) + ".net");
        }
    }
    // The 250 domains share 50 application paths, five to a path: i = 7, 57, 107, 157 and 207 all
    // belong to app7.
    for (int i = 0; i < 250; ++i) {
        const std::string app = "/usr/lib/app" + std::to_string(i % 50) + "/bin/app";
        rules.emplace_back(tag + "scoped" + std::to_string(i) + ".org", std::nullopt, std::nullopt, RuleAppScope(app, std::nullopt));
    }
    for (int i = 0; i < 50; ++i) rules.emplace_back(std::nullopt, "/usr/bin/" + tag + "tool" + std::to_string(i));
    return rules;
}

// The "t" label makes a host unique within its list and the "l" label across lists, while the
// registered domains repeat: list 4 gives t1000.l4.tracker3.com, because 1000 % 997 is 3.
std::string listedHost(int list, int i) {
    return "t" + std::to_string(i) + ".l" + std::to_string(list) + ".tracker" + std::to_string(i % 997) + ".com";
}

class Settings final : public BlocklistSettingsProvider {
public:
    std::optional<std::vector<BlocklistSubscription>> loadBlocklistSettings() override { return subscriptions; }
    bool isBlockListEnabled() override { return true; }
    std::vector<BlocklistSubscription> subscriptions;
};

// Adapts the blocklist service to the interface the policy asks, reducing a match to yes or no.
// The shared pointer keeps the service alive as long as the matcher.
class ServiceMatcher final : public SubscribedBlocklistMatcher {
public:
    explicit ServiceMatcher(std::shared_ptr<BlocklistService> service) : service_(std::move(service)) {}
    bool matches(std::optional<std::string_view> hostname, std::string_view ip) const override {
        return service_->match(hostname, ip).has_value();
    }

private:
    std::shared_ptr<BlocklistService> service_;
};

// Members are initialized in declaration order, so encryption has to stay above settings, and
// settings above the two rule services built from it.
struct World {
    World()
        : folder(std::filesystem::temp_directory_path() / ("brenvik-policy-bench-" + std::to_string(::getpid()))),
          encryption(std::string(32, 'k'), [] { return std::filesystem::path("/nonexistent-bench/appsettings"); }),
          settings(encryption, nullptr, nullptr),
          block(settings, nullptr, nullptr),
          allow(settings, nullptr, nullptr),
          classifier(std::make_shared<PackageAppleProgramInspector>(platform::PackageDatabase::system())) {
        platform::setMainQueue(std::make_shared<platform::ManualQueue>("main"));
        block.replaceRules(makeRules<BlockRule>("b"), true);
        allow.replaceRules(makeRules<AllowRule>("a"));

        std::filesystem::create_directories(folder);
        auto provider = std::make_shared<Settings>();
        for (int list = 0; list < kListCount; ++list) {
            const std::string id = "bench-list-" + std::to_string(list);
            // A fresh compiler for each list keeps one list's hosts out of the next list's file.
            BlocklistCompiler compiler(4'000'000);
            std::string text;
            for (int i = 0; i < kEntriesPerList; ++i) text += listedHost(list, i) + "\n";
            compiler.consume(text);
            compiler.write(folder / (id + ".bkbl"), {id, "Bench " + std::to_string(list), "2026.12.01", true, 1796083200, {}, std::nullopt});
            BlocklistSubscription subscription;
            // The same id names the file, goes into its header and identifies the subscription;
            // change it in all three together.
            subscription.id = id;
            subscription.name = "Bench " + std::to_string(list);
            subscription.matchSubdomains = true;
            subscription.installed = BlocklistSubscription::Installed{"2026.12.01", 1796083200, kEntriesPerList, 0};
            provider->subscriptions.push_back(subscription);
        }
        BlocklistService::Environment env;
        // The lambda holds its own copy of the path, so it does not depend on this object.
        const auto dir = folder;
        env.storage = BlocklistService::Storage::direct([dir] { return dir; });
        env.settings = provider;
        env.localCenter = NotificationCenter::create();
        blocklists = BlocklistService::create(std::move(env));

        ConnectionPolicyService::Dependencies deps;
        // These are plain addresses of members, so the world must neither move nor be destroyed
        // while the policy is in use.
        deps.settings = &settings;
        deps.blockRules = &block;
        deps.allowRules = &allow;
        deps.blocklists = std::make_shared<ServiceMatcher>(blocklists);
        deps.classifier = &classifier;
        deps.logSnapshot = [](const ConnectionPolicyService&, const std::string&) {};
        policy = std::make_unique<ConnectionPolicyService>(std::move(deps));
        // atexit takes a plain function pointer, so the lambda can't capture the folder and builds
        // the path again; it must match the one in the initializer list. The error_code overload
        // reports a failed removal without throwing, as an exception leaving an exit handler would
        // end in std::terminate.
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("brenvik-policy-bench-" + std::to_string(::getpid())), ec);
        });
    }

    std::filesystem::path folder;
    EncryptionService encryption;
    AppSettingService settings;
    BlockRuleService block;
    AllowRuleService allow;
    AppleProgramClassifier classifier;
    std::shared_ptr<BlocklistService> blocklists;
    std::unique_ptr<ConnectionPolicyService> policy;
};

// Built on the first call and never deleted, so the addresses held by the policy stay valid until
// the process ends and no destructor runs at exit.
World& world() {
    static World* instance = new World();
    return *instance;
}

struct Case {
    const char* name;
    ConnectionHandlingMode mode;
    std::optional<std::string> hostname;
    std::string ip;
    std::string process;
    // The defaults describe an HTTPS connection; a row names protocol and port just when it
    // differs, as the DNS one does.
    Flow::SocketProtocol protocol = Flow::SocketProtocol::tcp;
    std::int64_t port = 443;
};

// The hits follow from the generators: 1234 % 100 gives example34, 777 % 997 gives tracker777 in
// list 4, and 7 % 50 puts bscoped7.org under app7, the program that row must run as.
const Case kCases[] = {
    // Passes every rule index and all five lists.
    {"allowAll_miss", ConnectionHandlingMode::allowAll, "www.unrelated-site.org", "198.51.100.77", "/opt/vendor/bin/app"},
    {"allowAll_block_exact", ConnectionHandlingMode::allowAll, "bhost1234.example34.com", "198.51.100.77", "/opt/vendor/bin/app"},
    {"allowAll_list_hit", ConnectionHandlingMode::allowAll, "t777.l4.tracker777.com", "198.51.100.77", "/opt/vendor/bin/app"},
    {"allowAll_app_scoped", ConnectionHandlingMode::allowAll, "bscoped7.org", "198.51.100.77", "/usr/lib/app7/bin/app"},
    {"askUnknown_allow_exact", ConnectionHandlingMode::askUnknown, "ahost1234.example34.com", "198.51.100.77", "/opt/vendor/bin/app"},
    {"askUnknown_ask_user", ConnectionHandlingMode::askUnknown, "www.unrelated-site.org", "198.51.100.77", "/opt/vendor/bin/app"},
    // Reaches the system-program step: a cached classification (one stat of the program).
    {"blockAll_system_program", ConnectionHandlingMode::blockAll, "www.unrelated-site.org", "198.51.100.77", "/usr/bin/env"},
    {"blockAll_dns", ConnectionHandlingMode::blockAll, std::nullopt, "192.0.2.53", "/opt/vendor/bin/app", Flow::SocketProtocol::udp, 53},
};

void BM_Verdict(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    auto& w = world();
    // The policy is shared and keeps the mode of the case before, so the mode has to be set ahead
    // of the first decision.
    w.policy->applyImportedPolicy(c.mode, true, true);
    const auto flow = std::make_shared<Flow>(0, 0, 0, c.hostname, std::nullopt, c.ip, c.protocol, Flow::Direction::outbound, 0, 0,
                                             std::nullopt);
    const auto process = std::make_shared<Process>(0, "app", c.process, 1000, 0, 0, 0);
    const ConnectionPolicyContext context(c.port);
    // The first verdict classifies the program; the runs measure the steady state.
    benchmark::DoNotOptimize(w.policy->decision(flow.get(), process.get(), context));

    std::vector<std::int64_t> samples;
    // Reserving up front keeps push_back from reallocating between verdicts. Once the vector is
    // full, further samples are dropped, so the percentiles then cover the earliest million or so.
    samples.reserve(1 << 20);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(w.policy->decision(flow.get(), process.get(), context));
        // The clock is read before the sample is stored, so the percentiles leave out the
        // push_back; the library's own time per iteration includes it.
        const auto end = std::chrono::steady_clock::now();
        if (samples.size() < samples.capacity()) samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
    }
    std::sort(samples.begin(), samples.end());
    // With 1,000 samples the indexes are 500 and 990. Integer division keeps both below the size,
    // even for a single sample, but an empty vector has no valid index.
    if (!samples.empty()) {
        state.counters["p50_ns"] = static_cast<double>(samples[samples.size() / 2]);
        state.counters["p99_ns"] = static_cast<double>(samples[samples.size() * 99 / 100]);
    }
    // The label shows the verdict as a number, from one more decision outside the loop, so a case
    // that no longer takes its intended path can be noticed in the output.
    state.SetLabel(std::string(c.name) + " -> " + std::to_string(static_cast<int>(w.policy->decision(flow.get(), process.get(), context))));
}

// Both ends of the range are included, hence the minus one; a new row in the table gets its run
// without a change here.
BENCHMARK(BM_Verdict)->DenseRange(0, std::size(kCases) - 1);

}  // namespace
}  // namespace cg
