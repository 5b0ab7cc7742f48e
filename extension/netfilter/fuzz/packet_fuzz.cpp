// Any bytes as a queued packet: the parser answers or refuses, and a payload it gives always
// lies inside the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "netfilter/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto packet = brenvik::extension::parsePacket(bytes);
    if (!packet) return 0;
    if (!packet->payload.empty()) {
        if (packet->payload.data() < data || packet->payload.data() + packet->payload.size() > data + size) __builtin_trap();
        if (!packet->hasTransportHeader) __builtin_trap();
    }
    if (packet->tuple.source.family != packet->tuple.destination.family) __builtin_trap();
    (void)packet->tuple.description();
    return 0;
}
