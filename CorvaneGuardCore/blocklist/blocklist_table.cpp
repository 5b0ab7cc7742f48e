#include "blocklist/blocklist_table.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
      matchSubdomains_(header.flags.contains(BlocklistFileHeader::Flags::matchSubdomains)) {
    buildDirectory();
    // The pass above brought every page of the table in; a lookup needs one or two of them, so
    // they leave the process again (still cached by the kernel, so they come back cheaply).
    ::madvise(const_cast<unsigned char*>(mapping_), mappedSize_, MADV_DONTNEED);
}

void BlocklistTable::buildDirectory() {
    const std::int64_t n = entryCount_;
    constexpr std::int64_t kPerBucket = 32;
    if (n < 2 * kPerBucket || n > std::int64_t{UINT32_MAX}) return;
    unsigned bits = 1;
    while (bits < 30 && (std::int64_t{1} << bits) * kPerBucket < n) ++bits;
    directoryBits_ = bits;
    const std::size_t buckets = std::size_t{1} << bits;
    directory_.resize(buckets + 1);
    // One pass in order; the starts never decrease and stay within the table whatever it holds.
    std::size_t next = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::size_t bucket = static_cast<std::size_t>(entries_[i] >> (64 - bits));
        while (next <= bucket) directory_[next++] = static_cast<std::uint32_t>(i);
    }
    while (next <= buckets) directory_[next++] = static_cast<std::uint32_t>(n);
}

