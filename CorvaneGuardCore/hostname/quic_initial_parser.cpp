#include "hostname/quic_initial_parser.h"

#include <algorithm>
#include <cstring>
#include <array>
#include <mutex>

#include "hostname/detail/quic_crypto.h"

namespace cg {

namespace {

using Bytes = std::span<const std::uint8_t>;
using Result = ClientHelloInspectionResult;

enum class VarintRead { ok, missing };

// RFC 9000 variable-length integer at `at`; advances `at` on success.
VarintRead readVarint(Bytes b, std::size_t& at, std::uint64_t& value) {
    if (at >= b.size()) return VarintRead::missing;
    const std::size_t length = std::size_t{1} << (b[at] >> 6);
    if (b.size() - at < length) return VarintRead::missing;
    value = b[at] & 0x3f;
    for (std::size_t i = 1; i < length; ++i) value = (value << 8) | b[at + i];
    at += length;
    return VarintRead::ok;
}

// Reads the frames of one decrypted payload; false when a frame runs past the end or breaks a limit.
bool readFrames(Bytes plaintext, std::int64_t maximumBytes, std::int64_t maximumFragments,
                std::vector<QUICInitialClientHelloParser::CryptoFragment>& fragments) {
    const auto limit = static_cast<std::uint64_t>(maximumBytes);
    std::size_t at = 0;
    const auto field = [&](std::uint64_t& v) { return readVarint(plaintext, at, v) == VarintRead::ok; };
    const auto skipBytes = [&](std::uint64_t n) {
        if (n > plaintext.size() - at) return false;
        at += static_cast<std::size_t>(n);
        return true;
    };
    std::size_t found = 0;
    while (at < plaintext.size()) {
        std::uint64_t type = 0, a = 0, b = 0, c = 0;
        if (!field(type)) return false;
        switch (type) {
            case 0x00:  // PADDING: most of a first Initial; its run is passed a word at a time
                while (plaintext.size() - at >= 8) {
                    std::uint64_t word;
                    std::memcpy(&word, plaintext.data() + at, 8);
                    if (word != 0) break;
                    at += 8;
                }
                while (at < plaintext.size() && plaintext[at] == 0) ++at;
                break;
            case 0x01:  // PING
                break;
            case 0x02:
            case 0x03: {  // ACK
                std::uint64_t rangeCount = 0;
                if (!field(a) || !field(b) || !field(rangeCount)) return false;
                if (rangeCount > 256) return false;
                if (!field(c)) return false;
                for (std::uint64_t i = 0; i < rangeCount; ++i) {
                    if (!field(a) || !field(b)) return false;
                }
                if (type == 0x03 && (!field(a) || !field(b) || !field(c))) return false;
                break;
            }
            case 0x06: {  // CRYPTO
                std::uint64_t offset = 0, length = 0;
                if (!field(offset) || !field(length)) return false;
                if (offset > limit || length > limit || offset + length > limit) return false;
                if (length > plaintext.size() - at) return false;
                if (static_cast<std::int64_t>(found) >= maximumFragments) return false;
                ++found;
                fragments.push_back({static_cast<std::int64_t>(offset),
                                     std::vector<std::uint8_t>(plaintext.begin() + static_cast<std::ptrdiff_t>(at),
                                                               plaintext.begin() + static_cast<std::ptrdiff_t>(at + length))});
                at += static_cast<std::size_t>(length);
                break;
            }
            case 0x1c: {  // CONNECTION_CLOSE
                if (!field(a) || !field(b) || !field(c) || !skipBytes(c)) return false;
                break;
            }
            case 0x1d: {  // CONNECTION_CLOSE of the application
                if (!field(a) || !field(c) || !skipBytes(c)) return false;
                break;
            }
            default:
                // A frame the first flight does not need: what was gathered so far stands.
                return true;
        }
    }
    return true;
}

std::uint64_t decodePacketNumber(std::uint64_t expected, std::uint64_t truncated, std::size_t length) {
    const std::uint64_t window = std::uint64_t{1} << (8 * length);
    const std::uint64_t half = window / 2;
    const std::uint64_t candidate = (expected & ~(window - 1)) | truncated;
    if (candidate + half <= expected) return candidate + window;
    if (candidate > expected + half && candidate >= window) return candidate - window;
    return candidate;
}

}  // namespace

const QUICInitialClientHelloParser::VersionProfile& QUICInitialClientHelloParser::VersionProfile::forVersion1() {
    static const VersionProfile profile{
        0, 1, 2,
        {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
         0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a},
        "quic key", "quic iv", "quic hp"};
    return profile;
}

const QUICInitialClientHelloParser::VersionProfile& QUICInitialClientHelloParser::VersionProfile::forVersion2() {
    static const VersionProfile profile{
        1, 2, 3,
        {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
         0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9},
        "quicv2 key", "quicv2 iv", "quicv2 hp"};
    return profile;
}

QUICInitialClientHelloParser::QUICInitialClientHelloParser(std::int64_t maximumBytes)
    : maximumBytes(std::max<std::int64_t>(maximumBytes, 1200)),
      tlsParser(TLSClientHelloParser::withLimits(this->maximumBytes, TLSClientHelloParser::standardRecordPayloadBytes,
                                                 TLSClientHelloParser::standardRecordCount)) {}

ClientHelloInspectionResult QUICInitialClientHelloParser::inspect(std::span<const std::uint8_t> datagrams) const {
    return Progress(*this).advance(datagrams);
}

ClientHelloInspectionResult QUICInitialClientHelloParser::Progress::settle(ClientHelloInspectionResult result) {
    settled_ = result;
    fragments_ = {};
    firstKeys_.reset();
    otherKeys_.reset();
    return result;
}

ClientHelloInspectionResult QUICInitialClientHelloParser::Progress::atEndOfInput() const {
    if (assembled_.kind() == Result::Kind::needMoreData && failed_) return Result::malformed();
    return assembled_;
}

ClientHelloInspectionResult QUICInitialClientHelloParser::Progress::advance(std::span<const std::uint8_t> prefix) {
    if (static_cast<std::int64_t>(prefix.size()) > parser_.maximumBytes) return Result::malformed();
    if (prefix.empty()) return Result::needMoreData();
    // Every outcome but "need more" depends only on bytes already read, so it stands for longer prefixes.
    if (settled_) return *settled_;
    while (true) {
        // The last complete packet ended the input: the verdict is on what it gathered.
        if (nextPacket_ > 0 && nextPacket_ >= prefix.size()) return atEndOfInput();
        if (packetsRead_ >= parser_.maximumPacketCount) {
            return settle(examined_ ? Result::malformed() : Result::notApplicable());
        }
        std::size_t end = 0;
        std::vector<CryptoFragment> found;
        switch (readPacket(prefix, nextPacket_, end, found)) {
            case Outcome::needMore:
                return failed_ ? Result::malformed() : Result::needMoreData();
            case Outcome::broken:
                return settle(Result::malformed());
            case Outcome::notInitial:
                return settle(examined_ ? assembled_ : Result::notApplicable());
            case Outcome::skipped:
                break;
            case Outcome::undecryptable:
                failed_ = true;
                examined_ = true;
                break;
            case Outcome::decrypted: {
                if (static_cast<std::int64_t>(fragments_.size() + found.size()) > parser_.maximumCryptoFragmentCount) {
                    return settle(Result::malformed());
                }
                for (auto& f : found) fragments_.push_back(std::move(f));
                assembled_ = reassemble();
                if (assembled_.kind() == Result::Kind::found || assembled_.kind() == Result::Kind::malformed) {
                    return settle(assembled_);
                }
                examined_ = true;
                break;
            }
        }
        ++packetsRead_;
        nextPacket_ = end;
    }
}

std::shared_ptr<const QUICInitialClientHelloParser::Progress::Keys> QUICInitialClientHelloParser::Progress::keysFor(
    std::uint32_t version, const VersionProfile& profile, std::span<const std::uint8_t> dcid) {
    // A retransmitted or coalesced Initial, or another look at the same flow, finds its keys here:
    // one slot per hash of the connection ID, so a lookup is one comparison, never a scan.
    struct Cache {
        std::mutex mutex;
        std::array<std::shared_ptr<const Keys>, 512> slots;
    };
    static Cache cache;
    std::uint64_t h = 0xcbf29ce484222325ULL ^ version;
    for (const std::uint8_t b : dcid) h = (h ^ b) * 0x100000001b3ULL;
    auto& slot = cache.slots[(h ^ (h >> 29)) % cache.slots.size()];
    {
        std::lock_guard lock(cache.mutex);
        if (slot && slot->version == version && std::ranges::equal(slot->destinationConnectionID, dcid)) return slot;
    }
    auto keys = std::make_shared<Keys>();
    keys->version = version;
    keys->destinationConnectionID.assign(dcid.begin(), dcid.end());
    if (const auto initialSecret = hostname_detail::hkdfExtract(profile.salt, dcid)) {
        const auto clientSecret = hostname_detail::hkdfExpandLabel(*initialSecret, "client in", 32);
        keys->key = hostname_detail::hkdfExpandLabel(clientSecret, profile.keyLabel, 16);
        keys->iv = hostname_detail::hkdfExpandLabel(clientSecret, profile.ivLabel, 12);
        keys->headerProtectionKey = hostname_detail::hkdfExpandLabel(clientSecret, profile.headerProtectionLabel, 16);
    }
    std::lock_guard lock(cache.mutex);
    slot = keys;
    return keys;
}

QUICInitialClientHelloParser::Progress::Outcome QUICInitialClientHelloParser::Progress::readPacket(
    std::span<const std::uint8_t> input, std::size_t p, std::size_t& end, std::vector<CryptoFragment>& fragments) {
    const auto limit = static_cast<std::uint64_t>(parser_.maximumBytes);
    if (p >= input.size()) return Outcome::needMore;
    const std::uint8_t firstByte = input[p];
    if (firstByte < 0xC0) return Outcome::notInitial;
    if (input.size() - p < 5) return Outcome::needMore;
    const std::uint32_t version = (std::uint32_t{input[p + 1]} << 24) | (std::uint32_t{input[p + 2]} << 16) |
                                  (std::uint32_t{input[p + 3]} << 8) | input[p + 4];
    const VersionProfile* profile = nullptr;
    if (version == version1) {
        profile = &VersionProfile::forVersion1();
    } else if (version == version2) {
        profile = &VersionProfile::forVersion2();
    } else {
        return Outcome::notInitial;
    }
    const std::uint8_t type = (firstByte >> 4) & 3;
    // 0-RTT and Handshake packets carry nothing of the hello; they have no token field.
    const bool passOver = type == profile->zeroRTTPacketType || type == profile->handshakePacketType;
    if (type != profile->initialPacketType && !passOver) return Outcome::notInitial;

    std::size_t at = p + 5;
    if (at >= input.size()) return Outcome::needMore;
    const std::size_t dcidLength = input[at++];
    if (dcidLength == 0 || dcidLength > 20) return Outcome::broken;
    if (input.size() - at < dcidLength) return Outcome::needMore;
    const auto dcid = input.subspan(at, dcidLength);
    at += dcidLength;
    if (at >= input.size()) return Outcome::needMore;
    const std::size_t scidLength = input[at++];
    if (scidLength > 20) return Outcome::broken;
    if (input.size() - at < scidLength) return Outcome::needMore;
    at += scidLength;

    if (!passOver) {
        std::uint64_t tokenLength = 0;
        if (readVarint(input, at, tokenLength) == VarintRead::missing) return Outcome::needMore;
        if (tokenLength > limit) return Outcome::broken;
        if (input.size() - at < tokenLength) return Outcome::needMore;
        at += static_cast<std::size_t>(tokenLength);
    }

    std::uint64_t length = 0;
    if (readVarint(input, at, length) == VarintRead::missing) return Outcome::needMore;
    if (length > limit) return Outcome::broken;
    if (input.size() - at < length) return Outcome::needMore;
    const std::size_t pnOffset = at;
    end = pnOffset + static_cast<std::size_t>(length);
    if (length < 20) return Outcome::broken;
    if (passOver) return Outcome::skipped;

    // Keys come from the client's first Initial (RFC 9001 5.2), whatever connection ID a later
    // one carries; only when those fail does a later Initial get keys of its own (after a Retry).
    if (!firstKeys_) firstKeys_ = keysFor(version, *profile, dcid);
    Outcome outcome = Outcome::undecryptable;
    if (firstKeys_->version == version) outcome = open(input, p, pnOffset, end, *firstKeys_, fragments);
    if (outcome == Outcome::undecryptable && (firstKeys_->version != version || !std::ranges::equal(firstKeys_->destinationConnectionID, dcid))) {
        if (!otherKeys_ || otherKeys_->version != version || !std::ranges::equal(otherKeys_->destinationConnectionID, dcid)) {
            otherKeys_ = keysFor(version, *profile, dcid);
        }
        outcome = open(input, p, pnOffset, end, *otherKeys_, fragments);
    }
    return outcome;
}

QUICInitialClientHelloParser::Progress::Outcome QUICInitialClientHelloParser::Progress::open(
    std::span<const std::uint8_t> input, std::size_t p, std::size_t pnOffset, std::size_t end, const Keys& keys,
    std::vector<CryptoFragment>& fragments) {
    const std::uint8_t firstByte = input[p];
    // Header protection (RFC 9001 5.4): the mask comes from the 16 bytes 4 past the packet number.
    const auto sample = input.subspan(pnOffset + 4).first<16>();
    const auto mask = hostname_detail::aes128EncryptBlock(keys.headerProtectionKey, sample);
    if (!mask) return Outcome::undecryptable;
    const std::uint8_t unprotectedFirst = firstByte ^ ((*mask)[0] & 0x0f);
    // Reserved bits set or a packet number past the end: these keys do not fit this packet.
    if (unprotectedFirst & 0x0c) return Outcome::undecryptable;
    const std::size_t pnLength = (unprotectedFirst & 3) + 1;
    if (pnOffset + pnLength > end) return Outcome::undecryptable;
    std::uint8_t pnBytes[4];
    std::uint64_t truncated = 0;
    for (std::size_t i = 0; i < pnLength; ++i) {
        pnBytes[i] = input[pnOffset + i] ^ (*mask)[1 + i];
        truncated = (truncated << 8) | pnBytes[i];
    }
    const std::uint64_t expected = largestPacketNumber_ ? *largestPacketNumber_ + 1 : 0;
    const std::uint64_t packetNumber = decodePacketNumber(expected, truncated, pnLength);

    std::vector<std::uint8_t> associatedData(input.begin() + static_cast<std::ptrdiff_t>(p),
                                             input.begin() + static_cast<std::ptrdiff_t>(pnOffset));
    associatedData[0] = unprotectedFirst;
    associatedData.insert(associatedData.end(), pnBytes, pnBytes + pnLength);

    const auto payload = input.subspan(pnOffset + pnLength, end - pnOffset - pnLength);
    if (payload.size() < 16 || keys.key.size() != 16 || keys.iv.size() != 12) return Outcome::undecryptable;
    std::array<std::uint8_t, 12> nonce;
    std::copy(keys.iv.begin(), keys.iv.end(), nonce.begin());
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<std::uint8_t>(packetNumber >> (56 - 8 * i));
    const auto plaintext = hostname_detail::aes128GcmOpen(keys.key, nonce, associatedData,
                                                          payload.first(payload.size() - 16), payload.last(16));
    if (!plaintext) return Outcome::undecryptable;

    largestPacketNumber_ = std::max(largestPacketNumber_.value_or(0), packetNumber);
    if (!readFrames(*plaintext, parser_.maximumBytes, parser_.maximumCryptoFragmentCount, fragments)) {
        fragments.clear();
        return Outcome::undecryptable;
    }
    return Outcome::decrypted;
}

ClientHelloInspectionResult QUICInitialClientHelloParser::Progress::reassemble() const {
    if (fragments_.empty()) return Result::needMoreData();
    std::vector<const CryptoFragment*> order;
    order.reserve(fragments_.size());
    for (const auto& f : fragments_) order.push_back(&f);
    std::stable_sort(order.begin(), order.end(), [](const CryptoFragment* a, const CryptoFragment* b) {
        if (a->offset != b->offset) return a->offset < b->offset;
        return a->bytes.size() > b->bytes.size();
    });
    std::vector<std::uint8_t> stream;
    for (const CryptoFragment* f : order) {
        const auto length = static_cast<std::int64_t>(f->bytes.size());
        if (f->offset > parser_.maximumBytes || f->offset + length > parser_.maximumBytes) return Result::malformed();
        const auto streamLength = static_cast<std::int64_t>(stream.size());
        if (f->offset > streamLength) break;  // a gap: use what lies before it
        const auto overlap = std::min(length, streamLength - f->offset);
        if (!std::equal(f->bytes.begin(), f->bytes.begin() + overlap, stream.begin() + f->offset)) {
            return Result::malformed();
        }
        stream.insert(stream.end(), f->bytes.begin() + overlap, f->bytes.end());
    }
    return parser_.tlsParser.inspectHandshake(stream);
}

}  // namespace cg
