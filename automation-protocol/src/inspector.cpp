#include "automation/inspector.h"

#include "automation/locator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <set>

namespace automation {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view listenState = "0A";
constexpr std::string_view establishedState = "01";
constexpr std::string_view synReceivedState = "03";
constexpr std::string_view deletedSuffix = " (deleted)";

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> result;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) result.push_back(line.substr(start, i - start));
    }
    return result;
}

template <typename Number>
std::optional<Number> parseNumber(std::string_view text, int base = 10) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The kernel prints each 32-bit word of an address as a native integer in hex; copying the
// parsed word back into memory gives the address bytes in network order.
bool isLoopbackV4Word(std::string_view hex) {
    const auto word = parseNumber<std::uint32_t>(hex, 16);
    if (!word || hex.size() != 8) return false;
    unsigned char bytes[4];
    std::memcpy(bytes, &*word, 4);
    return bytes[0] == 127 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1;
}

bool isLoopbackAddress(std::string_view hex, bool v6) {
    if (!v6) return isLoopbackV4Word(hex);
    if (hex.size() != 32) return false;
    unsigned char bytes[16];
    for (int i = 0; i < 4; ++i) {
        const auto word = parseNumber<std::uint32_t>(hex.substr(static_cast<std::size_t>(i) * 8, 8), 16);
        if (!word) return false;
        std::memcpy(bytes + i * 4, &*word, 4);
    }
    // ::ffff:127.0.0.1 only: the server listens on IPv4 loopback.
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(bytes, mapped, 12) == 0 && bytes[12] == 127 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] == 1;
}

// Inodes of sockets owned by uid that listen on 127.0.0.1:port in one table of /proc/net.
void collectListeners(const fs::path& table, bool v6, std::uint16_t port, uid_t uid, std::set<std::uint64_t>& inodes) {
    std::ifstream stream(table);
    std::string line;
    if (!std::getline(stream, line)) return;  // header
    while (std::getline(stream, line)) {
        const auto columns = fields(line);
        if (columns.size() < 10 || columns[3] != listenState) continue;
        const std::string_view local = columns[1];
        const auto colon = local.find(':');
        if (colon == std::string_view::npos) continue;
        const auto localPort = parseNumber<std::uint32_t>(local.substr(colon + 1), 16);
        if (!localPort || *localPort != port) continue;
        if (!isLoopbackAddress(local.substr(0, colon), v6)) continue;
        const auto owner = parseNumber<std::uint32_t>(columns[7]);
        const auto inode = parseNumber<std::uint64_t>(columns[9]);
        if (!owner || *owner != uid || !inode || *inode == 0) continue;
        inodes.insert(*inode);
    }
}

// The loopback port of an address column, when the address is 127.0.0.1 (or its mapped form).
std::optional<std::uint16_t> loopbackPort(std::string_view address, bool v6) {
    const auto colon = address.find(':');
    if (colon == std::string_view::npos || !isLoopbackAddress(address.substr(0, colon), v6)) return std::nullopt;
    const auto port = parseNumber<std::uint32_t>(address.substr(colon + 1), 16);
    if (!port || *port > 0xffff) return std::nullopt;
    return static_cast<std::uint16_t>(*port);
}

