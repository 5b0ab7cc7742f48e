#pragma once
// Turns a downloaded list, fed in chunks of any size, into a compiled blocklist file. Only the
// entry hashes stay in memory; duplicates are removed once, by sorting, at write time.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocklist/blocklist_file.h"
#include "blocklist/blocklist_line_parser.h"

namespace cg {

class BlocklistCompilerError : public std::exception {
public:
    enum class Code {
        tooManyEntries,
        noEntries,
        // The trailer would exceed the format's 65,536 bytes, so every reader would reject the file.
        metadataTooLarge,
    };

    static BlocklistCompilerError tooManyEntries(std::int64_t limit) { return {Code::tooManyEntries, limit}; }
    static BlocklistCompilerError noEntries() { return {Code::noEntries, 0}; }
    static BlocklistCompilerError metadataTooLarge(std::int64_t length) { return {Code::metadataTooLarge, length}; }

    Code code() const { return code_; }
    // The limit of tooManyEntries, the trailer length of metadataTooLarge.
    std::int64_t value() const { return value_; }
    bool operator==(const BlocklistCompilerError& other) const { return code_ == other.code_ && value_ == other.value_; }
    const char* what() const noexcept override;

private:
    BlocklistCompilerError(Code code, std::int64_t value) : code_(code), value_(value) {}
    Code code_;
    std::int64_t value_;
};

class BlocklistCompiler {
public:
    struct Stats {
        std::int64_t acceptedLines = 0;
        std::int64_t unsupportedLines = 0;
        std::int64_t invalidLines = 0;
        std::optional<std::string> title;
        std::optional<std::string> upstreamVersion;
        std::optional<std::string> upstreamLastModified;

        std::int64_t skippedLines() const { return unsupportedLines + invalidLines; }
        bool operator==(const Stats&) const = default;
    };

    struct Output {
        std::string id;
        std::string name;
        std::string version;
        bool matchSubdomains = false;
        double date = 0;  // seconds since 1970: the list version and the build time
        std::vector<std::string> sourceURLs;
        std::optional<std::string> license;
    };

    struct Result {
        BlocklistFileHeader header;
        BlocklistFileMetadata metadata;
        bool operator==(const Result&) const = default;
    };

    // The most entries, duplicates counted, that consume() tolerates.
    explicit BlocklistCompiler(std::int64_t entryLimit);

    std::int64_t entryCountSoFar() const { return static_cast<std::int64_t>(domainHashes_.size() + ipHashes_.size()); }
    const Stats& stats() const { return stats_; }

    // The next chunk of the list, in file order. Throws tooManyEntries after the line that
    // crossed the limit; the caller then discards the compiler.
    void consume(std::string_view chunk);

    // Finishes the last line and writes the file atomically, creating its folder. Throws
    // BlocklistCompilerError (noEntries, and tooManyEntries / metadataTooLarge for input the
    // format cannot hold) before anything touches the disk, or std::system_error.
    Result write(const std::filesystem::path& location, const Output& output);

    // The complete file bytes, as write() stores them.
    std::string encode(const Output& output, Result& result);

private:
    void judgeLine(std::string_view line);

    Stats stats_;
    std::int64_t entryLimit_;
    BlocklistLineParser parser_;
    std::vector<std::uint64_t> domainHashes_;
    std::vector<std::uint64_t> ipHashes_;
    std::string pending_;
    int headerLinesLeft_ = 60;
};

}  // namespace cg
