#pragma once
// The BPF program that records socket owners, loaded and attached to the root cgroup for the
// life of this object; the kernel detaches it when the object (or the process) goes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "netfilter/sock_diag_owner_resolver.h"
#include "platform/procfs.h"

namespace brenvik::extension {

class BPFSocketOwners final : public SocketOwnerRecords {
public:
    // Loads and attaches the program; nothing when this machine cannot, with why in `reason`.
    static std::shared_ptr<BPFSocketOwners> start(const cg::platform::ProcFs& procfs, std::string& reason);
    ~BPFSocketOwners() override;
    BPFSocketOwners(const BPFSocketOwners&) = delete;
    BPFSocketOwners& operator=(const BPFSocketOwners&) = delete;

    // The recorded owner: the program records its process as /proc names it (start time, real
    // and effective uid), so nothing is read per lookup. A record without a start time (a kernel
    // that would not say) is checked against /proc: it must be the live process that made it.
    std::optional<cg::platform::AuditToken> owner(const DiagSocket& socket) override;
    // Outgoing TCP connections are recorded by their ends before their SYN leaves; UDP flows
    // never are (a UDP socket's port is chosen after the program sees its connect).
    std::optional<cg::platform::AuditToken> ownerOfConnection(const FiveTuple& outgoing) override;
    // One run of the program's find_owner: the socket found by the connection's ends, and the
    // record on it.
    std::optional<cg::platform::AuditToken> ownerOfSocket(const FiveTuple& ends) override;

    // Lookups answered from the records, and those that were not.
    std::uint64_t answered() const { return answered_; }
    std::uint64_t unanswered() const { return unanswered_; }

private:
    struct Program;
    BPFSocketOwners(const cg::platform::ProcFs& procfs, std::unique_ptr<Program> program);
    struct Record;
    std::optional<cg::platform::AuditToken> tokenOf(const Record& record);

    const cg::platform::ProcFs& procfs_;
    std::unique_ptr<Program> program_;
    std::uint64_t nanosecondsPerTick_;
    std::atomic<std::uint64_t> answered_{0};
    std::atomic<std::uint64_t> unanswered_{0};
};

}  // namespace brenvik::extension
