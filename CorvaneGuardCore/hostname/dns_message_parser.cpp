/*
 * Walks a DNS message with one cursor, from the 12-byte header through the question and the three
 * record sections, then follows aliases from the question name to its addresses. The name and
 * record readers advance the cursor they are given, and each record starts where the previous one
 * ended, so parse gives up at the first failed read. Names are normalised while being read, which
 * lets the alias walk compare them as plain strings. The parser keeps only a view of the bytes,
 * and nothing changes between calls.
 */
#include "hostname/dns_message_parser.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "hostname/detail/address_text.h"
#include "hostname/dns_normalizers.h"

namespace cg {

namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeCNAME = 5;
constexpr std::uint16_t kTypeAAAA = 28;
constexpr std::uint16_t kClassIN = 1;
// Bounds the work for one message and also sizes the alias array in resolveAddresses.
constexpr std::size_t kMaximumRecords = 64;
constexpr int kMaximumPointerJumps = 8;
constexpr int kAliasHopBudget = 9;  // at most 8 CNAME hops

using Record = DNSMessageParser::ResourceRecord;


}  // namespace

std::optional<std::uint16_t> DNSMessageParser::readUInt16(std::int64_t at) const {
    // Offsets are signed 64-bit, so callers can add small field offsets to a cursor without
    // wrapping; a field that is only partly inside the message counts as absent.
    if (at < 0 || at + 2 > static_cast<std::int64_t>(bytes_.size())) return std::nullopt;
    const auto i = static_cast<std::size_t>(at);
    return static_cast<std::uint16_t>((bytes_[i] << 8) | bytes_[i + 1]);
}

std::optional<std::uint32_t> DNSMessageParser::readUInt32(std::int64_t at) const {
    if (at < 0 || at + 4 > static_cast<std::int64_t>(bytes_.size())) return std::nullopt;
    const auto i = static_cast<std::size_t>(at);
    return (std::uint32_t{bytes_[i]} << 24) | (std::uint32_t{bytes_[i + 1]} << 16) | (std::uint32_t{bytes_[i + 2]} << 8) |
           bytes_[i + 3];
}

// Joins the labels with dots, following compression pointers, and normalises the result. On
// success the cursor stands after the name as stored at its starting place, not where a pointer
// led. After a failure the cursor may or may not have moved, so reading must not go on from it.
std::optional<std::string> DNSMessageParser::readName(std::int64_t& cursor, bool allowRoot) const {
    const auto count = static_cast<std::int64_t>(bytes_.size());
    if (cursor < 0 || cursor >= count) return std::nullopt;
    // The 253-character limit is checked before each label is copied, so this buffer cannot
    // overflow.
    char joined[256];
    std::size_t joinedLength = 0;
    std::size_t labels = 0;
    std::int64_t visited[kMaximumPointerJumps];
    int jumps = 0;
    std::int64_t after = -1;
    std::int64_t p = cursor;
    while (true) {
        const std::uint8_t b = bytes_[static_cast<std::size_t>(p)];
        const std::uint8_t top = b & 0xC0;
        if (top == 0xC0) {
            if (p + 1 >= count || jumps == kMaximumPointerJumps) return std::nullopt;
            // The lower 14 bits are an offset from the start of the message: C0 0C gives 12, the
            // first byte after the header, where the question name begins.
            const std::int64_t target = ((b & 0x3F) << 8) | bytes_[static_cast<std::size_t>(p + 1)];
            // Only backwards, each target once: no loops, bounded work.
            if (target >= p || std::find(visited, visited + jumps, target) != visited + jumps) return std::nullopt;
            visited[jumps++] = target;
            // Only the first pointer fixes where the caller goes on. With 03 "www" C0 0C at offset
            // 40, the pointer sits at 44 and the cursor ends at 46, however many jumps follow.
            if (after < 0) after = p + 2;
            // The target lies below p, which was in range, so the next read needs no new bounds
            // check.
            p = target;
            continue;
        }
        if (top != 0) return std::nullopt;  // 01 and 10 label types are reserved
        if (b == 0) {
            cursor = after < 0 ? p + 1 : after;
            if (labels == 0) {
                if (allowRoot) return std::string(".");
                return std::nullopt;
            }
            return normalizedDNSHostname(std::string_view(joined, joinedLength));
        }
        const std::int64_t labelStart = p + 1;
        const std::int64_t labelEnd = labelStart + b;
        if (labelEnd > count) return std::nullopt;
        const std::size_t newLength = joinedLength + (labels > 0 ? 1 : 0) + b;
        if (newLength > 253) return std::nullopt;
        if (labels > 0) joined[joinedLength++] = '.';
        for (std::int64_t i = labelStart; i < labelEnd; ++i) {
            const std::uint8_t c = bytes_[static_cast<std::size_t>(i)];
            if (c > 0x7F) return std::nullopt;
            joined[joinedLength++] = static_cast<char>(c);
        }
        ++labels;
        if (labelEnd >= count) return std::nullopt;  // a terminating byte must follow
        p = labelEnd;
    }
}

