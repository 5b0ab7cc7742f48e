// Any bytes as one DNS message, or a valid response with fuzzed bytes written over it (alias
// chains, compression, both address families): a result, when there is one, keeps its
// invariants.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dns_builders.h"

#include "hostname/dns_message_parser.h"
#include "hostname/dns_normalizers.h"

// The top bit of the first byte picks the mode: when set, the remaining bytes are position and
// value pairs patched into a copy of a built response; otherwise the parser gets the input as it
// is, first byte included.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> patched;
    if (size > 0 && (data[0] & 0x80)) {
        static const auto base = [] {
            using namespace cg::testing;
            DNSMessageSpec spec;
            // The last answer is written raw: its name is a compression pointer to offset 12,
            // right after the fixed header, where the question name starts.
            spec.answers = {cnameRecord("www.example.com", "a.cdn.test", 300), cnameRecord("a.cdn.test", "b.cdn.test", 200),
                            aRecord("b.cdn.test", "10.0.0.1", 60), aaaaRecord("b.cdn.test", "2001:db8::1", 60),
                            {{0xC0, 12}, 1, 1, 30, {10, 0, 0, 2}}};
            spec.additionals = {aRecord("b.cdn.test", "10.0.0.3", 90), {{0}, 41, 1232, 0, {}}};
            return dnsMessage(spec);
        }();
        patched = base;
        // The modulo keeps each write inside the message, and a position without a value is
        // dropped: four input bytes give one patch.
        for (std::size_t i = 1; i + 1 < size; i += 2) patched[data[i] % base.size()] = data[i + 1];
        data = patched.data();
        size = patched.size();
    }
    const auto result = cg::parseDNSPacket(std::span<const std::uint8_t>(data, size));
    if (!result) return 0;
    if (result->answers.size() != result->resolutions.size()) __builtin_trap();
    for (std::size_t i = 0; i < result->resolutions.size(); ++i) {
        const auto& r = result->resolutions[i];
        if (r.hostname != result->queryName || r.ipAddress != result->answers[i] || r.timeToLive == 0) __builtin_trap();
        // An empty optional compares unequal, so text that is no address traps too.
        if (cg::normalizedIPAddress(r.ipAddress) != r.ipAddress) __builtin_trap();
        // Strictly ascending, so a duplicate address traps as well.
        if (i > 0 && !(result->resolutions[i - 1].ipAddress < r.ipAddress)) __builtin_trap();
    }
    if (!result->isResponse && !result->resolutions.empty()) __builtin_trap();
    if (result->queryName.empty() || result->queryName.size() > 253) __builtin_trap();
    return 0;
}
