#include "blocklist/blocklist_table.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <string>

#include "blocklist/descriptor.h"

namespace cg {

static_assert(std::endian::native == std::endian::little, "the table is searched in place as little-endian words");

using blocklist_io::Descriptor;
using blocklist_io::preadFully;

namespace {

constexpr std::string_view kMappedPrefix = "::ffff:";

}  // namespace

std::shared_ptr<const BlocklistTable> BlocklistTable::open(const std::filesystem::path& path) {
    // Non-blocking so a FIFO planted under a list's name cannot stall the caller; the file
    // type check below then refuses it.
    int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (raw < 0) throw BlocklistFileError::cannotOpen(errno);
    Descriptor fd(raw);

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw BlocklistFileError::notARegularFile();

    std::string head(BlocklistFileHeader::byteCount, '\0');
    if (preadFully(fd.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) {
        throw BlocklistFileError::truncated();
    }
    BlocklistFileHeader header = BlocklistFileHeader::parse(head);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    header.validate(size);

    void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (mapping == MAP_FAILED) throw BlocklistFileError::cannotMap(errno);
    return std::shared_ptr<const BlocklistTable>(
        new BlocklistTable(header, static_cast<const unsigned char*>(mapping), static_cast<std::size_t>(size)));
}

BlocklistTable::BlocklistTable(BlocklistFileHeader header, const unsigned char* mapping, std::size_t mappedSize)
    : header_(header),
      mapping_(mapping),
      mappedSize_(mappedSize),
      entries_(reinterpret_cast<const std::uint64_t*>(mapping + header.tableOffset)),
      entryCount_(static_cast<std::int64_t>(header.entryCount)),
      matchSubdomains_(header.flags.contains(BlocklistFileHeader::Flags::matchSubdomains)) {}

BlocklistTable::~BlocklistTable() { ::munmap(const_cast<unsigned char*>(mapping_), mappedSize_); }

bool BlocklistTable::contains(std::uint64_t hash) const {
    if (entryCount_ <= 0) return false;
    std::int64_t lo = 0, hi = entryCount_;
    while (lo < hi) {
        std::int64_t mid = (lo + hi) >> 1;
        if (entries_[mid] < hash) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo < entryCount_ && entries_[lo] == hash;
}

std::optional<std::string_view> BlocklistTable::match(std::string_view hostname) const {
    if (hostname.empty()) return std::nullopt;
    if (contains(BlocklistHash::hash(hostname))) return hostname;
    if (!matchSubdomains_) return std::nullopt;
    // Parents from the longest to the shortest; a candidate without a dot (a top-level
    // domain) ends the walk.
    const std::size_t lastDot = hostname.rfind('.');
    std::size_t dot = hostname.find('.');
    while (dot != std::string_view::npos) {
        if (dot + 1 >= hostname.size() || lastDot <= dot) return std::nullopt;
        std::string_view candidate = hostname.substr(dot + 1);
        if (contains(BlocklistHash::hash(candidate))) return candidate;
        dot = hostname.find('.', dot + 1);
    }
    return std::nullopt;
}

bool BlocklistTable::contains(std::string_view ip) const {
    if (contains(BlocklistHash::hash(ip))) return true;
    if (ip.starts_with(kMappedPrefix) && ip.find('.') != std::string_view::npos) {
        return contains(BlocklistHash::hash(ip.substr(kMappedPrefix.size())));
    }
    return false;
}

std::optional<BlocklistFileMetadata> BlocklistTable::metadata() const {
    if (header_.metadataLength == 0) return std::nullopt;
    std::string_view trailer(reinterpret_cast<const char*>(mapping_ + header_.metadataOffset), header_.metadataLength);
    return BlocklistFileMetadata::decode(trailer);
}

}  // namespace cg
