/*
 * Loads the BPF program, attaches it to the root of a cgroup2 hierarchy and turns the records it
 * keeps into audit tokens. start() does everything that can fail, in order (load, get a root,
 * attach), and builds the object last, so an existing object has all its descriptors. The three
 * lookups differ in how they reach a record: by cookie, by a connection's ends, or by running
 * find_owner on the ends. Each then passes the record to tokenOf, which builds the token from it
 * or falls back to /proc. Without BRENVIK_HAVE_BPF, start() returns null and the lookups answer
 * nothing.
 */
#include "netfilter/bpf_socket_owners.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "foundation/logger.h"

#ifdef BRENVIK_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "socket_owners.skel.h"
#endif

namespace brenvik::extension {

#ifdef BRENVIK_HAVE_BPF

// What the program records; the layout of `struct socket_owner` in the program.
struct BPFSocketOwners::Record {
    std::uint32_t tgid;
    std::uint32_t uid;
    std::uint64_t seenNanoseconds;
    std::uint32_t euid;
    // Fills the gap before the next 64-bit field: 4+4+8+4+4 puts startNanoseconds at offset 24,
    // and the record is 32 bytes on both sides.
    std::uint32_t reserved;
    std::uint64_t startNanoseconds;
};

namespace {

// The program's `struct connection_key`: a connection's ends as its own socket sees them.
struct ConnectionKey {
    std::uint32_t local[4];
    std::uint32_t remote[4];
    std::uint16_t localPort;
    std::uint16_t remotePort;
    std::uint8_t protocol;
    std::uint8_t family;
    std::uint16_t reserved;
};
// 16+16+2+2+1+1+2 is 40 with no padding, so every byte the map hashes belongs to a named field.
static_assert(sizeof(ConnectionKey) == 40);

// `ends.source` is the local end.
ConnectionKey keyOf(const FiveTuple& ends) {
    // Zeroed first because the hash map compares all 40 bytes: an IPv4 address fills 4 of its 16,
    // and the rest must be zero as in the program's key.
    ConnectionKey key{};
    key.protocol = ends.protocol;
    key.family = ends.source.family == IPFamily::v4 ? 4 : 6;
    // Ports are copied as they are, so the tuple must hold them in host order, as the program's
    // key does.
    key.localPort = ends.sourcePort;
    key.remotePort = ends.destinationPort;
    std::memcpy(key.local, ends.source.bytes.data(), ends.source.length());
    std::memcpy(key.remote, ends.destination.bytes.data(), ends.destination.length());
    return key;
}

// find_owner's answers.
enum FindOwnerStatus : std::uint32_t { noSocket = 0, socketWithoutRecord = 1, socketWithRecord = 2 };
// What a test run's packet starts with.
constexpr std::size_t kLinkHeader = 14;

std::string errnoText(int error) { return std::strerror(error); }

// The root of a mounted cgroup2 hierarchy, from this process's mount table.
int openMountedCgroup2Root() {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        // id parent dev root mountpoint options [optional...] - type source super-options
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint, field;
        fields >> id >> parent >> device >> root >> mountPoint;
        // The number of optional fields varies, so the type is found by the lone "-". In "36 25
        // 0:30 / /sys/fs/cgroup rw shared:9 - cgroup2 cgroup2 rw" the loop eats "rw" and
        // "shared:9", and the next field is the type.
        while (fields >> field && field != "-") {
        }
        std::string type;
        fields >> type;
        // A root other than "/" is a mount of a subtree only; programs attached there would miss
        // processes outside it.
        if (type == "cgroup2" && root == "/") {
            const int fd = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0) return fd;
        }
    }
    return -1;
}

