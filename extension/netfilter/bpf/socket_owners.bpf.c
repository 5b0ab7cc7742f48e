// Records which process made or last used each TCP and UDP socket, keyed by the socket's
// cookie, so the filter host can name a connection's owner without walking /proc. Attached to
// the root cgroup: it runs when a socket is made, connected, or sends to an address.

#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>

struct socket_owner {
    __u32 tgid;
    __u32 uid;
    // CLOCK_BOOTTIME when recorded: a process started after it cannot be the owner.
    __u64 seen_ns;
};

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 262144);
    __type(key, __u64);
    __type(value, struct socket_owner);
} socket_owners SEC(".maps");

static __always_inline void record(__u64 cookie) {
    const __u32 tgid = bpf_get_current_pid_tgid() >> 32;
    struct socket_owner *known = bpf_map_lookup_elem(&socket_owners, &cookie);
    // Sends of the same process need no new record.
    if (known && known->tgid == tgid) return;
    struct socket_owner owner = {
        .tgid = tgid,
        .uid = (__u32)bpf_get_current_uid_gid(),
        .seen_ns = bpf_ktime_get_boot_ns(),
    };
    bpf_map_update_elem(&socket_owners, &cookie, &owner, BPF_ANY);
}

SEC("cgroup/sock_create")
int socket_created(struct bpf_sock *sk) {
    if (sk->type == 1 /* SOCK_STREAM */ || sk->type == 2 /* SOCK_DGRAM */) record(bpf_get_socket_cookie(sk));
    return 1;
}

SEC("cgroup/connect4")
int connect4(struct bpf_sock_addr *ctx) {
    record(bpf_get_socket_cookie(ctx));
    return 1;
}

SEC("cgroup/connect6")
int connect6(struct bpf_sock_addr *ctx) {
    record(bpf_get_socket_cookie(ctx));
    return 1;
}

SEC("cgroup/sendmsg4")
int sendmsg4(struct bpf_sock_addr *ctx) {
    record(bpf_get_socket_cookie(ctx));
    return 1;
}

SEC("cgroup/sendmsg6")
int sendmsg6(struct bpf_sock_addr *ctx) {
    record(bpf_get_socket_cookie(ctx));
    return 1;
}

char LICENSE[] SEC("license") = "Dual BSD/GPL";
