// Any bytes, or a real ClientHello with fuzzed bytes written over it (so that a short run
// reaches the extensions): the parser must stay inside its buffer, and the progress state
// must agree with a fresh parse at every split of the input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tls_builders.h"

#include "hostname/hostname_inspection_accumulator.h"
#include "hostname/tls_client_hello_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::vector<std::uint8_t> patched;
    if (data[0] & 0x80) {
        static const auto base = cg::testing::handshakeRecords(
            cg::testing::handshakeOf(cg::testing::opensslClientHello("fuzz.example.org", {"h2", "http/1.1"})), 120);
        patched = base;
        patched.insert(patched.begin(), data[0]);
        for (std::size_t i = 1; i + 2 < size; i += 3) {
            const std::size_t at = 1 + ((std::size_t{data[i]} << 8 | data[i + 1]) % base.size());
            patched[at] = data[i + 2];
        }
        data = patched.data();
        size = patched.size();
    }
    const std::span<const std::uint8_t> input(data, size);
    const cg::TLSClientHelloParser parser(1024 + data[0] * 64);
    const auto whole = parser.inspect(input.subspan(1));
    (void)parser.inspectHandshake(input.subspan(1));

    // Feed the same bytes in chunks whose sizes come from the input itself.
    cg::TLSClientHelloParser::Progress progress(parser);
    std::size_t at = 1;
    std::size_t step = 1 + data[0] % 13;
    while (true) {
        const auto prefix = input.subspan(1, at - 1);
        if (!(progress.advance(prefix) == parser.inspect(prefix))) __builtin_trap();
        if (at == size) break;
        at = std::min(size, at + step);
        step = 1 + (step * 7 + data[at - 1]) % 97;
    }
    if (!(progress.advance(input.subspan(1)) == whole)) __builtin_trap();
    return 0;
}
