/*
 * Answers questions about processes by reading the text files and links under root_, and packs a
 * process's identity into a fixed 32-byte form. The per-process text files go through readSmall,
 * then statField or statusUid picks out one value and parseNumber converts it. Nothing is cached,
 * so each call sees the process as it is at that moment. A process that is gone, an unreadable
 * file or a malformed field gives nullopt, or an empty list from the methods that return lists.
 */
#include "platform/procfs.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "platform/files.h"

namespace cg::platform {

namespace fs = std::filesystem;

namespace {

// Least significant byte first, whatever the machine's own order: 0x1234 with n = 4 is stored as
// 34 12 00 00.
void putLE(std::uint8_t* out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t getLE(const std::uint8_t* in, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return v;
}

// Reads the number at the start of the text and ignores what follows, so "12ab" gives 12; a caller
// that needs the whole text to be a number must check that itself. No leading digits, or a value
// too large for T, gives nullopt.
template <typename T>
std::optional<T> parseNumber(std::string_view text) {
    T value{};
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr == text.data()) return std::nullopt;
    return value;
}

// One field of /proc/<pid>/stat, numbered as proc(5) numbers them (3 is the state). The
// parenthesised command before them may itself hold spaces and parentheses: count from the
// last ')'. A view, not a split: the running-programs scan reads this for every process.
std::optional<std::string_view> statField(std::string_view stat, int number) {
    // For "7 (a) b) S 1 7" the last ')' leaves " S 1 7", so field 3 is "S" and field 4 is "1".
    // Counting from the first ')' would take "b)" for the state.
    auto close = stat.rfind(')');
    if (close == std::string_view::npos || number < 3) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    for (int field = 3;; ++field) {
        const auto start = rest.find_first_not_of(" \t\n");
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        const auto end = std::min(rest.find_first_of(" \t\n"), rest.size());
        if (field == number) return rest.substr(0, end);
        rest.remove_prefix(end);
    }
}

// The Uid line lists the real id, then the effective one, so index 0 or 1 chooses between them:
// "Uid: 1000 0 0 0" gives 1000 for index 0 and 0 for index 1.
std::optional<uid_t> statusUid(const std::string& status, int index) {
    std::istringstream in(status);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream fields(line.substr(4));
            long v = -1;
            for (int i = 0; i <= index; ++i) {
                if (!(fields >> v)) return std::nullopt;
            }
            if (v < 0) return std::nullopt;
            return static_cast<uid_t>(v);
        }
    }
    return std::nullopt;
}

}  // namespace

// Layout: pid at 0, uid at 4, euid at 8, start time at 16. Bytes 12 to 15 and 24 to 31 stay zero,
// so equal tokens give equal bytes. The offsets must match those in fromBytes.
std::array<std::uint8_t, AuditToken::kSize> AuditToken::bytes() const {
    std::array<std::uint8_t, kSize> out{};
    putLE(out.data(), static_cast<std::uint32_t>(pid), 4);
    putLE(out.data() + 4, static_cast<std::uint32_t>(uid), 4);
    putLE(out.data() + 8, static_cast<std::uint32_t>(euid), 4);
    putLE(out.data() + 16, startTime, 8);
    return out;
}

std::optional<AuditToken> AuditToken::fromBytes(const std::uint8_t* data, std::size_t size) {
    // Only the exact size is accepted, so the fixed offsets below stay inside the buffer.
    if (!data || size != kSize) return std::nullopt;
    AuditToken t;
    t.pid = static_cast<pid_t>(getLE(data, 4));
    t.uid = static_cast<uid_t>(getLE(data + 4, 4));
    t.euid = static_cast<uid_t>(getLE(data + 8, 4));
    t.startTime = getLE(data + 16, 8);
    return t;
}

ProcFs::ProcFs(fs::path root) : root_(std::move(root)) {}

const ProcFs& ProcFs::system() {
    // Never destroyed: worker threads may still read /proc while the process exits.
    static const auto* procfs = new ProcFs;
    return *procfs;
}

std::optional<std::string> ProcFs::readSmall(pid_t pid, const char* file) const {
    // Zero and negative values name no single process, so no path is built from them.
    if (pid <= 0) return std::nullopt;
    // procfs files report size 0; readRegularFile's cap still bounds what is read.
    auto r = readRegularFile(root_ / std::to_string(pid) / file, 1 << 20);
    return r.bytes;
}

std::optional<std::string> ProcFs::executablePath(pid_t pid) const {
    if (pid <= 0) return std::nullopt;
    std::error_code ec;
    auto target = fs::read_symlink(root_ / std::to_string(pid) / "exe", ec);
    if (ec) return std::nullopt;
    std::string path = target.string();
    static constexpr std::string_view kDeleted = " (deleted)";
    // The kernel adds this suffix to the link's text once the running file is unlinked or
    // replaced, as a package upgrade does. Without the cut, such a process would no longer match
    // its program's path.
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        path.erase(path.size() - kDeleted.size());
    }
    return path;
}