// The owner of the server end of the loopback connection serverPort <- clientPort in one table
// of /proc/net. A connection the server has not yet accepted is listed too, under the owner of
// the listener that will accept it.
std::optional<uid_t> connectionOwner(const fs::path& table, bool v6, std::uint16_t serverPort, std::uint16_t clientPort) {
    std::ifstream stream(table);
    std::string line;
    if (!std::getline(stream, line)) return std::nullopt;  // header
    while (std::getline(stream, line)) {
        const auto columns = fields(line);
        if (columns.size() < 10 || (columns[3] != establishedState && columns[3] != synReceivedState)) continue;
        if (loopbackPort(columns[1], v6) != serverPort || loopbackPort(columns[2], v6) != clientPort) continue;
        const auto owner = parseNumber<std::uint32_t>(columns[7]);
        if (!owner) return std::nullopt;
        return static_cast<uid_t>(*owner);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> socketInode(const fs::path& link) {
    std::error_code error;
    const std::string target = fs::read_symlink(link, error).string();
    if (error || !target.starts_with("socket:[") || !target.ends_with(']')) return std::nullopt;
    return parseNumber<std::uint64_t>(std::string_view(target).substr(8, target.size() - 9));
}

}  // namespace

AutomationProcessInspector::AutomationProcessInspector(fs::path root, std::optional<uid_t> expectedUid)
    : root_(std::move(root)), uid_(expectedUid.value_or(::getuid())) {}

const AutomationProcessInspector& AutomationProcessInspector::system() {
    static const AutomationProcessInspector inspector;
    return inspector;
}

bool AutomationProcessInspector::isOurs(std::int32_t pid) const {
    if (pid <= 0) return false;
    std::ifstream status(root_ / std::to_string(pid) / "status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("Uid:")) continue;
        const auto columns = fields(std::string_view(line).substr(4));
        if (columns.size() < 2) return false;
        const auto real = parseNumber<std::uint32_t>(columns[0]);
        const auto effective = parseNumber<std::uint32_t>(columns[1]);
        return real && effective && *real == uid_ && *effective == uid_;
    }
    return false;
}

bool AutomationProcessInspector::process(std::int32_t pid, std::uint16_t port) const {
    if (pid <= 0 || !isOurs(pid)) return false;
    std::set<std::uint64_t> listeners;
    collectListeners(root_ / "net" / "tcp", false, port, uid_, listeners);
    collectListeners(root_ / "net" / "tcp6", true, port, uid_, listeners);
    if (listeners.empty()) return false;
    std::error_code error;
    for (fs::directory_iterator it(root_ / std::to_string(pid) / "fd", error), end; !error && it != end; it.increment(error)) {
        const auto inode = socketInode(it->path());
        if (inode && listeners.contains(*inode)) return true;
    }
    return false;
}

bool AutomationProcessInspector::connectionPeerIsOurs(std::uint16_t serverPort, std::uint16_t clientPort) const {
    if (serverPort == 0 || clientPort == 0) return false;
    auto owner = connectionOwner(root_ / "net" / "tcp", false, serverPort, clientPort);
    if (!owner) owner = connectionOwner(root_ / "net" / "tcp6", true, serverPort, clientPort);
    return owner && *owner == uid_;
}

std::optional<std::string> AutomationProcessInspector::executablePath(std::int32_t pid) const {
    if (pid < 1) return std::nullopt;
    std::error_code error;
    std::string path = fs::read_symlink(root_ / std::to_string(pid) / "exe", error).string();
    if (error || path.empty()) return std::nullopt;
    if (path.ends_with(deletedSuffix)) path.resize(path.size() - deletedSuffix.size());
    return path;
}

std::optional<std::string> AutomationProcessInspector::appBundleIdentifier(std::int32_t pid) const {
    if (pid <= 0 || !isOurs(pid)) return std::nullopt;
    const auto path = executablePath(pid);
    if (!path || fs::path(*path).filename() != AutomationAppLocator::appProgramName) return std::nullopt;
    return AutomationAppLocator::bundleIdentifier(fs::path(*path));
}

std::vector<std::int32_t> AutomationProcessInspector::runningApps(const fs::path& app) const {
    std::vector<std::int32_t> pids;
    struct stat program {};
    const bool exists = ::stat(app.c_str(), &program) == 0;
    const std::string appPath = app.lexically_normal().string();
    std::error_code error;
    for (fs::directory_iterator it(root_, error), end; !error && it != end; it.increment(error)) {
        const auto pid = parseNumber<std::int32_t>(it->path().filename().string());
        if (!pid || *pid <= 0) continue;
        struct stat running {};
        bool same = false;
        if (::stat((it->path() / "exe").c_str(), &running) == 0) {
            same = exists && running.st_dev == program.st_dev && running.st_ino == program.st_ino;
        }
        if (!same) {
            // An upgrade replaces the file under a running app: its old file is gone, its path stays.
            std::error_code linkError;
            const std::string target = fs::read_symlink(it->path() / "exe", linkError).string();
            same = !linkError && target.ends_with(deletedSuffix) &&
                   fs::path(target.substr(0, target.size() - deletedSuffix.size())).lexically_normal() == appPath;
        }
        if (same && isOurs(*pid)) pids.push_back(*pid);
    }
    return pids;
}

}  // namespace automation
