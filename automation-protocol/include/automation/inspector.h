#pragma once
// Answers, from /proc, whether the process an endpoint file names is the app and listens on the
// endpoint's port, before a client hands that process the access token.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace automation {

class AutomationProcessInspector {
public:
    // root is the /proc tree (a fake one in tests); expectedUid the owner every answer requires,
    // the caller's real uid when absent.
    explicit AutomationProcessInspector(std::filesystem::path root = "/proc", std::optional<uid_t> expectedUid = std::nullopt);
    virtual ~AutomationProcessInspector() = default;

    // True when the process runs as our user and holds a TCP socket listening on 127.0.0.1 (or
    // its IPv4-mapped IPv6 form) at this port in our network namespace. Anything unreadable or
    // unexpected gives false.
    virtual bool process(std::int32_t pid, std::uint16_t isListeningOnTCPPort) const;
    // The executable, " (deleted)" removed; none for a process that has ended or is not ours to read.
    virtual std::optional<std::string> executablePath(std::int32_t pid) const;
    // The app's identifier when the process runs as our user and its executable is the app program.
    virtual std::optional<std::string> appBundleIdentifier(std::int32_t pid) const;
    // Processes of our user that run this very program file: the same file (device and inode),
    // not merely one of the same name. A process whose file was replaced or removed since it
    // started counts when it was started from this path.
    virtual std::vector<std::int32_t> runningApps(const std::filesystem::path& app) const;
    // True when the server end of our loopback connection from clientPort to serverPort is a
    // socket of our user: what a listener of another user accepts is never ours, however the
    // port was checked before the connection was made.
    bool connectionPeerIsOurs(std::uint16_t serverPort, std::uint16_t clientPort) const;

    const std::filesystem::path& root() const { return root_; }

    static const AutomationProcessInspector& system();

private:
    bool isOurs(std::int32_t pid) const;

    std::filesystem::path root_;
    uid_t uid_;
};

}  // namespace automation
