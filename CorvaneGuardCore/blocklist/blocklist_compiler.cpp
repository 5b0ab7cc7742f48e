/*
 * Splits list text arriving in arbitrary chunks into lines, hashes the entries the parser reports,
 * and lays them out as one sorted binary table between a header and a JSON trailer. Chunks go
 * through consume() in file order, which carries an unfinished line over in pending_ and passes
 * finished lines to judgeLine(). That fills the hash vectors and the statistics, which encode()
 * then sorts, merges and describes. write() adds only the storing of those bytes.
 */
#include "blocklist/blocklist_compiler.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <system_error>

#include "blocklist/header_comment.h"
#include "platform/files.h"

namespace cg {

namespace {

// Works on a copy, so the collected hashes stay as they were and encode() can run again. Sorting
// must come first, because std::unique removes only neighbouring duplicates.
std::vector<std::uint64_t> sortedDistinct(const std::vector<std::uint64_t>& hashes) {
    std::vector<std::uint64_t> copy = hashes;
    std::sort(copy.begin(), copy.end());
    copy.erase(std::unique(copy.begin(), copy.end()), copy.end());
    return copy;
}

// Size of the union of two sorted, distinct sequences.
std::size_t unionCount(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
    // Equal heads advance both sides but count once. For {1, 3} and {3, 5} the loop counts 1 and
    // 3, then the unread 5 is added, giving 3. Unsorted or repeated input would give a wrong
    // count, and encode() sizes its buffer from this result.
    std::size_t i = 0, j = 0, n = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] < b[j]) {
            ++i;
        } else if (b[j] < a[i]) {
            ++j;
        } else {
            ++i;
            ++j;
        }
        ++n;
    }
    return n + (a.size() - i) + (b.size() - j);
}

}  // namespace

// Returns string literals, so the pointer outlives the exception and nothing here can allocate or
// throw. The number is left to value().
const char* BlocklistCompilerError::what() const noexcept {
    switch (code_) {
        case Code::tooManyEntries: return "tooManyEntries";
        case Code::noEntries: return "noEntries";
        case Code::metadataTooLarge: return "metadataTooLarge";
    }
    return "BlocklistCompilerError";
}

BlocklistCompiler::BlocklistCompiler(std::int64_t entryLimit) : entryLimit_(entryLimit) {}

// One line may yield several entries, since the parser calls back for each of them. Line counts
// and hash counts therefore differ.
void BlocklistCompiler::judgeLine(std::string_view line) {
    auto outcome = parser_.parse(line, [this](BlocklistEntryKind kind, std::string_view entry) {
        (kind == BlocklistEntryKind::domain ? domainHashes_ : ipHashes_).push_back(BlocklistHash::hash(entry));
    });
    switch (outcome.kind) {
        case BlocklistLineOutcome::Kind::accepted: ++stats_.acceptedLines; break;
        case BlocklistLineOutcome::Kind::unsupported: ++stats_.unsupportedLines; break;
        case BlocklistLineOutcome::Kind::invalid: ++stats_.invalidLines; break;
        case BlocklistLineOutcome::Kind::comment: {
            // Every comment line uses up one of the header lines, whether or not it holds a key.
            // Later comments are still recognized but no longer searched, so text deep in the list
            // cannot supply a title or version.
            if (headerLinesLeft_ <= 0) break;
            --headerLinesLeft_;
            auto header = blocklist_detail::parseHeaderComment(line);
            if (!header) break;
            if (header->key == "title") {
                // The first value wins for each field; the two date spellings share one field, so
                // whichever comes first is kept.
                if (!stats_.title) stats_.title = std::move(header->value);
            } else if (header->key == "version") {
                if (!stats_.upstreamVersion) stats_.upstreamVersion = std::move(header->value);
            } else if (header->key == "last modified" || header->key == "last updated") {
                if (!stats_.upstreamLastModified) stats_.upstreamLastModified = std::move(header->value);
            }
            break;
        }
        case BlocklistLineOutcome::Kind::blank:
        case BlocklistLineOutcome::Kind::ignored: break;
    }
}

