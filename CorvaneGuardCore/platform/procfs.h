#pragma once
// Process facts from /proc (the root is injectable so tests can lay out a fake tree).

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cg::platform {

// Identifies one process instance: a reused pid never matches an older token because the
// start time (clock ticks since boot) differs.
struct AuditToken {
    pid_t pid = 0;
    std::uint64_t startTime = 0;
    uid_t uid = 0;
    uid_t euid = 0;

    static constexpr std::size_t kSize = 32;
    std::array<std::uint8_t, kSize> bytes() const;
    static std::optional<AuditToken> fromBytes(const std::uint8_t* data, std::size_t size);
    bool operator==(const AuditToken&) const = default;
};

class ProcFs {
public:
    // What a path the kernel gives fits in (PATH_MAX); a name it gives is shorter still. Names and
    // paths read from elsewhere are cut to it.
    static constexpr std::size_t kMaxPathBytes = 4096;

    explicit ProcFs(std::filesystem::path root = "/proc");

    // /proc/<pid>/exe with a trailing " (deleted)" removed.
    std::optional<std::string> executablePath(pid_t pid) const;
    // The short command name of /proc/<pid>/comm.
    std::optional<std::string> name(pid_t pid) const;
    std::optional<std::string> currentWorkingDirectory(pid_t pid) const;
    std::optional<uid_t> uid(pid_t pid) const;   // real uid
    std::optional<uid_t> euid(pid_t pid) const;  // effective uid
    std::optional<pid_t> parentPid(pid_t pid) const;
    std::optional<std::uint64_t> startTime(pid_t pid) const;
    // When the system booted, seconds since 1970 ("btime" of <root>/stat).
    std::optional<double> bootTime() const;
    // When the process started, seconds since 1970: boot time plus its start time in ticks.
    std::optional<double> startedAt(pid_t pid) const;
    std::optional<AuditToken> auditToken(pid_t pid) const;
    std::vector<pid_t> listPids() const;
    // Socket inodes held by the process (from the fd links "socket:[N]").
    std::vector<std::uint64_t> socketInodes(pid_t pid) const;
    const std::filesystem::path& root() const { return root_; }

    static const ProcFs& system();

private:
    std::optional<std::string> readSmall(pid_t pid, const char* file) const;
    std::filesystem::path root_;
};

}  // namespace cg::platform
