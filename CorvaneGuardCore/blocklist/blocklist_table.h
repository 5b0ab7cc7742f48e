#pragma once
// One opened compiled blocklist: validated, mapped read-only, searched in place. Immutable
// after opening, so lookups run on any number of threads without locks.
//
// The hashes are spread evenly over 64 bits, so a hash's place in the sorted table is foretold
// by its value: a lookup starts there and corrects itself by the local spread, a few cache lines
// instead of a whole bisection. The hashes of a name and its parents are taken once per lookup
// and serve every list (BlocklistTable::Probe).

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "blocklist/blocklist_file.h"

namespace cg {

class BlocklistTable {
public:
    // A hostname with the hashes of itself and of every parent a lookup may try (never a single
    // label), computed once; no allocation.
    class Probe {
    public:
        explicit Probe(std::string_view hostname);
        std::string_view hostname() const { return hostname_; }

    private:
        friend class BlocklistTable;
        static constexpr std::size_t kMaximumParents = 128;
        std::string_view hostname_;
        std::uint64_t whole_ = 0;
        std::size_t parentCount_ = 0;
        std::array<std::uint32_t, kMaximumParents> parentOffsets_{};
        std::array<std::uint64_t, kMaximumParents> parentHashes_{};
        // More parents than kept (only for absurd names): the rest are hashed when needed.
        std::size_t restFrom_ = std::string_view::npos;
    };

    // Opens and maps the file. Throws BlocklistFileError; on failure nothing stays open.
    // The open never follows a final symbolic link and never blocks (a FIFO is refused).
    static std::shared_ptr<const BlocklistTable> open(const std::filesystem::path& path);

    ~BlocklistTable();
    BlocklistTable(const BlocklistTable&) = delete;
    BlocklistTable& operator=(const BlocklistTable&) = delete;

    const BlocklistFileHeader& header() const { return header_; }
    std::int64_t count() const { return entryCount_; }
    bool matchSubdomains() const { return matchSubdomains_; }

    bool contains(std::uint64_t hash) const;
    // The hostname itself or its longest listed parent (never a single-label parent), as a
    // view into the argument; nothing when not listed. Byte-exact: callers normalise.
    std::optional<std::string_view> match(std::string_view hostname) const;
    // The same for a probe; the view points into the probe's hostname.
    std::optional<std::string_view> match(const Probe& probe) const;
    // Starts loading the places where the probe's hashes would be, so that looking in several
    // lists overlaps their memory waits.
    void prefetch(const Probe& probe) const;
    // The address text, or for "::ffff:" plus a dotted quad also the embedded IPv4 text.
    bool contains(std::string_view ip) const;
    // The decoded trailer; nothing when there is none or it does not decode.
    std::optional<BlocklistFileMetadata> metadata() const;

private:
    std::int64_t foretold(std::uint64_t hash) const;
    BlocklistTable(BlocklistFileHeader header, const unsigned char* mapping, std::size_t mappedSize);

    BlocklistFileHeader header_;
    const unsigned char* mapping_;
    std::size_t mappedSize_;
    const std::uint64_t* entries_;
    std::int64_t entryCount_;
    bool matchSubdomains_;
};

}  // namespace cg
