#pragma once
// The kernel's packet queue as the flow engine sees it: packets come in on the queue's own
// thread; verdicts go back by packet id from any thread, in any order.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace brenvik::extension {

enum class PacketHook { output, input, other };

struct QueuedPacket {
    std::uint32_t id = 0;
    PacketHook hook = PacketHook::other;
    std::vector<std::uint8_t> bytes;  // from the IP header on
    std::uint32_t mark = 0;
};

struct Verdict {
    enum class Action { accept, drop, repeat };
    Action action = Action::accept;
    // The packet's whole mark after the verdict; with repeat, what the rules test on the
    // packet's second pass through the chain.
    std::optional<std::uint32_t> packetMark;

    static Verdict accept() { return {}; }
    static Verdict drop() { return {Action::drop, std::nullopt}; }
    static Verdict repeatWithMark(std::uint32_t mark) { return {Action::repeat, mark}; }
    bool operator==(const Verdict&) const = default;
};

class PacketQueue {
public:
    using Handler = std::function<void(QueuedPacket)>;
    virtual ~PacketQueue() = default;
    // Binds the queue and delivers packets to the handler on the queue's thread until stop.
    virtual bool start(Handler handler) = 0;
    virtual void stop() = 0;
    // Safe from any thread; each id gets one verdict.
    virtual void setVerdict(std::uint32_t packetID, const Verdict& verdict) = 0;
};

}  // namespace brenvik::extension
