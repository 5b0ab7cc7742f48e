#pragma once
// The numbers the installed rules and the packet handling share: queue, marks, chain names.

#include <cstdint>
#include <string>

namespace brenvik::extension {

struct FilterSettings {
    // The netfilter queue every filtered packet goes to.
    std::uint16_t queueNumber = 7300;
    // Packet mark of a packet verdicted "repeat" to be rejected: TCP gets a reset, others a drop.
    std::uint32_t resetMark = 0x01000000;
    // Connection mark of a connection whose first payload packets are queued for inspection.
    std::uint32_t inspectMark = 0x02000000;
    // How many packets of an inspected connection's original direction are queued at most.
    int inspectPacketCount = 8;
    std::string outputChain = "BRENVIK-OUT";
    std::string inputChain = "BRENVIK-IN";
};

}  // namespace brenvik::extension
