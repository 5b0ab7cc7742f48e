/*
 * Builds the bytes of a compiled list in memory: an encoded header, the hashes as 8-byte words,
 * then an optional trailer. Entry strings are hashed first and handed to the builder that takes
 * raw hashes.
 */
#pragma once
// Hand-built compiled files, independent of the compiler, for table and service tests.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "blocklist/blocklist_file.h"

namespace cg::testing {

// A list file holding exactly these hashes, sorted.
inline std::string compiledFileOfHashes(std::vector<std::uint64_t> hashes, bool matchSubdomains, const std::string& trailer = "") {
    std::sort(hashes.begin(), hashes.end());
    // Sorting comes first because unique drops only neighbouring repeats, and both precede the
    // header, which is given the final count: {5, 3, 5} is written as 3, 5 with a count of 2.
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    BlocklistFileHeader::Flags flags{matchSubdomains ? BlocklistFileHeader::Flags::matchSubdomains : 0u};
    BlocklistFileHeader header(flags, 20261130, 1795996800, hashes.size(), static_cast<std::uint32_t>(trailer.size()));
    std::string bytes = header.encoded();
    for (auto h : hashes) {
        char word[8];
        std::memcpy(word, &h, 8);
        bytes.append(word, 8);
    }
    return bytes + trailer;
}

inline std::string compiledFile(const std::vector<std::string>& entries, bool matchSubdomains, const std::string& trailer = "") {
    std::vector<std::uint64_t> hashes;
    for (const auto& e : entries) hashes.push_back(BlocklistHash::hash(e));
    return compiledFileOfHashes(std::move(hashes), matchSubdomains, trailer);
}

}  // namespace cg::testing
