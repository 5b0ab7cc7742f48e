#include "hostname/hostname_inspection_accumulator.h"

#include <algorithm>

namespace cg {

const char* toString(HostnameInspectionProgress::Kind kind) {
    switch (kind) {
        case HostnameInspectionProgress::Kind::found: return "found";
        case HostnameInspectionProgress::Kind::needMoreData: return "needMoreData";
        case HostnameInspectionProgress::Kind::fallback: return "fallback";
    }
    return "unknown";
}

HostnameInspectionAccumulator::HostnameInspectionAccumulator(std::int64_t maximumBytes)
    : maximumBytes_(std::max<std::int64_t>(maximumBytes, 1200)),
      tlsParser_(TLSClientHelloParser::withLimits(maximumBytes_, TLSClientHelloParser::standardRecordPayloadBytes,
                                                  TLSClientHelloParser::standardRecordCount)),
      quicParser_(maximumBytes_) {}

HostnameInspectionProgress HostnameInspectionAccumulator::inspect(std::span<const std::uint8_t> bytes,
                                                                  std::int64_t startOffset,
                                                                  HostnameInspectionTransport transport) {
    const auto held = static_cast<std::int64_t>(prefix_.size());
    if (startOffset < 0 || startOffset > held) return HostnameInspectionProgress::fallback();
    const auto overlap = std::min(static_cast<std::int64_t>(bytes.size()), held - startOffset);
    if (overlap > 0 && !std::equal(bytes.begin(), bytes.begin() + overlap, prefix_.begin() + startOffset)) {
        return HostnameInspectionProgress::fallback();
    }
    const auto fresh = bytes.subspan(static_cast<std::size_t>(overlap));
    if (held + static_cast<std::int64_t>(fresh.size()) > maximumBytes_) return HostnameInspectionProgress::fallback();
    prefix_.insert(prefix_.end(), fresh.begin(), fresh.end());

    ClientHelloInspectionResult result = ClientHelloInspectionResult::needMoreData();
    if (transport == HostnameInspectionTransport::tcp) {
        if (!tlsProgress_) tlsProgress_.emplace(tlsParser_);
        result = tlsProgress_->advance(prefix_);
    } else {
        if (!quicProgress_) quicProgress_.emplace(quicParser_);
        result = quicProgress_->advance(prefix_);
    }

    switch (result.kind()) {
        case ClientHelloInspectionResult::Kind::found:
            return HostnameInspectionProgress::found(*result.metadata());
        case ClientHelloInspectionResult::Kind::notApplicable:
        case ClientHelloInspectionResult::Kind::malformed:
            return HostnameInspectionProgress::fallback();
        case ClientHelloInspectionResult::Kind::needMoreData:
            break;
    }
    const std::int64_t remaining = maximumBytes_ - static_cast<std::int64_t>(prefix_.size());
    return remaining > 0 ? HostnameInspectionProgress::needMoreData(remaining) : HostnameInspectionProgress::fallback();
}

}  // namespace cg
