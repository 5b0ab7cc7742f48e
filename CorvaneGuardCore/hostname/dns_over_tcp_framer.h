#pragma once
// Reassembles DNS messages from the chunks of DNS-over-TCP streams (2-byte big-endian length
// before each message). Streams that cannot be followed are forgotten; memory stays bounded by
// maximumStreams x maximumBufferedBytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "foundation/protected.h"

namespace cg {

class DNSOverTCPFramer {
public:
    // The 16 bytes of the flow's UUID.
    using StreamID = std::array<std::uint8_t, 16>;
    using Message = std::vector<std::uint8_t>;

    struct StreamState {
        // Received bytes not yet returned, starting at a length prefix.
        std::vector<std::uint8_t> buffer;
        // Stream offset of the first byte not yet received.
        std::int64_t nextOffset = 0;
        // Touch stamp of the last chunk offered for this stream.
        std::uint64_t lastTouched = 0;
    };

    // 128 streams, 65535 bytes per message, 131074 buffered bytes.
    DNSOverTCPFramer();
    // Limits clamped: streams >= 1, message length 1..65535, buffered bytes >= 3.
    DNSOverTCPFramer(std::int64_t maximumStreams, std::int64_t maximumMessageLength, std::int64_t maximumBufferedBytes);

    static DNSOverTCPFramer& shared();

    // The complete messages (without length prefix) this chunk completes, in stream order.
    // A stream starts only at offset 0; a gap, a bad length or an overfull buffer forgets it.
    std::vector<Message> append(const StreamID& streamID, std::int64_t startOffset, std::span<const std::uint8_t> data);
    void finish(const StreamID& streamID);

    std::int64_t maximumStreams() const { return maximumStreams_; }
    std::int64_t maximumMessageLength() const { return maximumMessageLength_; }
    std::int64_t maximumBufferedBytes() const { return maximumBufferedBytes_; }
    std::size_t streamCount() const;
    bool hasStream(const StreamID& streamID) const;

private:
    struct StreamIDHash {
        std::size_t operator()(const StreamID& id) const noexcept;
    };
    using StreamMap = std::unordered_map<StreamID, StreamState, StreamIDHash>;

    Protected<StreamMap> streams_;
    Protected<std::uint64_t> touchGeneration_;
    std::int64_t maximumStreams_;
    std::int64_t maximumMessageLength_;
    std::int64_t maximumBufferedBytes_;
};

}  // namespace cg
