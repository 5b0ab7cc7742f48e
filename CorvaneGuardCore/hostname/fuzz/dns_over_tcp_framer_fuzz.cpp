// The input is cut into chunks (sizes, offsets and stream ids taken from its own bytes) and fed
// to a framer with small limits; every returned message must respect them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "hostname/dns_over_tcp_framer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    cg::DNSOverTCPFramer framer(4, 300, 700);
    std::int64_t offsets[8] = {};
    std::size_t at = 0;
    while (at + 3 <= size) {
        const std::uint8_t control = data[at];
        const std::size_t chunk = std::min<std::size_t>(data[at + 1] % 64 + 1, size - at - 2);
        const std::uint8_t streamIndex = control & 7;
        cg::DNSOverTCPFramer::StreamID id{};
        id[0] = streamIndex;
        // Mostly in order; sometimes a repeat, a gap or a restart at 0.
        std::int64_t start = offsets[streamIndex];
        switch (control >> 5) {
            case 0: start = 0; break;
            case 1: start = std::max<std::int64_t>(0, start - (control & 0x1f)); break;
            case 2: start += 1; break;
            default: break;
        }
        const auto messages = framer.append(id, start, std::span<const std::uint8_t>(data + at + 2, chunk));
        for (const auto& m : messages) {
            if (m.empty() || m.size() > 300) __builtin_trap();
        }
        if (framer.streamCount() > 4) __builtin_trap();
        offsets[streamIndex] = std::max(offsets[streamIndex], start + static_cast<std::int64_t>(chunk));
        if (control == 0xff) framer.finish(id);
        at += 2 + chunk;
    }
    return 0;
}
