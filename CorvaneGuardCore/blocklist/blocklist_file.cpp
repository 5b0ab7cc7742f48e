/*
 * Defines the byte layout of a compiled list, its header and JSON trailer, and the conversion
 * between dates and list versions. A reader calls parse() and then validate() before relying on
 * any offset, and passes the trailer to decode(). A writer builds the header from its counts and
 * uses encoded() and encodedJSON(). Header fields are stored low byte first whatever the machine,
 * and calendar days are counted from 1970-01-01 without time zones.
 */
#include "blocklist/blocklist_file.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

namespace cg {

namespace {

const char* codeName(BlocklistFileError::Code code) {
    switch (code) {
        case BlocklistFileError::Code::unsupportedFormat: return "unsupportedFormat";
        case BlocklistFileError::Code::unsupportedHash: return "unsupportedHash";
        case BlocklistFileError::Code::cannotOpen: return "cannotOpen";
        case BlocklistFileError::Code::cannotMap: return "cannotMap";
        case BlocklistFileError::Code::truncated: return "truncated";
        case BlocklistFileError::Code::notABlocklist: return "notABlocklist";
        case BlocklistFileError::Code::corrupt: return "corrupt";
        case BlocklistFileError::Code::notARegularFile: return "notARegularFile";
    }
    return "unknown";
}

// Only these codes show their number in the message; for the others the payload would mean nothing
// to the reader.
bool hasPayload(BlocklistFileError::Code code) {
    using C = BlocklistFileError::Code;
    return code == C::unsupportedFormat || code == C::unsupportedHash || code == C::cannotOpen || code == C::cannotMap;
}

template <typename T>
void putLE(std::string& out, T value) {
    // Shifting is done on the unsigned type, so negative values such as an early builtAt keep
    // their bit pattern. The 16-bit value 0x0102 is written as 02 01.
    auto u = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

// Does not check bounds: the caller must ensure that offset + sizeof(T) bytes exist, as parse()
// does with its size test.
template <typename T>
T getLE(std::string_view data, std::size_t offset) {
    std::make_unsigned_t<T> u = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // Going through unsigned char matters where char is signed, because a byte of 0xFF would
        // otherwise extend its sign over all higher bits.
        u |= static_cast<std::make_unsigned_t<T>>(static_cast<unsigned char>(data[offset + i])) << (8 * i);
    }
    return static_cast<T>(u);
}

// Howard Hinnant's civil-date conversions over a proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // January and February count as the end of the previous year, which puts the leap day last and
    // lets one formula give the start of every month. For 1 March 2024 the era is 5, yoe 24, doy 0
    // and doe 8,766, so the result is 730,485 + 8,766 - 719,468 = 19,783.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil(). Day 0 gives era 4, yoe 369, doy 306 and mp 10, hence 1 January;
// the last line adds the year back for January and February, giving 1970.
void civilFromDays(std::int64_t z, std::int64_t& y, std::int64_t& m, std::int64_t& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = yoe + era * 400 + (m <= 2);
}

// C++ division rounds towards zero, which would put month 0 in the wrong year: -1 / 12 is 0, while
// floorDiv(-1, 12) is -1. The divisor must not be zero.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::int64_t dayOf(double date) {
    // NaN and infinities become day 0, since converting them to an integer is undefined.
    if (!std::isfinite(date)) return 0;
    // Keeps the arithmetic below far from overflow; such dates are no list dates.
    constexpr double limit = 1e15;
    if (date > limit) date = limit;
    if (date < -limit) date = -limit;
    // Floor, not truncation, so one second before 1970 falls on day -1.
    return static_cast<std::int64_t>(std::floor(date / 86400.0));
}

// Reads a decimal integer with an optional sign, as a whole piece.
std::optional<std::int64_t> parseInteger(std::string_view piece) {
    std::size_t i = 0;
    bool negative = false;
    if (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) {
        negative = piece[0] == '-';
        i = 1;
    }
    // Covers both an empty piece and a lone sign.
    if (i == piece.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < piece.size(); ++i) {
        char c = piece[i];
        if (c < '0' || c > '9') return std::nullopt;
        // Tests before multiplying, so the signed value never overflows. With 922337203685477580
        // read so far, a final 7 is accepted and a final 8 refused. The lowest negative 64-bit
        // number is refused too, as its magnitude does not fit.
        if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// Iterates as unsigned char so that UTF-8 bytes from 0x80 up are not mistaken for control
// characters; they are copied as they are. Escaping the slash is optional in JSON, but it adds to
// the trailer length and so must stay stable if the bytes are to be reproducible.
void appendEscaped(std::string& out, std::string_view text) {
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += "\\/"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                    out += buffer;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

}  // namespace

BlocklistFileError::BlocklistFileError(Code code, std::int64_t payload) : code_(code), payload_(payload) {
    text_ = codeName(code);
    if (hasPayload(code)) text_ += "(" + std::to_string(payload) + ")";
}

// Both offsets follow from the fixed layout: the table starts right after the header and the
// metadata right after the table. With 3 entries the metadata begins at byteCount + 24.
BlocklistFileHeader::BlocklistFileHeader(Flags flags, std::uint32_t listVersion, std::int64_t builtAt, std::uint64_t entryCount,
                                         std::uint32_t metadataLength)
    : flags(flags),
      listVersion(listVersion),
      builtAt(builtAt),
      entryCount(entryCount),
      tableOffset(byteCount),
      metadataOffset(byteCount + 8 * entryCount),
      metadataLength(metadataLength) {}

// Checks only the size and the magic bytes. The fields come back as the file states them, so call
// validate() before using a count or an offset. The data may be longer than the header.
BlocklistFileHeader BlocklistFileHeader::parse(std::string_view data) {
    if (data.size() < byteCount) throw BlocklistFileError::truncated();
    if (std::memcmp(data.data(), magic, sizeof magic) != 0) throw BlocklistFileError::notABlocklist();
    BlocklistFileHeader h;
    h.formatVersion = getLE<std::uint16_t>(data, 4);
    h.hashAlgorithm = getLE<std::uint16_t>(data, 6);
    h.flags.rawValue = getLE<std::uint32_t>(data, 8);
    h.listVersion = getLE<std::uint32_t>(data, 12);
    h.builtAt = getLE<std::int64_t>(data, 16);
    h.entryCount = getLE<std::uint64_t>(data, 24);
    h.tableOffset = getLE<std::uint64_t>(data, 32);
    h.metadataOffset = getLE<std::uint64_t>(data, 40);
    h.metadataLength = getLE<std::uint32_t>(data, 48);
    return h;
}

// The order of these writes must match the offsets in parse(): the fields after the magic run from
// byte 4 to byte 51, and the rest up to byteCount is zero.
std::string BlocklistFileHeader::encoded() const {
    std::string out(magic, sizeof magic);
    out.reserve(byteCount);
    putLE(out, formatVersion);
    putLE(out, hashAlgorithm);
    putLE(out, flags.rawValue);
    putLE(out, listVersion);
    putLE(out, builtAt);
    putLE(out, entryCount);
    putLE(out, tableOffset);
    putLE(out, metadataOffset);
    putLE(out, metadataLength);
    out.resize(byteCount, '\0');
    return out;
}

void BlocklistFileHeader::validate(std::uint64_t fileSize) const {
    // Format and hash come first, so a file of another version is reported as unsupported and not
    // as corrupt. The size test is exact: one missing or extra byte at the end is also corrupt.
    if (formatVersion != currentFormatVersion) throw BlocklistFileError::unsupportedFormat(formatVersion);
    if (hashAlgorithm != BlocklistHash::algorithmID) throw BlocklistFileError::unsupportedHash(hashAlgorithm);
    // entryCount is bounded first, so 8 * entryCount cannot wrap below.
    if (entryCount > maxEntryCount || metadataLength > maxMetadataLength || tableOffset != byteCount ||
        metadataOffset != byteCount + 8 * entryCount || fileSize != metadataOffset + metadataLength) {
        throw BlocklistFileError::corrupt();
    }
}

// Fixed key order and no white space make equal metadata give equal bytes. Optional values that
// are absent leave out their key, which decode() reads back as absent.
std::string BlocklistFileMetadata::encodedJSON() const {
    // Keys in byte order: domainCount, id, ipCount, license, name, skippedLineCount, sourceURLs,
    // upstreamLastModified, upstreamVersion, version.
    std::string out = "{\"domainCount\":" + std::to_string(domainCount) + ",\"id\":";
    appendEscaped(out, id);
    out += ",\"ipCount\":" + std::to_string(ipCount);
    if (license) {
        out += ",\"license\":";
        appendEscaped(out, *license);
    }
    out += ",\"name\":";
    appendEscaped(out, name);
    out += ",\"skippedLineCount\":" + std::to_string(skippedLineCount) + ",\"sourceURLs\":[";
    for (std::size_t i = 0; i < sourceURLs.size(); ++i) {
        if (i) out.push_back(',');
        appendEscaped(out, sourceURLs[i]);
    }
    out.push_back(']');
    if (upstreamLastModified) {
        out += ",\"upstreamLastModified\":";
        appendEscaped(out, *upstreamLastModified);
    }
    if (upstreamVersion) {
        out += ",\"upstreamVersion\":";
        appendEscaped(out, *upstreamVersion);
    }
    out += ",\"version\":";
    appendEscaped(out, version);
    out.push_back('}');
    return out;
}

std::optional<BlocklistFileMetadata> BlocklistFileMetadata::decode(std::string_view text) {
    using nlohmann::json;
    // The last argument turns off exceptions, so malformed text yields a discarded value. Each
    // later get() follows a type check and therefore does not throw for a wrong type. Unknown keys
    // are ignored.
    json j = json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;

    auto str = [&](const char* key, std::string& out) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    auto optStr = [&](const char* key, std::optional<std::string>& out) {
        auto it = j.find(key);
        // A missing key and an explicit null both count as absent; any other type than a string
        // fails the whole decode.
        if (it == j.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    auto integer = [&](const char* key, std::int64_t& out) {
        auto it = j.find(key);
        if (it == j.end()) return false;
        // The parser stores non-negative integers as unsigned, so values above the signed maximum
        // are refused here before the cast could wrap them. Negative integers take the signed path
        // below, and fractions such as 1.0 are refused.
        if (it->is_number_unsigned()) {
            auto u = it->get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
            out = static_cast<std::int64_t>(u);
            return true;
        }
        if (!it->is_number_integer()) return false;
        out = it->get<std::int64_t>();
        return true;
    };

    BlocklistFileMetadata m;
    if (!str("id", m.id) || !str("name", m.name) || !str("version", m.version)) return std::nullopt;
    auto urls = j.find("sourceURLs");
    if (urls == j.end() || !urls->is_array()) return std::nullopt;
    // An empty array is accepted, but one element that is not a string rejects the whole trailer,
    // so no partial list gets through.
    for (const auto& url : *urls) {
        if (!url.is_string()) return std::nullopt;
        m.sourceURLs.push_back(url.get<std::string>());
    }
    if (!optStr("upstreamVersion", m.upstreamVersion) || !optStr("upstreamLastModified", m.upstreamLastModified) ||
        !optStr("license", m.license)) {
        return std::nullopt;
    }
    if (!integer("domainCount", m.domainCount) || !integer("ipCount", m.ipCount) ||
        !integer("skippedLineCount", m.skippedLineCount)) {
        return std::nullopt;
    }
    return m;
}

std::uint32_t BlocklistVersion::number(double date) {
    std::int64_t y, m, d;
    civilFromDays(dayOf(date), y, m, d);
    // Puts the date into decimal digits, so later days give larger numbers: 30 November 2026
    // becomes 20,260,000 + 1,100 + 30 = 20261130.
    return static_cast<std::uint32_t>(y * 10000 + m * 100 + d);
}

// Takes the digits apart again with padding: 20260105 becomes "2026.01.05".
std::string BlocklistVersion::string(std::uint32_t n) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04u.%02u.%02u", n / 10000, (n / 100) % 100, n % 100);
    return buffer;
}

std::optional<double> BlocklistVersion::date(std::string_view version) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= version.size()) {
        std::size_t dot = version.find('.', start);
        std::size_t end = dot == std::string_view::npos ? version.size() : dot;
        // Empty pieces are skipped, so doubled or trailing dots do no harm.
        if (end > start) pieces.push_back(version.substr(start, end - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    std::vector<std::int64_t> numbers;
    // Only the first three pieces are read: "2026.11.30.2" gives the same date as "2026.11.30". A
    // piece that is no number leaves fewer than three values, and the version is refused.
    for (std::size_t i = 0; i < pieces.size() && i < 3; ++i) {
        if (auto v = parseInteger(pieces[i])) numbers.push_back(*v);
    }
    if (numbers.size() != 3) return std::nullopt;
    // Beyond these bounds no calendar date is meant; they also keep the arithmetic exact.
    constexpr std::int64_t bound = 1'000'000'000;
    for (auto v : numbers) {
        if (v > bound || v < -bound) return std::nullopt;
    }
    // Months and days carry over: month 13 is January of the next year, day 32 of January
    // is 1 February, day 0 the last day of the month before.
    std::int64_t year = numbers[0] + floorDiv(numbers[1] - 1, 12);
    std::int64_t month = numbers[1] - 12 * floorDiv(numbers[1] - 1, 12);
    // Counting on from the first of the month keeps the month passed to daysFromCivil() between 1
    // and 12 and lets the day run over: "2026.11.31" is 1 December.
    std::int64_t days = daysFromCivil(year, month, 1) + (numbers[2] - 1);
    return static_cast<double>(days) * 86400.0;
}

// Drops the time of day in UTC: 90,000 seconds becomes 86,400.
double BlocklistVersion::startOfDay(double date) { return static_cast<double>(dayOf(date)) * 86400.0; }

}  // namespace cg