std::optional<std::string> ProcFs::name(pid_t pid) const {
    auto comm = readSmall(pid, "comm");
    if (!comm) return std::nullopt;
    while (!comm->empty() && comm->back() == '\n') comm->pop_back();
    return comm;
}

std::optional<std::string> ProcFs::currentWorkingDirectory(pid_t pid) const {
    if (pid <= 0) return std::nullopt;
    std::error_code ec;
    auto target = fs::read_symlink(root_ / std::to_string(pid) / "cwd", ec);
    if (ec) return std::nullopt;
    return target.string();
}

std::optional<uid_t> ProcFs::uid(pid_t pid) const {
    auto status = readSmall(pid, "status");
    if (!status) return std::nullopt;
    return statusUid(*status, 0);
}

std::optional<uid_t> ProcFs::euid(pid_t pid) const {
    auto status = readSmall(pid, "status");
    if (!status) return std::nullopt;
    return statusUid(*status, 1);
}

std::optional<pid_t> ProcFs::parentPid(pid_t pid) const {
    auto stat = readSmall(pid, "stat");
    if (!stat) return std::nullopt;
    // Field 4 is the parent's pid.
    auto field = statField(*stat, 4);
    if (!field) return std::nullopt;
    return parseNumber<pid_t>(*field);
}

std::optional<std::uint64_t> ProcFs::startTime(pid_t pid) const {
    auto stat = readSmall(pid, "stat");
    if (!stat) return std::nullopt;
    // Field 22 is the start time in clock ticks since boot.
    auto field = statField(*stat, 22);
    if (!field) return std::nullopt;
    return parseNumber<std::uint64_t>(*field);
}

std::optional<double> ProcFs::bootTime() const {
    auto stat = readRegularFile(root_ / "stat", 1 << 20).bytes;
    if (!stat) return std::nullopt;
    std::string_view text = *stat;
    // Walks the lines in place without copying them; a last line with no newline ends at the end
    // of the text.
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (line.rfind("btime ", 0) == 0) {
            if (auto seconds = parseNumber<std::uint64_t>(line.substr(6))) return static_cast<double>(*seconds);
            return std::nullopt;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<double> ProcFs::startedAt(pid_t pid) const {
    auto ticks = startTime(pid);
    auto boot = bootTime();
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    if (!ticks || !boot || perSecond <= 0) return std::nullopt;
    // With a boot time of 1000, 250 ticks and 100 ticks a second, the process started at 1002.5.
    return *boot + static_cast<double>(*ticks) / static_cast<double>(perSecond);
}

std::optional<AuditToken> ProcFs::auditToken(pid_t pid) const {
    auto start = startTime(pid);
    auto status = readSmall(pid, "status");
    if (!start || !status) return std::nullopt;
    // Both ids come from one read of status, so they belong to the same moment; calling uid() and
    // euid() in turn could straddle a change of ids.
    auto u = statusUid(*status, 0);
    auto e = statusUid(*status, 1);
    if (!u || !e) return std::nullopt;
    // Filled in the order the fields are declared, with the start time second, which differs from
    // the byte layout.
    return AuditToken{pid, *start, *u, *e};
}

std::vector<pid_t> ProcFs::listPids() const {
    std::vector<pid_t> pids;
    std::error_code ec;
    // A root that can't be opened sets ec and yields no entries, so the list comes back empty.
    for (const auto& entry : fs::directory_iterator(root_, ec)) {
        auto name = entry.path().filename().string();
        // Comparing with the number printed back keeps only plain pid folders: "12ab" parses as 12
        // and "007" as 7, but neither matches its name.
        if (auto pid = parseNumber<pid_t>(name); pid && std::to_string(*pid) == name && *pid > 0) pids.push_back(*pid);
    }
    return pids;
}

std::vector<std::uint64_t> ProcFs::socketInodes(pid_t pid) const {
    std::vector<std::uint64_t> inodes;
    if (pid <= 0) return inodes;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_ / std::to_string(pid) / "fd", ec)) {
        std::error_code lec;
        auto target = fs::read_symlink(entry.path(), lec).string();
        // A descriptor may close between the listing and this read, which just skips it. The
        // prefix test comes before back(), which must not be called on an empty string.
        if (lec || target.rfind("socket:[", 0) != 0 || target.back() != ']') continue;
        // "socket:[123]" has 12 characters: skipping the 8 of the prefix and taking 12 - 9 = 3
        // leaves "123".
        if (auto inode = parseNumber<std::uint64_t>(std::string_view(target).substr(8, target.size() - 9))) {
            inodes.push_back(*inode);
        }
    }
    return inodes;
}

}  // namespace cg::platform
