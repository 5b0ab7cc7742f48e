#pragma once
// One opened compiled blocklist: validated, mapped read-only, searched in place. Immutable
// after opening, so lookups run on any number of threads without locks.
//
// The hashes are spread evenly over 64 bits. A small directory made at opening (one 4-byte start
// per ~32 entries, under 2% of the table) gives the bucket of a hash's top bits; the rest of the
// hash foretells its place in the bucket, so a lookup reads the directory (small enough to stay
// cached) and one or two cache lines of the table. The hashes of a name and its parents are
// taken once per lookup and serve every list (BlocklistTable::Probe).

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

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

    // An address text with its hash, and for "::ffff:" plus a dotted quad also the embedded
    // IPv4 text's, computed once for every list.
    class AddressProbe {
    public:
        explicit AddressProbe(std::string_view ip);

    private:
        friend class BlocklistTable;
        std::uint64_t whole_ = 0;
        std::optional<std::uint64_t> embedded_;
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
    bool contains(std::string_view ip) const { return contains(AddressProbe(ip)); }
    bool contains(const AddressProbe& probe) const;
    void prefetch(const AddressProbe& probe) const;
    // The decoded trailer; nothing when there is none or it does not decode.
    std::optional<BlocklistFileMetadata> metadata() const;
    // Memory held beside the mapped file (the directory).
    std::size_t directoryBytes() const { return directory_.size() * sizeof(std::uint32_t); }

private:
    std::int64_t foretold(std::uint64_t hash) const;
    bool bisect(std::uint64_t hash, std::int64_t lo, std::int64_t hi) const;
    void buildDirectory();
    BlocklistTable(BlocklistFileHeader header, const unsigned char* mapping, std::size_t mappedSize);

    BlocklistFileHeader header_;
    const unsigned char* mapping_;
    std::size_t mappedSize_;
    const std::uint64_t* entries_;
    std::int64_t entryCount_;
    bool matchSubdomains_;
    // directory_[k]: the first entry whose top directoryBits_ bits are k or more; 2^bits + 1
    // starts, or none for a small table.
    std::vector<std::uint32_t> directory_;
    unsigned directoryBits_ = 0;
};

}  // namespace cg