std::optional<DNSMessageParser::ResourceRecord> DNSMessageParser::readResourceRecord(std::int64_t& cursor) const {
    auto owner = readName(cursor, true);
    if (!owner) return std::nullopt;
    // Ten fixed bytes follow the owner: type at 0, class at 2, TTL at 4 and data length at 8. A
    // read past the end gives nullopt, so one test after all four is enough.
    const auto type = readUInt16(cursor);
    const auto recordClass = readUInt16(cursor + 2);
    const auto ttl = readUInt32(cursor + 4);
    const auto dataLength = readUInt16(cursor + 8);
    if (!type || !recordClass || !ttl || !dataLength) return std::nullopt;
    const std::int64_t dataStart = cursor + 10;
    const std::int64_t dataEnd = dataStart + *dataLength;
    if (dataEnd > static_cast<std::int64_t>(bytes_.size())) return std::nullopt;

    ResourceRecord record;
    record.ownerName = std::move(*owner);
    record.type = *type;
    // A class of 0x8001 becomes 1, so it still matches kClassIN.
    record.recordClass = *recordClass & 0x7FFF;
    record.timeToLive = *ttl;
    const std::uint8_t* data = bytes_.data() + dataStart;
    // An A or AAAA record of the wrong data length is not a fault: it keeps the unsupported kind
    // and is passed over later. A bad CNAME, in contrast, fails the record.
    if (*type == kTypeA && *dataLength == 4) {
        record.data = {RecordData::Kind::address, hostname_detail::ipv4Text(data)};
    } else if (*type == kTypeAAAA && *dataLength == 16) {
        record.data = {RecordData::Kind::address, hostname_detail::ipv6Text(data)};
    } else if (*type == kTypeCNAME) {
        // A separate cursor is used because readName is bounded by the message, not by this
        // record. Comparing it with dataEnd shows that the name fills the data exactly.
        std::int64_t targetCursor = dataStart;
        auto target = readName(targetCursor, false);
        if (!target || targetCursor != dataEnd) return std::nullopt;
        record.data = {RecordData::Kind::cname, std::move(*target)};
    }
    cursor = dataEnd;
    return record;
}

std::optional<DNSParseResult> DNSMessageParser::parse() const {
    // With 12 bytes present, the header reads below cannot fail, so their results are dereferenced
    // without a test.
    if (bytes_.size() < 12) return std::nullopt;
    if (*readUInt16(4) != 1) return std::nullopt;
    const std::size_t answerCount = *readUInt16(6);
    const std::size_t authorityCount = *readUInt16(8);
    const std::size_t additionalCount = *readUInt16(10);
    // The counts are added as size_t, so three 16-bit values cannot wrap round to a small sum.
    if (answerCount + authorityCount + additionalCount > kMaximumRecords) return std::nullopt;

    DNSParseResult result;
    result.transactionID = *readUInt16(0);
    // Flag bytes 81 80, for instance, mean a response that is not truncated and has response code
    // 0.
    const bool isResponse = (bytes_[2] & 0x80) != 0;
    const bool truncated = (bytes_[2] & 0x02) != 0;
    const int responseCode = bytes_[3] & 0x0F;

    std::int64_t cursor = 12;
    auto queryName = readName(cursor, false);
    if (!queryName) return std::nullopt;
    const auto queryClass = readUInt16(cursor + 2);  // QTYPE is skipped unread
    if (!queryClass) return std::nullopt;
    cursor += 4;
    result.queryName = std::move(*queryName);
    result.isResponse = isResponse;
    // For a query, the name and transaction id are enough; any records it carries are not read.
    if (!isResponse) return result;
    // An error, a truncated response or another class still yields a result with its name, but
    // with no answers, and its records are not checked.
    if (responseCode != 0 || truncated || (*queryClass & 0x7FFF) != kClassIN) return result;

    std::vector<ResourceRecord> answers;
    std::vector<ResourceRecord> additionals;
    answers.reserve(answerCount);
    for (std::size_t i = 0; i < answerCount; ++i) {
        auto record = readResourceRecord(cursor);
        if (!record) return std::nullopt;
        answers.push_back(std::move(*record));
    }
    for (std::size_t i = 0; i < authorityCount; ++i) {
        // Read to move past them; a fault here still spoils the message.
        if (!readResourceRecord(cursor)) return std::nullopt;
    }
    additionals.reserve(additionalCount);
    for (std::size_t i = 0; i < additionalCount; ++i) {
        auto record = readResourceRecord(cursor);
        if (!record) return std::nullopt;
        additionals.push_back(std::move(*record));
    }
    result.resolutions = resolveAddresses(result.queryName, answers, additionals);
    result.answers.reserve(result.resolutions.size());
    for (const auto& r : result.resolutions) result.answers.push_back(r.ipAddress);
    return result;
}

