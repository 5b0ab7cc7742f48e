/*
 * Decides whether a typed address may be fetched and whether the first bytes of a file look like a
 * usable list. normalized() turns loose text into one address or nothing. inspect() runs each line
 * through the same parser the compiler uses, tallies the outcomes, and only then chooses between a
 * preview and a single problem. Neither function keeps state between calls.
 */
#include "blocklist/blocklist_custom_list.h"

#include <array>
#include <cstring>

#include "blocklist/blocklist_line_parser.h"
#include "blocklist/header_comment.h"
#include "blocklist/url.h"
#include "blocklist/utf8.h"

#ifndef CG_CODE_HOST_WEB
#error "CG_CODE_HOST_WEB and CG_CODE_HOST_RAW are build settings"
#endif

namespace cg {

namespace {

// Changes ASCII letters only, independent of the locale; bytes of multi-byte characters pass
// through unchanged.
std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Empty segments are dropped, so "/a//b/" gives "a" and "b". The results are views into path and
// must not outlive it.
std::vector<std::string_view> pathSegments(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) segments.push_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return segments;
}

}  // namespace

std::optional<std::string> BlocklistCustomURL::normalized(std::string_view typed) {
    std::string text(blocklist_detail::trimWhitespaceAndNewlines(blocklist_detail::decodeUTF8Lossy(typed)));
    if (text.empty() || text.find(' ') != std::string::npos) return std::nullopt;
    // A bare "example.org/list.txt" becomes an https address. This has to happen before parsing,
    // which needs a scheme to find the host.
    if (text.find("://") == std::string::npos) text = "https://" + text;

    auto parts = blocklist_detail::parseURL(text);
    if (!parts || parts->host.empty()) return std::nullopt;
    const std::string scheme = lowered(parts->scheme);
    const std::string host = lowered(parts->host);
    // Single-label names such as "nas" are refused. The lowered copies serve only the comparisons;
    // the returned text keeps the case the user typed.
    if (host.find('.') == std::string::npos && host != "localhost") return std::nullopt;
    const bool loopback = host == "localhost" || host == "127.0.0.1";
    if (!(scheme == "https" || (scheme == "http" && loopback))) return std::nullopt;

    if (host == lowered(CG_CODE_HOST_WEB)) {
        auto segments = pathSegments(parts->path);
        // Five segments are the least a file page can have: owner, repository, "blob" or "raw",
        // branch and file. Dropping index 2 turns /o/r/blob/main/a.txt into /o/r/main/a.txt.
        // Shorter paths are returned as typed.
        if (segments.size() >= 5 && (segments[2] == "blob" || segments[2] == "raw")) {
            std::string path;
            for (std::size_t i = 0; i < segments.size(); ++i) {
                if (i == 2) continue;
                path += "/";
                path += segments[i];
            }
            return blocklist_detail::replacingHostAndPath(text, CG_CODE_HOST_RAW, path);
        }
    }
    return text;
}

BlocklistPreview::Result BlocklistPreview::inspect(std::string_view data, bool isComplete) {
    // Tested first, so memchr never sees an empty view's pointer. A single zero byte anywhere then
    // ends the inspection before any line is parsed.
    if (data.empty()) return Problem::empty;
    if (std::memchr(data.data(), 0, data.size())) return Problem::binary;

    BlocklistLineParser parser;
    BlocklistPreview preview;
    std::int64_t invalid = 0, hostsStyle = 0;
    // Indexed by the enum's numeric value, so a sixth kind of syntax needs a larger array.
    std::array<std::int64_t, 5> unsupported{};  // by BlocklistUnsupportedSyntax
    std::optional<std::string> syntax;

    auto judge = [&](std::string_view line) {
        std::int64_t entries = 0;
        auto outcome = parser.parse(line, [&entries](BlocklistEntryKind, std::string_view) { ++entries; });
        switch (outcome.kind) {
            case BlocklistLineOutcome::Kind::unsupported: ++unsupported[static_cast<std::size_t>(outcome.syntax)]; break;
            case BlocklistLineOutcome::Kind::blank:
            case BlocklistLineOutcome::Kind::ignored: break;
            case BlocklistLineOutcome::Kind::comment:
                if (auto header = blocklist_detail::parseHeaderComment(line)) {
                    if (header->key == "title" && !preview.title) preview.title = std::move(header->value);
                    else if (header->key == "syntax" && !syntax) syntax = std::move(header->value);
                }
                break;
            case BlocklistLineOutcome::Kind::accepted:
                ++preview.acceptedLines;
                preview.entryCount += entries;
                if (line.find_first_of(" \t") != std::string_view::npos) ++hostsStyle;
                if (preview.sampleLines.size() < 3) {
                    preview.sampleLines.emplace_back(
                        blocklist_detail::trimWhitespaceAndNewlines(blocklist_detail::decodeUTF8Lossy(line)));
                }
                break;
            case BlocklistLineOutcome::Kind::invalid: ++invalid; break;
        }
    };

    std::size_t start = 0;
    for (;;) {
        std::size_t lf = data.find('\n', start);
        if (lf == std::string_view::npos) break;
        judge(data.substr(start, lf - start));
        start = lf + 1;
    }
    // When only the start of a file was fetched, the last line may be cut, and "example.or" would
    // be judged in place of "example.org". It is left out unless the data is complete.
    if (isComplete && start < data.size()) judge(data.substr(start));

    std::int64_t unsupportedTotal = 0;
    for (auto n : unsupported) unsupportedTotal += n;
    const std::int64_t total = preview.acceptedLines + invalid + unsupportedTotal;
    // Comments, blank lines and ignored lines are not in the total, so a file made up of them
    // counts as empty. This also keeps the division below from having a zero divisor.
    if (total == 0) return Problem::empty;

    // Nine good lines out of ten are just enough; eight out of nine are not.
    if (static_cast<double>(preview.acceptedLines) / static_cast<double>(total) >= 0.9) {
        // Hosts format needs more than half of the accepted lines: of 10, 5 with blanks still mean
        // plain and 6 mean hosts.
        preview.format = preview.acceptedLines >= 2 * hostsStyle ? Format::plain : Format::hosts;
        preview.skippedLines = invalid + unsupportedTotal;
        if (syntax) preview.suggestsMatchingSubdomains = lowered(*syntax).find("without subdomains") != std::string::npos;
        return preview;
    }

    using S = BlocklistUnsupportedSyntax;
    // Below the 90 percent mark a single HTML line decides, even if another syntax is more
    // frequent, since an error or login page also holds much text that is merely invalid.
    if (unsupported[static_cast<std::size_t>(S::html)] > 0) return Problem::html;
    if (unsupportedTotal == 0) return Problem::unrecognized;
    // Ties go to the kind listed first.
    std::size_t top = 0;
    for (std::size_t k = 1; k < unsupported.size(); ++k) {
        if (unsupported[k] > unsupported[top]) top = k;
    }
    // A syntax is named only if it is at least as frequent as invalid lines: 4 against 4 names it,
    // 3 against 4 does not.
    if (unsupported[top] < invalid) return Problem::unrecognized;
    switch (static_cast<S>(top)) {
        case S::wildcard:
        case S::addressRange: return Problem::unsupportedEntries;
        case S::adblock: return Problem::adblock;
        case S::dnsmasq: return Problem::dnsmasq;
        case S::html: return Problem::html;
    }
    return Problem::unrecognized;
}

}  // namespace cg
