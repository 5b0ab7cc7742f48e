#pragma once
// A Little Snitch rules file of n blocked domains, as subscription lists exported from it look:
// names of varied length under a handful of endings, and the trailing comma real files carry.

#include <cstddef>
#include <cstdint>
#include <string>

inline std::string deniedDomainsFile(std::size_t n) {
    static constexpr const char* endings[] = {"com", "net", "org", "io", "de", "co.uk", "info", "xyz"};
    std::string text = "{\n  \"name\": \"Generated list\",\n  \"description\": \"Domains to block\",\n  \"denied-remote-domains\": [\n";
    std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        std::string name;
        for (std::uint64_t bits = seed >> 20, letters = 6 + (seed >> 60) % 10; letters > 0; --letters, bits /= 26) {
            name += static_cast<char>('a' + bits % 26);
        }
        text += "    \"ads" + std::to_string(i % 50) + "." + name + "." + endings[(seed >> 8) % 8] + "\",\n";
    }
    text += "  ]\n}\n";
    return text;
}