// Without a cgroup2 mount (a system on the older hierarchy), a child mounts one in a mount
// namespace of its own, hands its root over and goes; nothing changes on the system.
int openPrivateCgroup2Root(std::string& reason) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        reason = "socketpair: " + errnoText(errno);
        return -1;
    }
    char control[CMSG_SPACE(sizeof(int))] = {};
    const pid_t child = ::fork();
    if (child < 0) {
        reason = "fork: " + errnoText(errno);
        ::close(pair[0]);
        ::close(pair[1]);
        return -1;
    }
    if (child == 0) {
        // Only system calls from here on: the parent has other threads.
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(10);
        // The new namespace starts with the propagation of the old one; without this, the mount
        // below could spread to the system's shared mounts.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
        const char* target = "/sys/fs/cgroup";
        if (::mount("cgroup2", target, "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
            target = "/tmp";
            if (::mount("cgroup2", target, "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) ::_exit(12);
        }
        // The open descriptor keeps the hierarchy's root reachable after the child and its
        // namespace are gone.
        int fd = ::open(target, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) ::_exit(13);
        // One byte of real data goes with the descriptor, so the parent can tell a message (1)
        // from a closed socket (0).
        char byte = 0;
        iovec data{&byte, 1};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
        ::_exit(::sendmsg(pair[1], &message, 0) == 1 ? 0 : 14);
    }
    ::close(pair[1]);
    // The parent's copy of the sending end has to be closed by now: otherwise a child that exits
    // without sending would leave recvmsg waiting forever.
    char byte = 0;
    iovec data{&byte, 1};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    int fd = -1;
    if (::recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC) == 1) {
        if (cmsghdr* header = CMSG_FIRSTHDR(&message); header && header->cmsg_type == SCM_RIGHTS) {
            std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
        }
    }
    ::close(pair[0]);
    int status = 0;
    // Reaps the child on success too, or it would stay a zombie.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (fd < 0) {
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        reason = code == 10 || code == 11 ? "cannot make a private mount namespace" : "cannot mount the cgroup2 hierarchy";
    }
    return fd;
}

}  // namespace

// Owns the skeleton and the links; the three descriptors are borrowed from the skeleton, which
// closes them. The destructor also undoes a start() that stops halfway: if the fourth attach
// fails, the three links already made are destroyed.
struct BPFSocketOwners::Program {
    socket_owners_bpf* skeleton = nullptr;
    std::vector<bpf_link*> links;
    int mapFD = -1;
    int connectionMapFD = -1;
    int findOwnerFD = -1;
    ~Program() {
        for (auto* link : links) bpf_link__destroy(link);
        if (skeleton) socket_owners_bpf::destroy(skeleton);
    }
};

namespace {
// libbpf's own messages go to the debug log.
int libbpfMessage(enum libbpf_print_level level, const char* format, va_list args) {
    if (level == LIBBPF_DEBUG) return 0;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    cg::NELogger::debug([&] { return std::string("[Filter] libbpf: ") + text; });
    return 0;
}
}  // namespace

std::shared_ptr<BPFSocketOwners> BPFSocketOwners::start(const cg::platform::ProcFs& procfs, std::string& reason) {
    libbpf_set_print(libbpfMessage);
    auto program = std::make_unique<Program>();
    program->skeleton = socket_owners_bpf::open_and_load();
    if (!program->skeleton) {
        reason = "the kernel refused the program (" + errnoText(errno) + ")";
        return nullptr;
    }
    int cgroup = openMountedCgroup2Root();
    // Fills `reason` itself when it fails, so the next line can return at once.
    if (cgroup < 0) cgroup = openPrivateCgroup2Root(reason);
    if (cgroup < 0) return nullptr;
    auto* progs = &program->skeleton->progs;
    // All six must attach or none stays. find_owner is left out because it is run on request
    // through its descriptor.
    for (bpf_program* each : {progs->socket_created, progs->connect4, progs->connect6, progs->sendmsg4, progs->sendmsg6,
                              progs->tcp_connecting}) {
        bpf_link* link = bpf_program__attach_cgroup(each, cgroup);
        if (!link) {
            reason = std::string("cannot attach ") + bpf_program__name(each) + " to the root cgroup (" + errnoText(errno) + ")";
            ::close(cgroup);
            return nullptr;
        }
        program->links.push_back(link);
    }
    ::close(cgroup);
    // The links no longer need the cgroup's descriptor, which served only to attach them.
    program->mapFD = bpf_map__fd(program->skeleton->maps.socket_owners);
    program->connectionMapFD = bpf_map__fd(program->skeleton->maps.connection_owners);
    program->findOwnerFD = bpf_program__fd(progs->find_owner);
    return std::shared_ptr<BPFSocketOwners>(new BPFSocketOwners(procfs, std::move(program)));
}

std::optional<cg::platform::AuditToken> BPFSocketOwners::owner(const DiagSocket& socket) {
    Record record{};
    // A cookie of 0 names no socket, so it counts as unanswered without a system call.
    if (socket.cookie == 0 || bpf_map_lookup_elem(program_->mapFD, &socket.cookie, &record) != 0) {
        ++unanswered_;
        return std::nullopt;
    }
    return tokenOf(record);
}

