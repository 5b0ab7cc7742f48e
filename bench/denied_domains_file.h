#pragma once
// A Little Snitch rules file of n blocked domains, as subscription lists exported from it look:
// names of varied length under a handful of endings, and the trailing comma real files carry.
// The same names fit in one deny rule's "remote-domains", as a rule exported from it holds them.

#include <cstddef>
#include <cstdint>
#include <string>

// The n names, one quoted string per line, each followed by a comma. Another seed gives other names.
inline std::string deniedDomainLines(std::size_t n, std::uint64_t seed = 0x9E3779B97F4A7C15ULL) {
    static constexpr const char* endings[] = {"com", "net", "org", "io", "de", "co.uk", "info", "xyz"};
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        std::string name;
        for (std::uint64_t bits = seed >> 20, letters = 6 + (seed >> 60) % 10; letters > 0; --letters, bits /= 26) {
            name += static_cast<char>('a' + bits % 26);
        }
        text += "    \"ads" + std::to_string(i % 50) + "." + name + "." + endings[(seed >> 8) % 8] + "\",\n";
    }
    return text;
}

inline std::string deniedDomainsFile(std::size_t n, std::uint64_t seed = 0x9E3779B97F4A7C15ULL) {
    return "{\n  \"name\": \"Generated list\",\n  \"description\": \"Domains to block\",\n  \"denied-remote-domains\": [\n" +
           deniedDomainLines(n, seed) + "  ]\n}\n";
}

// One rule for every app that denies the n names.
inline std::string deniedDomainsRuleFile(std::size_t n) {
    return "{\n  \"description\": \"Domains to block\",\n  \"rules\": [\n    {\n  \"action\": \"deny\",\n  \"process\": \"any\",\n"
           "  \"remote-domains\": [\n" +
           deniedDomainLines(n) + "  ]\n    }\n  ]\n}\n";
}
