#pragma once
// The packet queue over libnetfilter_queue and libmnl: one netlink socket bound to one queue,
// whole packets copied, packet marks with verdicts. A full queue drops new packets rather than
// letting them pass unchecked: their senders retry, and the kernel counts them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "netfilter/packet_queue.h"

struct mnl_socket;
struct nlmsghdr;

namespace brenvik::extension {

class NetfilterPacketQueue final : public PacketQueue {
public:
    // maximumLength: packets the kernel keeps waiting for a verdict; beyond it they are dropped.
    explicit NetfilterPacketQueue(std::uint16_t queueNumber, std::uint32_t maximumLength = 8192);
    ~NetfilterPacketQueue() override;

    bool start(Handler handler) override;
    void stop() override;
    // The CPUs whose packets this queue gets: its thread runs only there. Before start.
    void setCPUs(std::vector<int> cpus) { cpus_ = std::move(cpus); }
    // The packet mark of the resets the host sends itself, which its rules let pass. Before start.
    void setOwnPacketMark(std::uint32_t mark) { ownPacketMark_ = mark; }
    // The low 32 bits are the kernel's id.
    void setVerdict(PacketID packetID, const Verdict& verdict) override;
    void sendReset(const std::vector<std::uint8_t>& packet) override;

    // Verdicts the kernel refused to take (the packet waits until the queue goes away).
    std::uint64_t failedVerdicts() const { return failedVerdicts_; }
    // Resets toward a blocked connection's far end the kernel refused to send.
    std::uint64_t failedResets() const { return failedResets_; }

    // The kernel's count of packets this queue dropped: the queue was full, or the host's socket
    // could not take them. Nothing when the queue is not bound.
    struct KernelDrops {
        std::uint64_t queueFull = 0;
        std::uint64_t socketFull = 0;
    };
    std::optional<KernelDrops> kernelDrops() const;
    // The same from the text of /proc/net/netfilter/nfnetlink_queue.
    static std::optional<KernelDrops> kernelDropsIn(std::string_view table, std::uint16_t queueNumber);

private:
    void run(Handler handler);
    bool configure();
    bool bindAcknowledged(nlmsghdr* nlh);
    void openResetSockets();
    void closeResetSockets();
    void sendResetLocked(const std::vector<std::uint8_t>& packet);

    std::uint16_t queueNumber_;
    std::uint32_t maximumLength_;
    // Verdicts may come from any thread while stop closes the socket.
    std::shared_mutex socketLock_;
    mnl_socket* socket_ = nullptr;
    unsigned portID_ = 0;
    // Raw sockets for resets toward a blocked connection's far end, IPv4 and IPv6.
    int resetSocketV4_ = -1;
    int resetSocketV6_ = -1;
    std::uint32_t ownPacketMark_ = 0;
    std::thread thread_;
    std::vector<std::vector<char>> early_;
    std::vector<int> cpus_;
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> failedVerdicts_{0};
    std::atomic<std::uint64_t> failedResets_{0};
};

// Several kernel queues, one receiving thread each. The rules spread new connections over them
// by the CPU that sends them, so the kernel's work behind each verdict (the packet's further way
// through the stack, run in the verdict's system call) is shared by as many threads. Each thread
// runs on the CPUs its queue gets packets from: a sender waiting for its verdict leaves that CPU
// free, so the verdict and the handshake behind it run there without waking another CPU. A
// packet's id carries its queue's index above the kernel's id: its verdict goes back to that queue.
class NetfilterPacketQueueSet final : public PacketQueue {
public:
    NetfilterPacketQueueSet(std::uint16_t firstQueueNumber, std::uint16_t count, std::uint32_t maximumLength = 8192);
    ~NetfilterPacketQueueSet() override;

    // All queues or none: a queue without its thread would let its packets pass unchecked.
    bool start(Handler handler) override;
    void stop() override;
    void setVerdict(PacketID packetID, const Verdict& verdict) override;
    void sendReset(const std::vector<std::uint8_t>& packet) override;
    void setOwnPacketMark(std::uint32_t mark);
    // Summed over the queues.
    std::optional<NetfilterPacketQueue::KernelDrops> kernelDrops() const;

private:
    std::vector<std::unique_ptr<NetfilterPacketQueue>> queues_;
};

}  // namespace brenvik::extension
