// Any bytes as one DNS message: a result, when there is one, keeps its invariants.
#include <cstddef>
#include <cstdint>
#include <span>

#include "hostname/dns_message_parser.h"
#include "hostname/dns_normalizers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto result = cg::parseDNSPacket(std::span<const std::uint8_t>(data, size));
    if (!result) return 0;
    if (result->answers.size() != result->resolutions.size()) __builtin_trap();
    for (std::size_t i = 0; i < result->resolutions.size(); ++i) {
        const auto& r = result->resolutions[i];
        if (r.hostname != result->queryName || r.ipAddress != result->answers[i] || r.timeToLive == 0) __builtin_trap();
        if (cg::normalizedIPAddress(r.ipAddress) != r.ipAddress) __builtin_trap();
        if (i > 0 && !(result->resolutions[i - 1].ipAddress < r.ipAddress)) __builtin_trap();
    }
    if (!result->isResponse && !result->resolutions.empty()) __builtin_trap();
    if (result->queryName.empty() || result->queryName.size() > 253) __builtin_trap();
    return 0;
}
