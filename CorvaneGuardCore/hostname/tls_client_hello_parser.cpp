#include "hostname/tls_client_hello_parser.h"

#include <algorithm>
#include <string>

#include "hostname/detail/text.h"
#include "hostname/hostname_normalizer.h"

namespace cg {

namespace {

using Bytes = std::span<const std::uint8_t>;
using Result = ClientHelloInspectionResult;

constexpr std::uint8_t kHandshakeContentType = 22;
constexpr std::uint8_t kClientHelloType = 1;
constexpr std::uint16_t kServerNameExtension = 0;
constexpr std::uint16_t kALPNExtension = 16;
constexpr std::uint16_t kEncryptedClientHelloExtension = 0xfe0d;
constexpr std::size_t kRecordHeaderBytes = 5;

std::uint16_t readU16(Bytes b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// The server_name data: false on a structural fault; name stays empty when no entry is usable.
bool readServerName(Bytes data, std::optional<std::string>& name) {
    if (data.size() < 2 || readU16(data, 0) != data.size() - 2) return false;
    std::size_t at = 2;
    while (at < data.size()) {
        if (data.size() - at < 3) return false;
        const std::uint8_t nameType = data[at];
        const std::size_t length = readU16(data, at + 1);
        at += 3;
        if (length == 0 || length > data.size() - at) return false;
        if (nameType == 0 && !name) {
            // An unusable host_name leaves room for a later one.
            name = HostnameNormalizer::normalizeBytes(data.subspan(at, length));
        }
        at += length;
    }
    return true;
}

bool readALPN(Bytes data, std::vector<std::string>& protocols) {
    if (data.size() < 2 || readU16(data, 0) != data.size() - 2) return false;
    std::size_t at = 2;
    while (at < data.size()) {
        const std::size_t length = data[at++];
        if (length == 0 || length > data.size() - at) return false;
        const Bytes protocol = data.subspan(at, length);
        if (hostname_detail::isValidUTF8(protocol)) {
            protocols.emplace_back(reinterpret_cast<const char*>(protocol.data()), protocol.size());
        }
        at += length;
    }
    return true;
}

// Tracks extension types already met. Small lists are scanned; long ones switch to a bitmap,
// so a block of thousands of tiny extensions stays linear.
class SeenTypes {
public:
    bool insert(std::uint16_t type) {
        if (!bitmap_.empty()) {
            if (bitmap_[type]) return false;
            bitmap_[type] = true;
            return true;
        }
        if (std::find(small_, small_ + count_, type) != small_ + count_) return false;
        if (count_ == kSmall) {
            bitmap_.assign(65536, false);
            for (std::size_t i = 0; i < count_; ++i) bitmap_[small_[i]] = true;
            bitmap_[type] = true;
            return true;
        }
        small_[count_++] = type;
        return true;
    }

private:
    static constexpr std::size_t kSmall = 32;
    std::uint16_t small_[kSmall];
    std::size_t count_ = 0;
    std::vector<bool> bitmap_;
};

Result judgeClientHelloBody(Bytes body) {
    const std::size_t n = body.size();
    if (n < 35 || body[0] != 3) return Result::malformed();
    const std::size_t sessionIDLength = body[34];
    if (sessionIDLength > 32 || n < 37 + sessionIDLength) return Result::malformed();
    const std::size_t cipherSuitesLength = readU16(body, 35 + sessionIDLength);
    if (cipherSuitesLength % 2 != 0 || cipherSuitesLength < 2) return Result::malformed();
    std::size_t at = 37 + sessionIDLength;
    if (cipherSuitesLength > n - at) return Result::malformed();
    at += cipherSuitesLength;
    if (at >= n) return Result::malformed();
    const std::size_t compressionMethods = body[at++];
    if (compressionMethods < 1 || compressionMethods > n - at) return Result::malformed();
    at += compressionMethods;

    ClientHelloMetadata metadata;
    if (at == n) return Result::found(std::move(metadata));
    if (n - at < 2) return Result::malformed();
    const std::size_t extensionsLength = readU16(body, at);
    at += 2;
    if (extensionsLength != n - at) return Result::malformed();

    SeenTypes seen;
    while (at < n) {
        if (n - at < 4) return Result::malformed();
        const std::uint16_t type = readU16(body, at);
        const std::size_t length = readU16(body, at + 2);
        at += 4;
        if (length > n - at) return Result::malformed();
        if (!seen.insert(type)) return Result::malformed();
        const Bytes data = body.subspan(at, length);
        switch (type) {
            case kServerNameExtension:
                if (!readServerName(data, metadata.serverName)) return Result::malformed();
                break;
            case kALPNExtension:
                if (!readALPN(data, metadata.alpnProtocols)) return Result::malformed();
                break;
            case kEncryptedClientHelloExtension:
                metadata.offersEncryptedClientHello = true;
                break;
            default:
                break;
        }
        at += length;
    }
    return Result::found(std::move(metadata));
}

}  // namespace

const char* toString(ClientHelloInspectionResult::Kind kind) {
    switch (kind) {
        case ClientHelloInspectionResult::Kind::found: return "found";
        case ClientHelloInspectionResult::Kind::needMoreData: return "needMoreData";
        case ClientHelloInspectionResult::Kind::notApplicable: return "notApplicable";
        case ClientHelloInspectionResult::Kind::malformed: return "malformed";
    }
    return "unknown";
}

TLSClientHelloParser::TLSClientHelloParser(std::int64_t maximumBytes)
    : maximumBytes(std::max<std::int64_t>(maximumBytes, 512)) {}

TLSClientHelloParser TLSClientHelloParser::withLimits(std::int64_t maximumBytes,
                                                      std::int64_t maximumRecordPayloadBytes,
                                                      std::int64_t maximumRecordCount) {
    TLSClientHelloParser parser;
    parser.maximumBytes = maximumBytes;
    parser.maximumRecordPayloadBytes = maximumRecordPayloadBytes;
    parser.maximumRecordCount = maximumRecordCount;
    return parser;
}

ClientHelloInspectionResult TLSClientHelloParser::inspect(std::span<const std::uint8_t> bytes) const {
    return Progress(*this).advance(bytes);
}

ClientHelloInspectionResult TLSClientHelloParser::inspectHandshake(std::span<const std::uint8_t> handshake) const {
    const auto size = static_cast<std::int64_t>(handshake.size());
    if (size > maximumBytes) return Result::malformed();
    if (size < 4) return Result::needMoreData();
    if (handshake[0] != kClientHelloType) return Result::notApplicable();
    const std::int64_t length = (handshake[1] << 16) | (handshake[2] << 8) | handshake[3];
    if (length > maximumBytes - 4) return Result::malformed();
    if (size < length + 4) return Result::needMoreData();
    return judgeClientHelloBody(handshake.subspan(4, static_cast<std::size_t>(length)));
}

ClientHelloInspectionResult TLSClientHelloParser::Progress::advance(std::span<const std::uint8_t> prefix) {
    if (static_cast<std::int64_t>(prefix.size()) > parser_.maximumBytes) return Result::malformed();
    if (prefix.empty()) return Result::needMoreData();
    // Once decided, later bytes cannot change the answer: everything after the first
    // ClientHello (or the first foreign record) is ignored.
    if (settled_) return *settled_;
    const auto settle = [this](Result result) {
        settled_ = result;
        handshake_ = {};
        return result;
    };
    while (true) {
        if (recordOffset_ >= prefix.size()) return Result::needMoreData();
        if (recordsRead_ >= parser_.maximumRecordCount) return settle(Result::malformed());
        const std::size_t left = prefix.size() - recordOffset_;
        if (left < kRecordHeaderBytes) return Result::needMoreData();
        const auto header = prefix.subspan(recordOffset_, kRecordHeaderBytes);
        if (header[0] != kHandshakeContentType) {
            return settle(handshake_.empty() ? Result::notApplicable() : Result::malformed());
        }
        if (header[1] != 3) return settle(Result::malformed());
        const std::size_t payloadLength = readU16(header, 3);
        if (static_cast<std::int64_t>(payloadLength) > parser_.maximumRecordPayloadBytes) {
            return settle(Result::malformed());
        }
        if (left - kRecordHeaderBytes < payloadLength) return Result::needMoreData();

        const auto payload = prefix.subspan(recordOffset_ + kRecordHeaderBytes, payloadLength);
        // A ClientHello inside one record is judged in place; only a split one is gathered.
        const bool gathered = !handshake_.empty();
        if (gathered) handshake_.insert(handshake_.end(), payload.begin(), payload.end());
        const std::span<const std::uint8_t> handshake = gathered ? std::span<const std::uint8_t>(handshake_) : payload;
        if (static_cast<std::int64_t>(handshake.size()) > parser_.maximumBytes) return settle(Result::malformed());
        Result result = parser_.inspectHandshake(handshake);
        if (result.kind() != Result::Kind::needMoreData) return settle(std::move(result));
        if (!gathered && !payload.empty()) {
            handshake_.reserve(std::min<std::size_t>(prefix.size(), 4096));
            handshake_.assign(payload.begin(), payload.end());
        }
        recordOffset_ += kRecordHeaderBytes + payloadLength;
        ++recordsRead_;
    }
}

}  // namespace cg
