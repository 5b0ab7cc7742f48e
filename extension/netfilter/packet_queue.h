#pragma once
// The kernel's packet queue as the flow engine sees it: packets come in on the queue's own
// thread (one per kernel queue); verdicts go back by packet id from any thread, in any order.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace brenvik::extension {

enum class PacketHook { output, input, other };

// The kernel's packet id in the low 32 bits; above them, which of several kernel queues the
// packet came from (its verdict must go back there: the kernel counts ids per queue).
using PacketID = std::uint64_t;

struct QueuedPacket {
    PacketID id = 0;
    PacketHook hook = PacketHook::other;
    std::vector<std::uint8_t> bytes;  // from the IP header on
    std::uint32_t mark = 0;
    // The user of the socket that sent it, as the kernel saw it when queueing the packet (before
    // a socket closed at once is gone); none for packets without a local socket.
    std::optional<std::uint32_t> uid;
};

struct Verdict {
    enum class Action { accept, drop, repeat };
    Action action = Action::accept;
    // The packet's whole mark after the verdict; with repeat, what the rules test on the
    // packet's second pass through the chain.
    std::optional<std::uint32_t> packetMark;
    // A TCP reset (from the IP header on) the host sends on toward the packet's destination, so
    // that the far end of a connection blocked after its handshake lets go of it too; empty: none.
    std::vector<std::uint8_t> resetTowardDestination;

    static Verdict accept() { return {}; }
    static Verdict drop() { return {Action::drop, std::nullopt, {}}; }
    static Verdict repeatWithMark(std::uint32_t mark) { return {Action::repeat, mark, {}}; }
    bool operator==(const Verdict&) const = default;
};

class PacketQueue {
public:
    using Handler = std::function<void(QueuedPacket)>;
    virtual ~PacketQueue() = default;
    // Binds the queue and delivers packets to the handler on the queue's thread until stop; with
    // several kernel queues, each has a thread of its own.
    virtual bool start(Handler handler) = 0;
    virtual void stop() = 0;
    // Safe from any thread; each id gets one verdict.
    virtual void setVerdict(PacketID packetID, const Verdict& verdict) = 0;
    // A TCP reset (from the IP header on) sent toward its destination with no packet to answer:
    // a connection blocked while both its ends were quiet. Safe from any thread.
    virtual void sendReset(const std::vector<std::uint8_t>& packet) = 0;
};

}  // namespace brenvik::extension
