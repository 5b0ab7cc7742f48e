/*
 * Keeps the set of open blocklists and answers whether a host name or address is in one of them.
 * Changes reach applyStep through the reload queue, either with subscriptions passed to apply or
 * with those load reads from the settings. applyStep builds a complete new vector, reusing
 * unchanged tables, and puts it into lists_ in one step, so a lookup works on one finished set
 * throughout. With private-copy storage, each changed source file is first copied into the
 * service's folder and opened from there.
 */
#include "blocklist/blocklist_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <system_error>

#include "blocklist/descriptor.h"
#include "foundation/logger.h"
#include "foundation/notification_names.h"
#include "platform/crypto.h"
#include "platform/files.h"

namespace cg {

namespace fs = std::filesystem;
using blocklist_io::Descriptor;
using blocklist_io::preadFully;

namespace {

constexpr const char* kReloadQueueLabel = "com.corvane.corvaneguardcore.blocklists";
constexpr std::size_t kCopyBufferSize = 1 << 20;

// lstat does not follow a final link, so a link yields no stamp, just like a missing file. The
// inode is part of the stamp because a file renamed into place can have the same size and time as
// the one it replaces.
std::optional<BlocklistService::FileStamp> stampOf(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return BlocklistService::FileStamp{static_cast<std::int64_t>(st.st_size), st.st_mtim, static_cast<std::uint64_t>(st.st_ino)};
}

struct Probe {
    std::string header;
    std::int64_t size = 0;
    uid_t owner = 0;
};

// The header bytes, size and owner of a regular file, without following a final link and
// without blocking on anything that is not a regular file.
std::optional<Probe> probe(const fs::path& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    Probe p;
    p.header.resize(BlocklistFileHeader::byteCount);
    // A file shorter than one header gives no probe, so callers treat it like one that can't be
    // read.
    if (preadFully(fd.get(), p.header.data(), p.header.size(), 0) != static_cast<ssize_t>(p.header.size())) return std::nullopt;
    p.size = static_cast<std::int64_t>(st.st_size);
    p.owner = st.st_uid;
    return p;
}

// Copies exactly size bytes of source into a new file at target (created exclusively, 0644).
void copyFile(const fs::path& source, const fs::path& target, std::int64_t size) {
    Descriptor in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (in.get() < 0) throw BlocklistFileError::cannotOpen(errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw BlocklistFileError::notARegularFile();
    // O_EXCL makes an existing target an error instead of overwriting it. The umask can remove
    // bits from the mode given here, which is why fchmod sets it again.
    Descriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) throw BlocklistFileError::cannotOpen(errno);
    ::fchmod(out.get(), 0644);
    std::vector<char> buffer(kCopyBufferSize);
    std::int64_t left = size;
    // Both calls may move fewer bytes than asked, so progress is counted from their results. Bytes
    // added to the source beyond size are not copied; a source that ends early throws truncated.
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer.size())));
        ssize_t n = ::read(in.get(), buffer.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw BlocklistFileError::truncated();
        std::size_t written = 0;
        while (written < static_cast<std::size_t>(n)) {
            ssize_t w = ::write(out.get(), buffer.data() + written, static_cast<std::size_t>(n) - written);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) throw BlocklistFileError::cannotOpen(w == 0 ? EIO : errno);
            written += static_cast<std::size_t>(w);
        }
        left -= n;
    }
}

std::string upperCaseUUID() {
    std::array<std::uint8_t, 16> bytes{};
    if (!platform::crypto::randomBytes(bytes)) {
        std::random_device device;
        for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
    }
    // These two lines set the version 4 and variant bits of a random UUID and leave the other bits
    // random: 0xAB in byte 6 becomes 0x4B, 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[bytes[i] >> 4]);
        out.push_back(hex[bytes[i] & 15]);
    }
    return out;
}

// A process-wide queue for work that must not block a notification's poster. Never destroyed,
// so no service can end up joining the thread it runs on.
std::shared_ptr<platform::Queue> utilityQueue() {
    static auto* queue = new std::shared_ptr<platform::Queue>(
        std::make_shared<platform::ConcurrentQueue>("com.corvane.corvaneguardcore.utility", 2));
    return *queue;
}

std::string describe(const std::exception& error) { return error.what(); }

}  // namespace

// The first load runs before this returns, so the caller gets a service with its lists already in
// place. The object must be owned by a shared_ptr, because the notification handler relies on
// weak_from_this().
std::shared_ptr<BlocklistService> BlocklistService::create(Environment environment) {
    if (!environment.reloadQueue) environment.reloadQueue = std::make_shared<platform::SerialQueue>(kReloadQueueLabel);
    if (!environment.backgroundQueue) environment.backgroundQueue = utilityQueue();
    if (!environment.localCenter) environment.localCenter = NotificationCenter::defaultCenter();

    std::shared_ptr<BlocklistService> service(new BlocklistService(std::move(environment)));
    service->environment_.reloadQueue->sync([&] { service->load(); });

    // The handler holds a weak pointer, so a registered observer does not keep the service alive;
    // a notification arriving after its end does nothing.
    std::weak_ptr<BlocklistService> weak = service;
    auto handler = [weak](const Notification&) {
        if (auto s = weak.lock()) s->handleShouldReloadDataNotification();
    };
    service->localToken_ = service->environment_.localCenter->addObserver(notifications::ShouldReloadDataNotification, handler);
    if (service->environment_.observeDistributed) {
        service->distributedToken_ = service->environment_.observeDistributed(notifications::BlocklistDataIsUpdatedFromMainApp, handler);
    }
    return service;
}

