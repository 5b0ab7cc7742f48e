/*
 * Cuts DNS messages out of TCP streams, where a two-byte big-endian length precedes each message.
 * append compares incoming data with the stream's next expected offset, buffers what is new and
 * returns the messages now complete, while an unfinished rest waits for the next call. A stream
 * with a gap, a bad length or too much buffered data is dropped, and as a stream is only taken up
 * at offset 0, its later data is then ignored.
 */
#include "hostname/dns_over_tcp_framer.h"

#include <algorithm>
#include <cstring>

namespace cg {

std::size_t DNSOverTCPFramer::StreamIDHash::operator()(const StreamID& id) const noexcept {
    std::uint64_t a, b;
    std::memcpy(&a, id.data(), 8);
    std::memcpy(&b, id.data() + 8, 8);
    // Multiplying one half by an odd constant before the XOR keeps ids with swapped halves from
    // sharing a hash, and ids with two equal halves from all giving 0.
    return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ull));
}

// 131074 is room for two messages of the largest size with their prefixes: 2 * (65535 + 2).
DNSOverTCPFramer::DNSOverTCPFramer() : DNSOverTCPFramer(128, 65535, 131074) {}

// Limits out of range are corrected, not refused: 65535 is the most a two-byte prefix can state,
// and 3 bytes hold the smallest message with its prefix.
DNSOverTCPFramer::DNSOverTCPFramer(std::int64_t maximumStreams, std::int64_t maximumMessageLength,
                                   std::int64_t maximumBufferedBytes)
    : touchGeneration_(0),
      maximumStreams_(std::max<std::int64_t>(maximumStreams, 1)),
      maximumMessageLength_(std::clamp<std::int64_t>(maximumMessageLength, 1, 65535)),
      maximumBufferedBytes_(std::max<std::int64_t>(maximumBufferedBytes, 3)) {}

DNSOverTCPFramer& DNSOverTCPFramer::shared() {
    static DNSOverTCPFramer framer;
    return framer;
}

std::vector<DNSOverTCPFramer::Message> DNSOverTCPFramer::append(const StreamID& streamID, std::int64_t startOffset,
                                                                std::span<const std::uint8_t> data) {
    if (startOffset < 0 || data.empty()) return {};
    // The number rises with each call, so the smallest lastTouched marks the stream to evict when
    // the map is full.
    const std::uint64_t stamp = touchGeneration_.write([](std::uint64_t& g) { return ++g; });

    return streams_.write([&](StreamMap& streams) -> std::vector<Message> {
        auto it = streams.find(streamID);
        if (it == streams.end()) {
            if (startOffset != 0) return {};  // a stream can only begin at its first byte
            if (static_cast<std::int64_t>(streams.size()) >= maximumStreams_) {
                const auto oldest = std::min_element(streams.begin(), streams.end(), [](const auto& a, const auto& b) {
                    return a.second.lastTouched < b.second.lastTouched;
                });
                streams.erase(oldest);
            }
            it = streams.emplace(streamID, StreamState{{}, 0, stamp}).first;
        }
        StreamState& state = it->second;
        // Bytes are missing in between, so message boundaries can no longer be found.
        if (state.nextOffset < startOffset) {
            streams.erase(it);
            return {};
        }
        // Not negative after the gap check. With nextOffset 100, startOffset 80 and 50 bytes, the
        // first 20 are repeats; the other 30 are appended and nextOffset becomes 130. Data that is
        // all repeats adds nothing but still refreshes the stamp.
        const auto overlap = static_cast<std::uint64_t>(state.nextOffset - startOffset);
        if (overlap < data.size()) {
            const auto fresh = data.subspan(static_cast<std::size_t>(overlap));
            state.buffer.insert(state.buffer.end(), fresh.begin(), fresh.end());
            state.nextOffset += static_cast<std::int64_t>(fresh.size());
        }
        state.lastTouched = stamp;
        // Tested before messages are cut out, so complete messages count towards the limit too.
        if (static_cast<std::int64_t>(state.buffer.size()) > maximumBufferedBytes_) {
            streams.erase(it);
            return {};
        }

        std::vector<Message> messages;
        std::size_t position = 0;
        const auto& buffer = state.buffer;
        while (buffer.size() - position >= 2) {
            const std::size_t length = (std::size_t{buffer[position]} << 8) | buffer[position + 1];
            // Dropping the stream here also discards messages already cut out during this call.
            if (length == 0 || static_cast<std::int64_t>(length) > maximumMessageLength_) {
                streams.erase(it);
                return {};
            }
            // The prefix stays in the buffer with the partial message and is read again next time.
            if (buffer.size() - position - 2 < length) break;
            const auto begin = buffer.begin() + static_cast<std::ptrdiff_t>(position + 2);
            messages.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(length));
            position += 2 + length;
        }
        if (!messages.empty()) {
            // A fresh buffer for the rest, so what is returned shares no storage with what is kept.
            state.buffer = std::vector<std::uint8_t>(buffer.begin() + static_cast<std::ptrdiff_t>(position), buffer.end());
        }
        return messages;
    });
}

void DNSOverTCPFramer::finish(const StreamID& streamID) {
    streams_.write([&](StreamMap& streams) { streams.erase(streamID); });
}

std::size_t DNSOverTCPFramer::streamCount() const {
    return streams_.withLock([](const StreamMap& streams) { return streams.size(); });
}

bool DNSOverTCPFramer::hasStream(const StreamID& streamID) const {
    return streams_.withLock([&](const StreamMap& streams) { return streams.count(streamID) > 0; });
}

}  // namespace cg
