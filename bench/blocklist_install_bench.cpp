// The app's install of a list from an address: download from a loopback HTTPS server, local
// compilation and the file in place, through the blocklist manager and its install queue.
// Targets: a 1,000,000-domain list in under 3 s, with peak RSS growing by less than 150 MB.
// The peak is the kernel's high-water mark, reset before each run (/proc/self/clear_refs).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "https_fixture_server.h"
#include "qt_test_support.h"
#include "rule_services_fixture.h"
#include "services/blocklist_manager.h"

namespace {

long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    }
    return 0;
}

void resetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_InstallMillionDomainList(benchmark::State& state) {
    brenvik::testing::prepareAppTestProcess();
    const int domains = static_cast<int>(state.range(0));
    brenvik::testing::HttpsFixtureServer server;
    {
        std::string list = "# Title: Benchmark list\n";
        list.reserve(static_cast<std::size_t>(domains) * 28);
        for (int i = 0; i < domains; ++i) list += "0.0.0.0 host-" + std::to_string(i) + ".tracker.example\n";
        server.route("/hosts.txt", {200, {}, std::move(list)});
    }
    brenvik::testing::VirtualMainQueue main;
    brenvik::testing::RuleServicesFixture services;
    cg::testing::TempDir folder;

    brenvik::services::BlocklistManager::Environment environment;
    environment.settings = services.settings.get();
    environment.blockRules = services.blockRules.get();
    environment.applyLists = [](const auto&) {};
    environment.center = services.center;
    environment.blocklistsFolder = [&] { return folder.path() / "Blocklists"; };
    environment.catalog = brenvik::services::BlocklistCatalogSource::builtIn();
    brenvik::services::BlocklistTransferOptions options;
    options.certificateAuthorityPEM = server.certificateAuthorityPEM();
    options.temporaryFolder = folder.path();
    environment.downloader = brenvik::services::BlocklistDownloader(options);
    environment.workQueue = std::make_shared<cg::platform::ConcurrentQueue>("bench.blocklists", 2);
    environment.wallClock = cg::platform::WallClock::system();
    brenvik::services::BlocklistManager manager(environment);

    const std::string id = "custom-0bench00";
    long peakGrowthKiB = 0;
    for (auto _ : state) {
        state.PauseTiming();
        manager.setSubscriptions({{id, "Benchmark", server.url("/hosts.txt"), true, false, std::nullopt}});
        std::filesystem::remove_all(folder.path() / "Blocklists");
        resetPeakRSS();
        const long before = statusKiB("VmRSS:");
        state.ResumeTiming();

        manager.enqueueInstall(id);
        const bool done = main.runUntil([&] { return manager.activities().empty(); });

        state.PauseTiming();
        peakGrowthKiB = std::max(peakGrowthKiB, statusKiB("VmHWM:") - before);
        const auto installed = manager.subscription(id)->installed;
        if (!done || !installed || installed->entryCount != domains) state.SkipWithError("install failed");
        state.ResumeTiming();
    }
    state.counters["peak_rss_growth_MB"] = static_cast<double>(peakGrowthKiB) / 1024.0;
    state.counters["entries"] = domains;
}

BENCHMARK(BM_InstallMillionDomainList)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