// lists_ starts as an empty vector, not a null pointer, so it can be read before the first load
// and when that load fails.
BlocklistService::BlocklistService(Environment environment)
    : environment_(std::move(environment)), lists_(std::make_shared<const std::vector<ActiveList>>()) {}

BlocklistService::~BlocklistService() {
    localToken_.reset();
    distributedToken_.reset();  // ends the subscription
}

void BlocklistService::apply(const std::vector<BlocklistSubscription>& subscriptions) {
    environment_.reloadQueue->sync([&] { applyStep(subscriptions); });
}

void BlocklistService::reload() {
    environment_.reloadQueue->sync([this] { load(); });
}

void BlocklistService::handleShouldReloadDataNotification() {
    // The app's lists change only through apply().
    if (environment_.storage.kind != Storage::Kind::privateCopy) return;
    // The reload waits on the reload queue, so it is moved off the poster's thread. The job may
    // run after the service is gone, hence the weak pointer again.
    std::weak_ptr<BlocklistService> weak = weak_from_this();
    environment_.backgroundQueue->async([weak] {
        if (auto s = weak.lock()) s->reload();
    });
}

void BlocklistService::load() {
    auto subscriptions = environment_.settings ? environment_.settings->loadBlocklistSettings() : std::nullopt;
    // Unreadable settings differ from an empty list of subscriptions: the first keeps what is
    // loaded, the second goes on to applyStep and unloads everything.
    if (!subscriptions) {
        NELogger::error([&] {
            return "[Blocklists] The settings can't be read; keeping the " + std::to_string(activeListCount()) + " lists that are loaded";
        });
        return;
    }
    applyStep(*subscriptions);
}

// Builds the new set in subscription order, which is also the order in which match searches. Lists
// that are disabled, not installed or without a file name are left out; each of the others is
// reused, opened, or kept in its previous state after a failure.
void BlocklistService::applyStep(const std::vector<BlocklistSubscription>& subscriptions) {
    const Lists old = lists_.get();
    auto findOld = [&old](const std::string& id) -> const ActiveList* {
        for (const auto& list : *old) {
            if (list.id == id) return &list;
        }
        return nullptr;
    };

    auto fresh = std::make_shared<std::vector<ActiveList>>();
    for (const auto& subscription : subscriptions) {
        // Only a checked id ever names a file.
        const auto fileName = subscription.fileName();
        if (!subscription.isEnabled || !subscription.installed || !fileName) continue;
        const ActiveList* previous = findOld(subscription.id);
        try {
            const fs::path source = environment_.storage.source() / *fileName;
            // The stamp is taken before the file is opened. If the file is replaced in between,
            // the new table is stored with the older stamp, and the next load sees a difference
            // and opens it again. Taken afterwards, the stamp could hide such a change.
            auto stamp = stampOf(source);
            if (previous && previous->stamp && stamp && *previous->stamp == *stamp) {
                // The name comes from the subscription, so a renamed list shows its new name
                // without being reopened.
                fresh->push_back({subscription.id, subscription.name, previous->table, stamp});
                continue;
            }
            auto table = BlocklistTable::open(resolveFileToOpen(subscription.id, source));
            fresh->push_back({subscription.id, subscription.name, std::move(table), stamp});
        } catch (const std::exception& error) {
            NELogger::error([&] { return "[Blocklists] Could not load " + subscription.id + ": " + describe(error); });
            // One bad file does not affect the other lists. The previous entry keeps its old
            // stamp, so a later load tries the changed file again.
            if (previous) fresh->push_back(*previous);
        }
    }

    // The ids are collected before fresh is moved from. Order counts in the comparison, so
    // reordering the lists is logged, while new contents under the same ids are not.
    std::vector<std::string> oldIDs, newIDs;
    for (const auto& l : *old) oldIDs.push_back(l.id);
    for (const auto& l : *fresh) newIDs.push_back(l.id);

    lists_.set(std::move(fresh));

    if (environment_.storage.kind == Storage::Kind::privateCopy) removeStaleCopies(subscriptions);

    if (oldIDs != newIDs) {
        NELogger::info([&] {
            std::string text = "[Blocklists] active=[";
            for (std::size_t i = 0; i < newIDs.size(); ++i) {
                if (i) text += ", ";
                text += "\"" + newIDs[i] + "\"";
            }
            return text + "] entries=" + std::to_string(activeEntryCount());
        });
    }
}

