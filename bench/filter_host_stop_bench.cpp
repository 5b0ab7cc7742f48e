// The filter host's stop: time from SIGTERM to its end, with its rules removed and its data
// written, after it ran for a few seconds with filtering on (argument 1) or off (0) in a network
// namespace made here. Target: under 1 s in both. Needs root, ip, iptables and dbus-daemon (skips
// otherwise).

#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "filter_configuration.h"
#include "filter_host_sandbox.h"

namespace {

namespace ext = brenvik::extension::testing;

void BM_FilterHostExitOnSigterm(benchmark::State& state) {
    ext::FilterHostSandbox sandbox({BRENVIK_EXTENSION_PATH, BRENVIK_E2E_PEER, {}});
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
    for (auto _ : state) {
        if (!sandbox.startHost()) {
            state.SkipWithError("the filter host did not start");
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const auto signalled = std::chrono::steady_clock::now();
        const int status = sandbox.stopHost(SIGTERM);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count());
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
BENCHMARK(BM_FilterHostExitOnSigterm)->ArgName("filtering")->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