void BlocklistCompiler::consume(std::string_view chunk) {
    std::size_t start = 0;
    for (;;) {
        const void* found = std::memchr(chunk.data() + start, '\n', chunk.size() - start);
        if (!found) break;
        const std::size_t i = static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
        // A line cut by a chunk border is joined before it is judged: "exam" followed by
        // "ple.org\n" reaches the parser as "example.org". Lines that lie inside one chunk are
        // passed as views without a copy.
        if (!pending_.empty()) {
            pending_.append(chunk.substr(start, i - start));
            judgeLine(pending_);
            pending_.clear();
        } else {
            judgeLine(chunk.substr(start, i - start));
        }
        // The limit itself is allowed: with a limit of 3, the line that brings the count to 4
        // throws.
        if (entryLimit_ < entryCountSoFar()) throw BlocklistCompilerError::tooManyEntries(entryLimit_);
        start = i + 1;
    }
    // One byte past the longest line is enough to judge an over-long line invalid, however
    // many chunks it spans.
    if (pending_.size() <= BlocklistLineParser::maxLineLength) {
        const std::size_t room = BlocklistLineParser::maxLineLength + 1 - pending_.size();
        pending_.append(chunk.substr(start, std::min(room, chunk.size() - start)));
    }
}

std::string BlocklistCompiler::encode(const Output& output, Result& result) {
    // A last line without a line feed is still waiting here and must be judged before the hashes
    // are sorted. The swap empties pending_, so a second call does not count it twice.
    if (!pending_.empty()) {
        std::string last;
        last.swap(pending_);
        judgeLine(last);
    }

    const std::vector<std::uint64_t> domains = sortedDistinct(domainHashes_);
    const std::vector<std::uint64_t> ips = sortedDistinct(ipHashes_);
    // Domains and addresses share one table, so a hash found in both takes one slot. domainCount
    // and ipCount can therefore add up to more than entryCount.
    const std::size_t entryCount = unionCount(domains, ips);
    if (entryCount == 0) throw BlocklistCompilerError::noEntries();
    if (entryCount > BlocklistFileHeader::maxEntryCount) {
        throw BlocklistCompilerError::tooManyEntries(static_cast<std::int64_t>(BlocklistFileHeader::maxEntryCount));
    }

    BlocklistFileMetadata metadata;
    metadata.id = output.id;
    metadata.name = output.name;
    metadata.version = output.version;
    metadata.sourceURLs = output.sourceURLs;
    metadata.upstreamVersion = stats_.upstreamVersion;
    metadata.upstreamLastModified = stats_.upstreamLastModified;
    metadata.license = output.license;
    metadata.domainCount = static_cast<std::int64_t>(domains.size());
    metadata.ipCount = static_cast<std::int64_t>(ips.size());
    metadata.skippedLineCount = stats_.skippedLines();
    const std::string json = metadata.encodedJSON();
    // Checked before the length is narrowed to 32 bits for the header, and against the same bound
    // validate() applies when reading.
    if (json.size() > BlocklistFileHeader::maxMetadataLength) {
        throw BlocklistCompilerError::metadataTooLarge(static_cast<std::int64_t>(json.size()));
    }

    BlocklistFileHeader::Flags flags;
    if (output.matchSubdomains) flags.rawValue = BlocklistFileHeader::Flags::matchSubdomains;
    const BlocklistFileHeader header(flags, BlocklistVersion::number(output.date), static_cast<std::int64_t>(output.date),
                                     entryCount, static_cast<std::uint32_t>(json.size()));

    // The table is copied straight from memory, while the header writes its fields low byte first.
    // On a big-endian machine the two would disagree.
    static_assert(std::endian::native == std::endian::little);
    std::string bytes;
    bytes.resize(BlocklistFileHeader::byteCount + 8 * entryCount + json.size());
    const std::string head = header.encoded();
    std::memcpy(bytes.data(), head.data(), head.size());
    char* table = bytes.data() + BlocklistFileHeader::byteCount;
    auto put = [&table](std::uint64_t h) {
        std::memcpy(table, &h, sizeof h);
        table += sizeof h;
    };
    std::size_t i = 0, j = 0;
    while (i < domains.size() || j < ips.size()) {
        // Takes the smaller head, or whatever is left once one side has run out, so the table is
        // strictly ascending. Exactly entryCount values are written, which leaves the pointer
        // where the JSON begins.
        if (j == ips.size() || (i < domains.size() && domains[i] < ips[j])) {
            put(domains[i++]);
        } else if (i == domains.size() || ips[j] < domains[i]) {
            put(ips[j++]);
        } else {
            put(domains[i++]);
            ++j;
        }
    }
    std::memcpy(table, json.data(), json.size());

    result = Result{header, std::move(metadata)};
    return bytes;
}

BlocklistCompiler::Result BlocklistCompiler::write(const std::filesystem::path& location, const Output& output) {
    Result result;
    const std::string bytes = encode(output, result);
    // A bare file name has no parent path, so there is no folder to create.
    if (location.has_parent_path()) {
        if (auto ec = platform::ensureDirectory(location.parent_path(), 0755)) throw std::system_error(ec, location.parent_path().string());
    }
    if (auto ec = platform::writeFileAtomically(location, bytes, 0644)) throw std::system_error(ec, location.string());
    return result;
}

}  // namespace cg
