#pragma once
// One opened compiled blocklist: validated, mapped read-only, searched in place. Immutable
// after opening, so lookups run on any number of threads without locks.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "blocklist/blocklist_file.h"

namespace cg {

class BlocklistTable {
public:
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
    // The address text, or for "::ffff:" plus a dotted quad also the embedded IPv4 text.
    bool contains(std::string_view ip) const;
    // The decoded trailer; nothing when there is none or it does not decode.
    std::optional<BlocklistFileMetadata> metadata() const;

private:
    BlocklistTable(BlocklistFileHeader header, const unsigned char* mapping, std::size_t mappedSize);

    BlocklistFileHeader header_;
    const unsigned char* mapping_;
    std::size_t mappedSize_;
    const std::uint64_t* entries_;
    std::int64_t entryCount_;
    bool matchSubdomains_;
};

}  // namespace cg
