#pragma once
// Thin wrapper over libcurl's URL parser, for the few address rules of the blocklist engine.

#include <optional>
#include <string>
#include <string_view>

namespace cg::blocklist_detail {

struct URLParts {
    std::string scheme;  // as curl reports it (lower case)
    std::string host;    // as written; empty when the URL has none
    std::string path;    // raw, percent-escapes kept
};

// Absent unless the text is an absolute URL with a scheme.
std::optional<URLParts> parseURL(std::string_view text);

// The URL with its host and path replaced and its query and fragment removed.
std::optional<std::string> replacingHostAndPath(std::string_view url, std::string_view host, std::string_view path);

// The URL with a raw path suffix appended to its path ("/" inserted when needed).
std::optional<std::string> appendingPath(std::string_view url, std::string_view suffix);

// Percent-encodes every byte outside the unreserved set.
std::string percentEncodeComponent(std::string_view text);

}  // namespace cg::blocklist_detail
