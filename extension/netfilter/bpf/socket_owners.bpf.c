// Records which process made or last used each TCP and UDP socket, keyed by the socket's
// cookie and on the socket itself, so the filter host can name a connection's owner without
// walking /proc. Attached to the root cgroup: it runs when a socket is made, connected, or
// sends to an address.
// It also records the owner of each outgoing TCP connection by its addresses and ports, before
// its SYN leaves: the host then needs one lookup and no question to sock_diag. A UDP socket's
// port is chosen after the program sees its connect, and its datagrams pass no hook before the
// queue, so for UDP flows (and TCP ones not recorded by their ends) the host runs find_owner,
// which finds the socket by the flow's ends and reads the record on it: one system call.

#include <linux/bpf.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

// The fields read from the kernel's own structures, placed by the kernel's BTF at load time.
struct kuid_t_ {
    __u32 val;
} __attribute__((preserve_access_index));
struct cred {
    struct kuid_t_ uid;
    struct kuid_t_ euid;
} __attribute__((preserve_access_index));
struct task_struct {
    struct task_struct *group_leader;
    __u64 start_boottime;
    const struct cred *real_cred;
} __attribute__((preserve_access_index));
// The owner as /proc names it (its process's start time, real and effective uid), so the host
// reads nothing more per connection.
struct socket_owner {
    __u32 tgid;
    __u32 uid;
    // CLOCK_BOOTTIME when recorded: a process started after it cannot be the owner.
    __u64 seen_ns;
    __u32 euid;
    __u32 reserved;
    // CLOCK_BOOTTIME when the process started; 0 when it could not be read.
    __u64 start_ns;
};

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 262144);
    __type(key, __u64);
    __type(value, struct socket_owner);
} socket_owners SEC(".maps");

// The same records, kept on each socket for as long as it lives: find_owner reaches a socket
// by its ends, not by its cookie. A connection a listener accepts takes the listener's.
struct {
    __uint(type, BPF_MAP_TYPE_SK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC | BPF_F_CLONE);
    __type(key, int);
    __type(value, struct socket_owner);
} owners_on_sockets SEC(".maps");

// One outgoing TCP connection: its local and remote ends, ports in host order, addresses as on
// the wire. Also the host's question to find_owner.
struct connection_key {
    __u32 local[4];
    __u32 remote[4];
    __u16 local_port;
    __u16 remote_port;
    __u8 protocol;
    __u8 family;  // 4 or 6
    __u16 reserved;
};

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 262144);
    __type(key, struct connection_key);
    __type(value, struct socket_owner);
} connection_owners SEC(".maps");

// The current process, unless `known` already names it.
static __always_inline int current_owner(struct socket_owner *owner, const struct socket_owner *known) {
    struct task_struct *task = (struct task_struct *)bpf_get_current_task();
    struct task_struct *leader = BPF_CORE_READ(task, group_leader);
    const __u32 tgid = bpf_get_current_pid_tgid() >> 32;
    const __u64 start = BPF_CORE_READ(leader, start_boottime);
    if (known && known->tgid == tgid && known->start_ns == start) return 0;
    const struct cred *cred = BPF_CORE_READ(task, real_cred);
    owner->tgid = tgid;
    owner->uid = BPF_CORE_READ(cred, uid.val);
    owner->seen_ns = bpf_ktime_get_boot_ns();
    owner->euid = BPF_CORE_READ(cred, euid.val);
    owner->reserved = 0;
    owner->start_ns = start;
    return 1;
}

// Records the current process as the socket's owner; sends of the same process need no new
// record. 1 when the record changed, and `owner` then holds it for the socket's own record.
static __always_inline int record(__u64 cookie, struct socket_owner *owner) {
    if (!current_owner(owner, bpf_map_lookup_elem(&socket_owners, &cookie))) return 0;
    bpf_map_update_elem(&socket_owners, &cookie, owner, BPF_ANY);
    return 1;
}