std::optional<cg::platform::AuditToken> BPFSocketOwners::ownerOfConnection(const FiveTuple& outgoing) {
    if (outgoing.protocol != 6) return std::nullopt;
    const ConnectionKey key = keyOf(outgoing);
    Record record{};
    // Not recorded is no failure: connections made before the program ran never are.
    if (bpf_map_lookup_elem(program_->connectionMapFD, &key, &record) != 0) return std::nullopt;
    return tokenOf(record);
}

std::optional<cg::platform::AuditToken> BPFSocketOwners::ownerOfSocket(const FiveTuple& ends) {
    const ConnectionKey key = keyOf(ends);
    // The program reads the question after a link header and writes the record over it.
    alignas(8) std::uint8_t packet[kLinkHeader + std::max(sizeof key, sizeof(Record))] = {};
    // The packet is 14 + max(40, 32) = 54 bytes: the question takes bytes 14 to 53, and the answer
    // overwrites 14 to 45.
    std::memcpy(packet + kLinkHeader, &key, sizeof key);
    LIBBPF_OPTS(bpf_test_run_opts, run, .data_in = packet, .data_out = packet, .data_size_in = sizeof packet,
                .data_size_out = sizeof packet, .repeat = 1);
    // Only socketWithRecord means the question was overwritten; with any other answer the bytes
    // are still the key and must not be read as a record.
    if (bpf_prog_test_run_opts(program_->findOwnerFD, &run) != 0 || run.retval != socketWithRecord) return std::nullopt;
    Record record;
    // Copied out because offset 14 is not aligned for the record's 64-bit fields.
    std::memcpy(&record, packet + kLinkHeader, sizeof record);
    return tokenOf(record);
}

std::optional<cg::platform::AuditToken> BPFSocketOwners::tokenOf(const Record& record) {
    // The record names its process as /proc would (start time in clock ticks): nothing to read.
    if (record.startNanoseconds != 0) {
        ++answered_;
        // Division rounds down to whole ticks: at 100 ticks a second, 12,345,678,901 ns becomes
        // tick 1234.
        return cg::platform::AuditToken{static_cast<pid_t>(record.tgid), record.startNanoseconds / nanosecondsPerTick_,
                                        static_cast<uid_t>(record.uid), static_cast<uid_t>(record.euid)};
    }
    // The check below allows one tick of slack. With 10 ms ticks and a record seen at 5.003 s the
    // limit is 5.013 s: a process started at tick 501 passes, one at tick 502 is refused.
    auto token = procfs_.auditToken(static_cast<pid_t>(record.tgid));
    // A pid reused after the recording process ended belongs to a process started later.
    if (!token || token->startTime * nanosecondsPerTick_ > record.seenNanoseconds + nanosecondsPerTick_) {
        ++unanswered_;
        return std::nullopt;
    }
    ++answered_;
    return token;
}

#else

// Empty, but it must be a complete type for the unique_ptr that holds it.
struct BPFSocketOwners::Program {};

std::shared_ptr<BPFSocketOwners> BPFSocketOwners::start(const cg::platform::ProcFs&, std::string& reason) {
    reason = "this build has no BPF program (clang, bpftool or libbpf were missing)";
    return nullptr;
}

std::optional<cg::platform::AuditToken> BPFSocketOwners::owner(const DiagSocket&) { return std::nullopt; }

std::optional<cg::platform::AuditToken> BPFSocketOwners::ownerOfConnection(const FiveTuple&) { return std::nullopt; }

std::optional<cg::platform::AuditToken> BPFSocketOwners::ownerOfSocket(const FiveTuple&) {
    return std::nullopt;
}

#endif

// `procfs` is kept by reference and must outlive this object.
BPFSocketOwners::BPFSocketOwners(const cg::platform::ProcFs& procfs, std::unique_ptr<Program> program)
    : procfs_(procfs), program_(std::move(program)) {
    // sysconf can return -1, and 100 then stands in, which also keeps the divisor above zero. 100
    // ticks a second make 10,000,000 ns per tick.
    const long ticks = ::sysconf(_SC_CLK_TCK);
    nanosecondsPerTick_ = 1'000'000'000ull / static_cast<std::uint64_t>(ticks > 0 ? ticks : 100);
}

// Defaulted here and not in the header, where Program is still incomplete and could not be
// deleted.
BPFSocketOwners::~BPFSocketOwners() = default;

}  // namespace brenvik::extension
