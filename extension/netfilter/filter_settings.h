#pragma once
// The numbers the installed rules and the packet handling share: queue, marks, chain names.

#include <cstdint>
#include <string>

namespace brenvik::extension {

struct FilterSettings {
    // The netfilter queue every filtered packet goes to; with queueCount above 1, the queues
    // from it on, chosen by the CPU that sends the packet.
    std::uint16_t queueNumber = 7300;
    std::uint16_t queueCount = 1;
    // Packet mark of a packet verdicted "repeat" to be rejected: TCP gets a reset, others a drop.
    std::uint32_t resetMark = 0x01000000;
    // Connection mark of a connection whose first payload packets are queued for inspection. A
    // packet verdicted "repeat" with this packet mark sets it on its connection; one repeated
    // with inspectDoneMark clears it again.
    std::uint32_t inspectMark = 0x02000000;
    std::uint32_t inspectDoneMark = 0x04000000;
    // How many packets of an inspected connection's original direction, and of its reply
    // direction, are queued at most.
    int inspectPacketCount = 8;
    std::string outputChain = "BRENVIK-OUT";
    std::string inputChain = "BRENVIK-IN";
};

}  // namespace brenvik::extension