// The same record on the socket itself, for find_owner.
static __always_inline void store_on_socket(void *sk, const struct socket_owner *owner) {
    struct socket_owner *stored = bpf_sk_storage_get(&owners_on_sockets, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (stored) *stored = *owner;
}

static __always_inline void record_on_socket(struct bpf_sock_addr *ctx) {
    struct socket_owner owner;
    if (record(bpf_get_socket_cookie(ctx), &owner) && ctx->sk) store_on_socket(ctx->sk, &owner);
}

// A TCP connection's SYN is about to leave, its ports and addresses chosen: the owner the
// socket's connect recorded becomes the connection's.
SEC("sockops")
int tcp_connecting(struct bpf_sock_ops *skops) {
    if (skops->op != BPF_SOCK_OPS_TCP_CONNECT_CB) return 1;
    struct connection_key key = {};
    key.protocol = 6;
    key.local_port = skops->local_port;
    key.remote_port = bpf_ntohl(skops->remote_port);
    // An IPv6 socket connected to a mapped IPv4 address sends IPv4.
    const int mapped = skops->family == 10 /* AF_INET6 */ && skops->remote_ip6[0] == 0 && skops->remote_ip6[1] == 0 &&
                       skops->remote_ip6[2] == bpf_htonl(0xffff);
    if (skops->family == 2 /* AF_INET */ || mapped) {
        key.family = 4;
        key.local[0] = skops->local_ip4;
        key.remote[0] = skops->remote_ip4;
    } else if (skops->family == 10) {
        key.family = 6;
        key.local[0] = skops->local_ip6[0];
        key.local[1] = skops->local_ip6[1];
        key.local[2] = skops->local_ip6[2];
        key.local[3] = skops->local_ip6[3];
        key.remote[0] = skops->remote_ip6[0];
        key.remote[1] = skops->remote_ip6[1];
        key.remote[2] = skops->remote_ip6[2];
        key.remote[3] = skops->remote_ip6[3];
    } else {
        return 1;
    }
    __u64 cookie = bpf_get_socket_cookie(skops);
    const struct socket_owner *owner = bpf_map_lookup_elem(&socket_owners, &cookie);
    if (owner) {
        bpf_map_update_elem(&connection_owners, &key, owner, BPF_ANY);
    } else {
        // Whoever had these ends before is not this connection's owner: the host asks instead.
        bpf_map_delete_elem(&connection_owners, &key);
    }
    return 1;
}

SEC("cgroup/sock_create")
int socket_created(struct bpf_sock *sk) {
    struct socket_owner owner;
    if ((sk->type == 1 /* SOCK_STREAM */ || sk->type == 2 /* SOCK_DGRAM */) && record(bpf_get_socket_cookie(sk), &owner)) {
        store_on_socket(sk, &owner);
    }
    return 1;
}

SEC("cgroup/connect4")
int connect4(struct bpf_sock_addr *ctx) {
    record_on_socket(ctx);
    return 1;
}

SEC("cgroup/connect6")
int connect6(struct bpf_sock_addr *ctx) {
    record_on_socket(ctx);
    return 1;
}

SEC("cgroup/sendmsg4")
int sendmsg4(struct bpf_sock_addr *ctx) {
    record_on_socket(ctx);
    return 1;
}

SEC("cgroup/sendmsg6")
int sendmsg6(struct bpf_sock_addr *ctx) {
    record_on_socket(ctx);
    return 1;
}

enum { no_socket = 0, socket_without_record = 1, socket_with_record = 2 };
// A test run's packet starts with a link header; the question follows it.
enum { link_header = 14 };

// Run by the host through BPF_PROG_TEST_RUN, never attached: finds the socket the kernel gives
// the flow's packets to (as a datagram or segment from the remote end would be looked up, so
// listeners and unconnected sockets count), in the caller's network namespace, and writes the
// record on it over the question.
SEC("tc")
int find_owner(struct __sk_buff *skb) {
    struct connection_key q;
    if (bpf_skb_load_bytes(skb, link_header, &q, sizeof q) != 0) return no_socket;
    struct bpf_sock_tuple tuple = {};
    __u32 size;
    if (q.family == 4) {
        tuple.ipv4.saddr = q.remote[0];
        tuple.ipv4.daddr = q.local[0];
        tuple.ipv4.sport = bpf_htons(q.remote_port);
        tuple.ipv4.dport = bpf_htons(q.local_port);
        size = sizeof tuple.ipv4;
    } else if (q.family == 6) {
        __builtin_memcpy(tuple.ipv6.saddr, q.remote, 16);
        __builtin_memcpy(tuple.ipv6.daddr, q.local, 16);
        tuple.ipv6.sport = bpf_htons(q.remote_port);
        tuple.ipv6.dport = bpf_htons(q.local_port);
        size = sizeof tuple.ipv6;
    } else {
        return no_socket;
    }
    struct bpf_sock *sk;
    if (q.protocol == 6) {
        sk = bpf_sk_lookup_tcp(skb, &tuple, size, BPF_F_CURRENT_NETNS, 0);
    } else if (q.protocol == 17) {
        sk = bpf_sk_lookup_udp(skb, &tuple, size, BPF_F_CURRENT_NETNS, 0);
    } else {
        return no_socket;
    }
    if (!sk) return no_socket;
    int status = socket_without_record;
    struct socket_owner *owner = bpf_sk_storage_get(&owners_on_sockets, sk, 0, 0);
    if (owner) {
        struct socket_owner copy = *owner;
        if (bpf_skb_store_bytes(skb, link_header, &copy, sizeof copy, 0) == 0) status = socket_with_record;
    }
    bpf_sk_release(sk);
    return status;
}

char LICENSE[] SEC("license") = "Dual BSD/GPL";