std::vector<DNSResolutionObservation> DNSMessageParser::resolveAddresses(const std::string& queryName,
                                                                         const std::vector<ResourceRecord>& answers,
                                                                         const std::vector<ResourceRecord>& additionals) {
    // At most 64 records: flat arrays on the stack, searched linearly, beat hashing here.
    struct Alias {
        // Both pointers refer to strings inside answers, which must stay unchanged during the
        // walk.
        const std::string* owner;
        const std::string* target;
        std::uint32_t ttl;
        bool conflicting;
    };
    // The elements start uninitialised; only the first aliasCount may be read.
    std::array<Alias, kMaximumRecords> aliases;
    std::size_t aliasCount = 0;
    for (const auto& r : answers) {
        if (r.type != kTypeCNAME || r.recordClass != kClassIN || r.data.kind != RecordData::Kind::cname) continue;
        const auto end = aliases.begin() + static_cast<std::ptrdiff_t>(aliasCount);
        auto existing = std::find_if(aliases.begin(), end, [&](const Alias& a) { return *a.owner == r.ownerName; });
        if (existing == end) {
            if (aliasCount == aliases.size()) continue;  // cannot happen: at most 64 records
            aliases[aliasCount++] = {&r.ownerName, &r.data.text, r.timeToLive, false};
        } else if (existing->conflicting) {
            // Once in conflict, an owner stays so, even if a later record repeats its first
            // target.
            continue;
        } else if (*existing->target == r.data.text) {
            existing->ttl = r.timeToLive;  // a repeated identical CNAME: the later TTL counts
        } else {
            existing->conflicting = true;  // a branching alias is not followed
        }
    }
    const auto aliasesEnd = aliases.begin() + static_cast<std::ptrdiff_t>(aliasCount);

    const auto hasAddresses = [&](const std::string& name) {
        const auto matches = [&](const ResourceRecord& r) {
            return r.recordClass == kClassIN && r.data.kind == RecordData::Kind::address &&
                   (r.type == kTypeA || r.type == kTypeAAAA) && r.ownerName == name;
        };
        return std::any_of(answers.begin(), answers.end(), matches) ||
               std::any_of(additionals.begin(), additionals.end(), matches);
    };

    const std::string* current = &queryName;
    std::array<const std::string*, kAliasHopBudget + 1> visited{current};
    std::size_t visitedCount = 1;
    // The largest value is neutral for min, so without any hop the record's own TTL stands.
    std::uint32_t chainTTL = 0xFFFFFFFF;
    int budget = kAliasHopBudget;
    // Addresses win over an alias of the same name. TTLs are not looked at here, so a name whose
    // addresses all have TTL 0 ends the walk with an empty result.
    while (!hasAddresses(*current)) {
        auto alias = std::find_if(aliases.begin(), aliasesEnd,
                                  [&](const Alias& a) { return !a.conflicting && *a.owner == *current; });
        if (alias == aliasesEnd) return {};
        // Starting from 9, eight hops leave 1 and the ninth attempt reaches 0. Hence visited holds
        // at most nine names, which fit its ten places.
        if (--budget == 0) return {};
        chainTTL = std::min(chainTTL, alias->ttl);
        current = alias->target;
        const auto visitedEnd = visited.begin() + static_cast<std::ptrdiff_t>(visitedCount);
        // Compares the texts, because the same name in two records has two different pointers.
        if (std::any_of(visited.begin(), visitedEnd, [&](const std::string* v) { return *v == *current; })) return {};
        visited[visitedCount++] = current;
    }

    std::vector<DNSResolutionObservation> observations;
    const auto collect = [&](const std::vector<ResourceRecord>& records) {
        for (const auto& r : records) {
            if (r.recordClass != kClassIN || r.data.kind != RecordData::Kind::address ||
                (r.type != kTypeA && r.type != kTypeAAAA) || r.ownerName != *current) {
                continue;
            }
            const std::uint32_t ttl = std::min(r.timeToLive, chainTTL);
            // Skipped before the duplicate search, so a zero TTL does not lower an entry already
            // found for the same address.
            if (ttl == 0) continue;
            auto same = std::find_if(observations.begin(), observations.end(),
                                     [&](const DNSResolutionObservation& o) { return o.ipAddress == r.data.text; });
            if (same == observations.end()) {
                observations.push_back({queryName, r.data.text, ttl});
            } else {
                // The same address listed with 300 and 60 is reported once, with 60.
                same->timeToLive = std::min(same->timeToLive, ttl);
            }
        }
    };
    collect(answers);
    collect(additionals);
    std::sort(observations.begin(), observations.end(),
              [](const DNSResolutionObservation& a, const DNSResolutionObservation& b) { return a.ipAddress < b.ipAddress; });
    return observations;
}

std::optional<DNSParseResult> parseDNSPacket(std::span<const std::uint8_t> payload) {
    return DNSMessageParser(payload).parse();
}

}  // namespace cg
