// Feeds arbitrary bytes to the live batch decoder; whatever decodes must encode and decode to
// the same batch, less its zero counters, which the encoder leaves out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "traffic/live_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto batch = cg::TrafficLiveCodec::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    if (batch) {
        std::erase_if(batch->counters, [](const auto& entry) { return entry.second.isZero(); });
        auto again = cg::TrafficLiveCodec::decode(cg::TrafficLiveCodec::encode(*batch, 1 << 30));
        if (!again || !(*again == *batch)) std::abort();
    }
    return 0;
}
