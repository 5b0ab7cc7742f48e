// Records which process made or last used each TCP and UDP socket, keyed by the socket's
// cookie, so the filter host can name a connection's owner without walking /proc. Attached to
// the root cgroup: it runs when a socket is made, connected, or sends to an address.

#include <linux/bpf.h>
#include <bpf/bpf_core_read.h>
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

static __always_inline void record(__u64 cookie) {
    const __u32 tgid = bpf_get_current_pid_tgid() >> 32;
    struct socket_owner *known = bpf_map_lookup_elem(&socket_owners, &cookie);
    // Sends of the same process need no new record.
    if (known && known->tgid == tgid) return;
    struct task_struct *task = (struct task_struct *)bpf_get_current_task();
    struct task_struct *leader = BPF_CORE_READ(task, group_leader);
    const struct cred *cred = BPF_CORE_READ(task, real_cred);
    struct socket_owner owner = {
        .tgid = tgid,
        .uid = BPF_CORE_READ(cred, uid.val),
        .seen_ns = bpf_ktime_get_boot_ns(),
        .euid = BPF_CORE_READ(cred, euid.val),
        .start_ns = BPF_CORE_READ(leader, start_boottime),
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
