#pragma once
// The endpoint file: where the app's automation server listens and which token it expects.

#include "automation/json.h"
#include "automation/protocol.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace automation {

// An absolute URL split into its parts ("http://127.0.0.1:47318/x").
struct AutomationURL {
    std::string scheme;  // lower-cased
    std::string host;
    std::optional<std::uint32_t> port;
    std::string path;  // with its query, "" when absent

    // Absent when text is not an absolute URL with a host (spaces and control characters refuse it).
    static std::optional<AutomationURL> parse(std::string_view text);
    friend bool operator==(const AutomationURL&, const AutomationURL&) = default;
};

struct AutomationEndpoint {
    std::string url;
    std::string token;
    bool enabled = false;
    std::optional<std::int32_t> pid;
    std::optional<std::string> appVersion;
    std::int64_t protocolVersion = AutomationProtocol::version;

    // "http://127.0.0.1:" and the port.
    static std::string urlForPort(std::uint16_t port);

    // <home>/.local/share/<bundle identifier>/automation-server.json
    static std::filesystem::path fileURL(std::string_view bundleIdentifier, const std::filesystem::path& homeDirectory);

    // Absent when the file is missing, unreadable, not a regular file, too large or does not decode.
    // When it is there but cannot be taken, problem (if given) says why; it stays empty for a
    // missing file.
    static std::optional<AutomationEndpoint> read(const std::filesystem::path& path, std::string* problem = nullptr);

    // Writes pretty JSON with sorted keys atomically. The file holds the token, so it is created
    // 0600 (missing folders 0700) before any byte is written and renamed into place; when that
    // mode cannot be ensured nothing is written. Throws std::system_error.
    void write(const std::filesystem::path& path) const;

    std::optional<AutomationURL> baseURL() const { return AutomationURL::parse(url); }

    AutomationJSON toJSON() const;
    static AutomationEndpoint fromJSON(const AutomationJSON& value);

    friend bool operator==(const AutomationEndpoint&, const AutomationEndpoint&) = default;
};

}  // namespace automation
