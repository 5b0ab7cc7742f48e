// The filter host's stop: time from SIGTERM to its end, with its rules removed and its data
// written, after it ran for a few seconds with filtering on (argument 1) or off (0) in a network
// namespace made here; with app 1 a stand-in for the app (the user at the console) announced its
// folder, the host adopted it, and the stand-in stays connected through the stop. Target: under
// 1 s in every case. Needs root, ip, iptables and dbus-daemon (skips otherwise).

#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "filter_configuration.h"
#include "filter_host_sandbox.h"
#include "foundation/file_service.h"
#include "private_bus.h"

namespace {

namespace ext = brenvik::extension::testing;

void BM_FilterHostExitOnSigterm(benchmark::State& state) {
    const bool withApp = state.range(1) != 0;
    ext::FilterHostSandbox sandbox({BRENVIK_EXTENSION_PATH, BRENVIK_E2E_PEER, {}, withApp ? SEATED_USER_HELPER : ""});
    if (auto why = sandbox.setUp(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    brenvik::extension::FilterConfiguration configuration;
    configuration.enabled = state.range(0) != 0;
    if (!brenvik::extension::FilterConfigurationStore(sandbox.shared() / brenvik::extension::FilterConfigurationStore::kFileName)
             .save(configuration)) {
        state.SkipWithError("cannot save the filter configuration");
        return;
    }
    // The host keeps the adopted folder in its own preferences; without them each run adopts anew.
    const auto hostDefaults = sandbox.shared() / cg::FileService::kNetworkExtensionBundleIdentifier / "defaults.json";
    std::size_t adoptions = 0;
    for (auto _ : state) {
        std::error_code ec;
        std::filesystem::remove(hostDefaults, ec);
        if (!sandbox.startHost()) {
            state.SkipWithError("the filter host did not start");
            break;
        }
        pid_t app = -1;
        if (withApp) {
            app = cg::testing::startProgram({BUS_POST_HELPER, std::to_string(ext::kUser), "ExchangeDataNotification",
                                             nlohmann::json{{"applicationSupportURL", sandbox.appFolder().string()}, {"pid", 1}}.dump()});
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        if (withApp && sandbox.hostLogLines("Adopted the app's folder") != ++adoptions) {
            state.SkipWithError("the filter host did not adopt the app's folder");
            break;
        }
        const auto signalled = std::chrono::steady_clock::now();
        const int status = sandbox.stopHost(SIGTERM);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count());
        if (app > 0) {
            sandbox.bus()->post("HelperRelease", nlohmann::json::object());
            cg::testing::waitProgram(app);
        }
        if (status != 0) {
            state.SkipWithError("the filter host did not exit cleanly");
            break;
        }
        if (sandbox.rulesInClientNamespace().find("NFQUEUE") != std::string::npos) {
            state.SkipWithError("the filter host left its rules behind");
            break;
        }
    }
    sandbox.tearDown();
}
BENCHMARK(BM_FilterHostExitOnSigterm)
    ->ArgNames({"filtering", "app"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