bool BlocklistTable::bisect(std::uint64_t hash, std::int64_t lo, std::int64_t hi) const {
    const std::uint64_t* entries = entries_;
    const std::int64_t end = hi;
    while (lo < hi) {
        const std::int64_t mid = lo + ((hi - lo) >> 1);
        if (entries[mid] < hash) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo < end && entries[lo] == hash;
}

BlocklistTable::~BlocklistTable() { ::munmap(const_cast<unsigned char*>(mapping_), mappedSize_); }

bool BlocklistTable::contains(std::uint64_t hash) const {
    const std::int64_t n = entryCount_;
    if (n <= 0) return false;
    const std::uint64_t* entries = entries_;
    if (!directory_.empty()) {
        const std::size_t bucket = static_cast<std::size_t>(hash >> (64 - directoryBits_));
        std::int64_t lo = directory_[bucket], hi = directory_[bucket + 1];
        if (lo >= hi) return false;
        // The bits below the bucket's foretell the place within it; a short walk from there
        // settles it, and a bucket far from even (not one this system writes) is bisected.
        const std::uint64_t rest = hash << directoryBits_;
        std::int64_t at = lo + static_cast<std::int64_t>((static_cast<unsigned __int128>(rest) * static_cast<std::uint64_t>(hi - lo)) >> 64);
        constexpr int kWalk = 8;
        if (entries[at] < hash) {
            for (int step = 0; step < kWalk; ++step) {
                if (++at == hi) return false;
                if (entries[at] >= hash) return entries[at] == hash;
            }
            return bisect(hash, at + 1, hi);
        }
        for (int step = 0; step < kWalk; ++step) {
            if (entries[at] <= hash) return entries[at] == hash;
            if (at-- == lo) return false;
        }
        return bisect(hash, lo, at + 1);
    }
    // Entries before lo are smaller than the hash; those from hi on are larger (or hi == n).
    std::int64_t lo = 0, hi = n;
    std::int64_t at = foretold(hash);
    // Each probe moves by the gap between the value found and the one looked for, at the table's
    // density; a few such steps land within a cache line. A table whose hashes are not spread
    // evenly still ends in the bisection below.
    constexpr int kSteps = 4;
    for (int step = 0; step < kSteps && hi - lo > 8; ++step) {
        at = std::clamp(at, lo, hi - 1);
        const std::uint64_t value = entries[at];
        if (value == hash) return true;
        const auto gap = [n](std::uint64_t d) {
            return static_cast<std::int64_t>((static_cast<unsigned __int128>(d) * static_cast<std::uint64_t>(n)) >> 64);
        };
        if (value < hash) {
            lo = at + 1;
            at = lo + gap(hash - value);
        } else {
            hi = at;
            at = hi - 1 - gap(value - hash);
        }
    }
    return bisect(hash, lo, hi);
}

BlocklistTable::Probe::Probe(std::string_view hostname) : hostname_(hostname) {
    if (hostname.empty()) return;
    whole_ = BlocklistHash::hash(hostname);
    // Parents from the longest to the shortest; a candidate without a dot (a top-level domain)
    // ends the walk.
    const std::size_t lastDot = hostname.rfind('.');
    for (std::size_t dot = hostname.find('.'); dot != std::string_view::npos; dot = hostname.find('.', dot + 1)) {
        if (dot + 1 >= hostname.size() || lastDot <= dot) break;
        if (parentCount_ == kMaximumParents) {
            restFrom_ = dot;
            break;
        }
        parentOffsets_[parentCount_] = static_cast<std::uint32_t>(dot + 1);
        parentHashes_[parentCount_] = BlocklistHash::hash(hostname.substr(dot + 1));
        ++parentCount_;
    }
}

std::int64_t BlocklistTable::foretold(std::uint64_t hash) const {
    if (directory_.empty()) {
        return static_cast<std::int64_t>((static_cast<unsigned __int128>(hash) * static_cast<std::uint64_t>(entryCount_)) >> 64);
    }
    const std::size_t bucket = static_cast<std::size_t>(hash >> (64 - directoryBits_));
    const std::int64_t lo = directory_[bucket], hi = directory_[bucket + 1];
    if (lo >= hi) return std::min(lo, entryCount_ - 1);
    return lo + static_cast<std::int64_t>((static_cast<unsigned __int128>(hash << directoryBits_) * static_cast<std::uint64_t>(hi - lo)) >> 64);
}

void BlocklistTable::prefetch(const Probe& probe) const {
    if (entryCount_ <= 0 || probe.hostname_.empty()) return;
    __builtin_prefetch(entries_ + foretold(probe.whole_));
    if (!matchSubdomains_) return;
    for (std::size_t i = 0; i < probe.parentCount_; ++i) __builtin_prefetch(entries_ + foretold(probe.parentHashes_[i]));
}

std::optional<std::string_view> BlocklistTable::match(const Probe& probe) const {
    const std::string_view hostname = probe.hostname_;
    if (hostname.empty()) return std::nullopt;
    if (contains(probe.whole_)) return hostname;
    if (!matchSubdomains_) return std::nullopt;
    for (std::size_t i = 0; i < probe.parentCount_; ++i) {
        if (contains(probe.parentHashes_[i])) return hostname.substr(probe.parentOffsets_[i]);
    }
    if (probe.restFrom_ == std::string_view::npos) return std::nullopt;
    const std::size_t lastDot = hostname.rfind('.');
    for (std::size_t dot = probe.restFrom_; dot != std::string_view::npos; dot = hostname.find('.', dot + 1)) {
        if (dot + 1 >= hostname.size() || lastDot <= dot) return std::nullopt;
        std::string_view candidate = hostname.substr(dot + 1);
        if (contains(BlocklistHash::hash(candidate))) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string_view> BlocklistTable::match(std::string_view hostname) const {
    if (hostname.empty()) return std::nullopt;
    // The whole name first, without hashing parents a hit on it would not need.
    if (contains(BlocklistHash::hash(hostname))) return hostname;
    if (!matchSubdomains_) return std::nullopt;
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

BlocklistTable::AddressProbe::AddressProbe(std::string_view ip) : whole_(BlocklistHash::hash(ip)) {
    if (ip.starts_with(kMappedPrefix) && ip.find('.') != std::string_view::npos) {
        embedded_ = BlocklistHash::hash(ip.substr(kMappedPrefix.size()));
    }
}

bool BlocklistTable::contains(const AddressProbe& probe) const {
    return contains(probe.whole_) || (probe.embedded_ && contains(*probe.embedded_));
}

void BlocklistTable::prefetch(const AddressProbe& probe) const {
    if (entryCount_ > 0) __builtin_prefetch(entries_ + foretold(probe.whole_));
}

std::optional<BlocklistFileMetadata> BlocklistTable::metadata() const {
    if (header_.metadataLength == 0) return std::nullopt;
    std::string_view trailer(reinterpret_cast<const char*>(mapping_ + header_.metadataOffset), header_.metadataLength);
    return BlocklistFileMetadata::decode(trailer);
}

}  // namespace cg
