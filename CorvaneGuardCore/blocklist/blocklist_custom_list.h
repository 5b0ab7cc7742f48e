#pragma once
// Checks run before a custom list is downloaded in full: the address the user typed, and a
// look at the first bytes of the file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cg {

struct BlocklistCustomURL {
    // The address to fetch, or nothing when the text is no acceptable list address: https
    // (http only to localhost or 127.0.0.1), a host with a dot or "localhost". A file-page
    // link on the code-hosting site becomes its raw-content address.
    static std::optional<std::string> normalized(std::string_view typed);
};

struct BlocklistPreview {
    enum class Format { hosts, plain };
    enum class Problem { empty, html, binary, adblock, dnsmasq, unsupportedEntries, unrecognized };

    Format format = Format::plain;
    std::int64_t acceptedLines = 0;
    std::int64_t entryCount = 0;
    std::int64_t skippedLines = 0;
    std::vector<std::string> sampleLines;
    std::optional<std::string> title;
    bool suggestsMatchingSubdomains = false;

    bool operator==(const BlocklistPreview&) const = default;

    using Result = std::variant<BlocklistPreview, Problem>;
    // isComplete: the bytes are the whole file, so a last line without a line feed counts.
    static Result inspect(std::string_view bytes, bool isComplete);
};

}  // namespace cg