// Returns the path to open. For a private copy, the existing copy is kept while its header and
// size equal the source's and the effective user owns it. The table bytes are not compared, so an
// updated list must differ in header or size to be copied.
fs::path BlocklistService::resolveFileToOpen(const std::string& id, const fs::path& source) {
    // id has passed isValidID (the caller took its file name).
    if (environment_.storage.kind == Storage::Kind::direct) return source;

    const fs::path folder = environment_.storage.folder();
    const fs::path dest = folder / (id + ".bkbl");
    const uid_t me = ::geteuid();
    const auto destProbe = probe(dest);
    const auto sourceProbe = probe(source);

    if (!sourceProbe) {
        if (destProbe && destProbe->owner == me) return dest;  // the last good copy
        throw BlocklistFileError::truncated();
    }
    if (destProbe && destProbe->header == sourceProbe->header && destProbe->size == sourceProbe->size && destProbe->owner == me) {
        return dest;
    }

    // Checked before anything is written, so a source with a broken header can't replace the last
    // good copy.
    BlocklistFileHeader::parse(sourceProbe->header).validate(static_cast<std::uint64_t>(sourceProbe->size));
    if (auto ec = platform::ensureDirectory(folder, 0755)) throw std::system_error(ec, folder.string());

    // The temporary file sits in the same folder because rename can only replace a file atomically
    // within one file system. The random part keeps the exclusive creation from meeting a leftover
    // of the same name.
    const fs::path temporary = folder / ("." + id + "-" + upperCaseUUID() + ".tmp");
    // Until the rename succeeds, dest is untouched. On failure the temporary file is removed and
    // the error goes on to applyStep, which keeps the previous list.
    try {
        copyFile(source, temporary, sourceProbe->size);
        if (::rename(temporary.c_str(), dest.c_str()) != 0) throw BlocklistFileError::cannotOpen(errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    return dest;
}

void BlocklistService::removeStaleCopies(const std::vector<BlocklistSubscription>& subscriptions) {
    std::set<std::string> wanted;
    // Disabled lists count as wanted too, so switching one off and on again needs no new copy.
    // Other files in the folder are unlinked, so nothing else should be stored there.
    for (const auto& s : subscriptions) {
        if (auto name = s.fileName()) wanted.insert(*name);
    }
    const fs::path folder = environment_.storage.folder();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (wanted.count(name)) continue;
        ::unlink(it->path().c_str());
    }
}

bool BlocklistService::isExempt(std::string_view hostname) const {
    for (const auto& domain : environment_.exemptDomains) {
        if (hostname == domain) return true;
        // The character before the suffix must be a dot. With "example.com" exempt,
        // "ads.example.com" has 15 - 11 - 1 = 3, the dot's index, and matches; "badexample.com"
        // does not. The comparison is case-sensitive.
        if (hostname.size() > domain.size() && hostname.ends_with(domain) && hostname[hostname.size() - domain.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

std::optional<BlocklistMatch> BlocklistService::match(std::optional<std::string_view> hostname, std::string_view ip) const {
    return pinned().match(hostname, ip);
}

std::optional<BlocklistMatch> BlocklistService::Pinned::match(std::optional<std::string_view> hostname, std::string_view ip) const {
    const auto& lists = lists_;
    if (lists->empty()) return std::nullopt;
    const auto& settings = service_->environment_.settings;
    if (!settings || !settings->isBlockListEnabled()) return std::nullopt;
    // An exempt name ends the whole lookup, so the address is not checked either.
    if (hostname && service_->isExempt(*hostname)) return std::nullopt;
    // The name, its parents and the address are hashed once for every list, and every list
    // starts loading where they would be before the first is searched.
    std::optional<BlocklistTable::Probe> probe;
    const BlocklistTable::AddressProbe address(ip);
    if (hostname) probe.emplace(*hostname);
    for (const auto& list : *lists) {
        if (probe) list.table->prefetch(*probe);
        list.table->prefetch(address);
    }
    // List order decides first, then name before address within a list: an address in the first
    // list wins over a name in the second. The result holds its own strings and so does not depend
    // on the tables or the caller's views.
    for (const auto& list : *lists) {
        if (probe) {
            if (auto found = list.table->match(*probe)) return BlocklistMatch{list.id, list.name, std::string(*found)};
        }
        if (list.table->contains(address)) return BlocklistMatch{list.id, list.name, std::string(ip)};
    }
    return std::nullopt;
}

std::optional<BlocklistMatch> BlocklistService::match(const Flow* flow) const {
    if (!flow) return std::nullopt;
    // A flow without a host name is still checked by its address.
    std::optional<std::string_view> hostname;
    if (flow->hostname()) hostname = *flow->hostname();
    return match(hostname, flow->ip());
}

std::size_t BlocklistService::activeListCount() const { return lists_.get()->size(); }

std::int64_t BlocklistService::activeEntryCount() const {
    std::int64_t total = 0;
    for (const auto& list : *lists_.get()) total += list.table->count();
    return total;
}

// The vector is copied, so a later reload does not change what the caller holds.
std::vector<BlocklistService::ActiveList> BlocklistService::activeLists() const { return *lists_.get(); }

}  // namespace cg
