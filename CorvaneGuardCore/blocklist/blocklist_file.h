#pragma once
// The compiled blocklist file (".bkbl"): a 64-byte little-endian header, a sorted table of
// 64-bit entry hashes, and a JSON trailer describing the list. This file owns the format.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cg {

// Why a compiled file cannot be used. Shown only in log lines, as "cannotOpen(2)" etc.
class BlocklistFileError : public std::exception {
public:
    enum class Code { unsupportedFormat, unsupportedHash, cannotOpen, cannotMap, truncated, notABlocklist, corrupt, notARegularFile };

    static BlocklistFileError unsupportedFormat(std::uint16_t version) { return {Code::unsupportedFormat, version}; }
    static BlocklistFileError unsupportedHash(std::uint16_t algorithm) { return {Code::unsupportedHash, algorithm}; }
    static BlocklistFileError cannotOpen(std::int32_t error) { return {Code::cannotOpen, error}; }
    static BlocklistFileError cannotMap(std::int32_t error) { return {Code::cannotMap, error}; }
    static BlocklistFileError truncated() { return {Code::truncated, 0}; }
    static BlocklistFileError notABlocklist() { return {Code::notABlocklist, 0}; }
    static BlocklistFileError corrupt() { return {Code::corrupt, 0}; }
    static BlocklistFileError notARegularFile() { return {Code::notARegularFile, 0}; }

    Code code() const { return code_; }
    // The format version, hash algorithm or error number; 0 for cases without one.
    std::int64_t payload() const { return payload_; }
    bool operator==(const BlocklistFileError& other) const { return code_ == other.code_ && payload_ == other.payload_; }

    const std::string& description() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    BlocklistFileError(Code code, std::int64_t payload);
    Code code_;
    std::int64_t payload_;
    std::string text_;
};

struct BlocklistFileHeader {
    struct Flags {
        std::uint32_t rawValue = 0;
        static constexpr std::uint32_t matchSubdomains = 1;
        bool contains(std::uint32_t flag) const { return (rawValue & flag) == flag; }
        bool operator==(const Flags&) const = default;
    };

    static constexpr char magic[4] = {'B', 'K', 'B', 'L'};
    static constexpr std::size_t byteCount = 64;
    static constexpr std::uint16_t currentFormatVersion = 1;
    static constexpr std::uint64_t maxEntryCount = 16'000'000;
    static constexpr std::uint32_t maxMetadataLength = 65'536;

    std::uint16_t formatVersion = currentFormatVersion;
    std::uint16_t hashAlgorithm = 1;
    Flags flags;
    std::uint32_t listVersion = 0;
    std::int64_t builtAt = 0;
    std::uint64_t entryCount = 0;
    std::uint64_t tableOffset = byteCount;
    std::uint64_t metadataOffset = byteCount;
    std::uint32_t metadataLength = 0;

    BlocklistFileHeader() = default;
    // A header for a new file: current format and hash, table at 64, trailer after the table.
    BlocklistFileHeader(Flags flags, std::uint32_t listVersion, std::int64_t builtAt, std::uint64_t entryCount,
                        std::uint32_t metadataLength);

    // Parses the first 64 bytes; extra bytes are ignored. Throws truncated or notABlocklist.
    static BlocklistFileHeader parse(std::string_view data);
    // The 64 encoded bytes.
    std::string encoded() const;
    // Throws unsupportedFormat, unsupportedHash or corrupt when a layout rule is broken.
    void validate(std::uint64_t fileSize) const;

    // Wraps on absurd headers; validate() rejects those before anyone relies on it.
    std::uint64_t fileSize() const { return metadataOffset + metadataLength; }
    // Seconds since 1970.
    double builtDate() const { return static_cast<double>(builtAt); }

    bool operator==(const BlocklistFileHeader&) const = default;
};

// Entry hash, algorithm 1: 64-bit FNV-1a, then the MurmurHash3 64-bit finaliser. Hashes the
// exact bytes given; callers normalise first.
struct BlocklistHash {
    static constexpr std::uint16_t algorithmID = 1;

    static constexpr std::uint64_t hash(const unsigned char* bytes, std::size_t count) {
        std::uint64_t h = 0xcbf29ce484222325ULL;
        for (std::size_t i = 0; i < count; ++i) {
            h ^= bytes[i];
            h *= 0x100000001b3ULL;
        }
        return finalize(h);
    }
    static std::uint64_t hash(std::string_view text) {
        return hash(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    static constexpr std::uint64_t finalize(std::uint64_t h) {
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        h *= 0xc4ceb93e2d1a5163ULL;
        h ^= h >> 33;
        return h;
    }
};

// The JSON trailer.
struct BlocklistFileMetadata {
    std::string id;
    std::string name;
    std::string version;  // YYYY.MM.DD
    std::vector<std::string> sourceURLs;
    std::optional<std::string> upstreamVersion;
    std::optional<std::string> upstreamLastModified;
    std::optional<std::string> license;
    std::int64_t domainCount = 0;
    std::int64_t ipCount = 0;
    std::int64_t skippedLineCount = 0;

    bool operator==(const BlocklistFileMetadata&) const = default;

    // Compact JSON, keys sorted, absent optionals left out, every "/" written as "\/".
    std::string encodedJSON() const;
    // Keys in any order, unknown keys ignored; absent when a required key is missing or mistyped.
    static std::optional<BlocklistFileMetadata> decode(std::string_view json);
};

// List versions: the list's UTC calendar day as YYYYMMDD and as the text YYYY.MM.DD. Dates are
// seconds since 1970; every computation uses the Gregorian calendar at UTC.
struct BlocklistVersion {
    static std::uint32_t number(double date);
    // "%04d.%02d.%02d" of n / 10000, (n / 100) % 100 and n % 100.
    static std::string string(std::uint32_t number);
    static std::string stringForDate(double date) { return string(number(date)); }
    // Midnight UTC of the day "Y.M.D" names (month and day carry over as a calendar does).
    static std::optional<double> date(std::string_view version);
    static double startOfDay(double date);
};

}  // namespace cg
