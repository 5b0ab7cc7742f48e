// Feeds arbitrary bytes to the live batch decoder; whatever decodes must encode and decode to
// the same batch, less its zero counters, which the encoder leaves out. The batch then goes into
// the app's live store, which is asked what the app asks (any second on the wire is fair game).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "traffic/live_codec.h"
#include "traffic/live_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto batch = cg::TrafficLiveCodec::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    if (batch) {
        std::erase_if(batch->counters, [](const auto& entry) { return entry.second.isZero(); });
        auto again = cg::TrafficLiveCodec::decode(cg::TrafficLiveCodec::encode(*batch, 1 << 30));
        if (!again || !(*again == *batch)) std::abort();

        cg::LiveTrafficStore store(8);
        store.apply({1'700'000'000, {{cg::TrafficSubject::total(), {1, 1}}}});
        store.apply(*batch);
        const auto now = *store.newestSecond();
        store.apply(*batch);
        for (const auto& [subject, counter] : batch->counters) {
            const auto scope = cg::TrafficScope::subject(subject);
            (void)store.counters(scope, now, 8);
            (void)store.sum(scope, now, 60);
            (void)store.breakdown(scope, now, 60, 5);
            if (auto last = store.lastActiveSecond(scope)) (void)store.sum(scope, *last, 8);
        }
        store.prune(now);
    }
    return 0;
}
