/*
 * Keeps preferences as one JSON object in memory that mirrors a file on disk. Reads and writes
 * first call refreshLocked, which loads the file again when its size or modification time moved. A
 * write then passes through storeLocked and persistLocked to writer_, and is undone in memory when
 * the writer fails. Methods ending in Locked expect the caller to hold mutex_; a separate mutex
 * guards the process-wide standard store.
 */
#include "platform/defaults.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/bundles.h"
#include "platform/files.h"
#include "platform/log.h"

namespace cg::platform {

namespace fs = std::filesystem;

namespace {
constexpr std::uint64_t kMaxDefaultsBytes = 16 * 1024 * 1024;

std::atomic<std::uint64_t> gChangeGeneration{0};
std::mutex gStandardMutex;
std::shared_ptr<DefaultsStore> gStandard;
std::string gStandardFor;
bool gExplicit = false;

// The home the account database records for this process's user; nothing when it has none.
std::optional<fs::path> accountHome() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    passwd entry{};
    passwd* result = nullptr;
    // ERANGE means the strings did not fit: the buffer doubles, say from 4096 to 8192, until it
    // reaches 1 MiB. pw_dir points into this buffer, so it is copied into a path before returning.
    while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (!result || !result->pw_dir || result->pw_dir[0] != '/') return std::nullopt;
    return fs::path(result->pw_dir);
}

std::error_code writePrivately(const fs::path& file, std::string_view text) {
    if (auto error = ensureDirectory(file.parent_path(), 0700)) return error;
    return writeFileAtomically(file, text, 0600);
}
}  // namespace

DefaultsStore::DefaultsStore(fs::path file, Writer writer)
    : file_(std::move(file)), writer_(writer ? std::move(writer) : Writer(writePrivately)) {}

fs::path DefaultsStore::defaultPathFor(const std::string& bundleIdentifier) {
    fs::path base;
    // Relative values of XDG_CONFIG_HOME and HOME are passed over, so the path does not depend on
    // the working directory. HOME=/home/u gives /home/u/.config, then the identifier and
    // defaults.json.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
        base = fs::path(home) / ".config";
    } else if (auto recorded = accountHome()) {
        // Never a shared folder such as /tmp, where another user could lay the file first.
        base = *recorded / ".config";
    } else {
        base = "/.config";
    }
    std::string id = bundleIdentifier.empty() ? "com.corvane.CorvaneGuard.unknown" : bundleIdentifier;
    return base / id / "defaults.json";
}

std::shared_ptr<DefaultsStore> DefaultsStore::standard() {
    std::lock_guard lock(gStandardMutex);
    auto id = mainBundleIdentifier();
    if (gExplicit && gStandard) return gStandard;
    if (!gStandard || gStandardFor != id) {
        gStandard = std::make_shared<DefaultsStore>(defaultPathFor(id));
        gStandardFor = id;
    }
    return gStandard;
}

std::uint64_t DefaultsStore::changeGeneration() { return gChangeGeneration.load(std::memory_order_relaxed); }

void DefaultsStore::setStandard(std::shared_ptr<DefaultsStore> store) {
    std::lock_guard lock(gStandardMutex);
    ++gChangeGeneration;
    // A store set by hand stays until replaced, whatever the bundle identifier.
    gExplicit = store != nullptr;
    gStandard = std::move(store);
    gStandardFor.clear();
}

void DefaultsStore::refreshLocked() {
    struct stat st {};
    if (::stat(file_.c_str(), &st) != 0) {
        // With no file, the first call starts from an empty object. A file that vanishes later
        // leaves the cache as it was.
        if (!loaded_) {
            cache_ = nlohmann::json::object();
            loaded_ = true;
        }
        return;
    }
    if (loaded_ && st.st_mtim.tv_sec == mtime_.tv_sec && st.st_mtim.tv_nsec == mtime_.tv_nsec && st.st_size == size_) {
        return;
    }
    auto read = readRegularFile(file_, kMaxDefaultsBytes);
    if (read.bytes) {
        // Bad text gives a discarded value instead of an exception; that is not an object, so the
        // cache keeps what it had.
        auto parsed = nlohmann::json::parse(*read.bytes, nullptr, false);
        if (parsed.is_object()) cache_ = std::move(parsed);
    }
    // These come from the stat made before the read: a change landing in between differs from them
    // at the next call and is read then.
    mtime_ = st.st_mtim;
    size_ = st.st_size;
    loaded_ = true;
}

std::error_code DefaultsStore::persistLocked() {
    // Counted before the write, and even when it fails. A reader that sees the new number and
    // calls value() waits on mutex_ until the write is settled.
    ++gChangeGeneration;
    // With the default handler, dump throws on invalid UTF-8; replace writes U+FFFD for the bad
    // bytes.
    auto text = cache_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    if (auto error = writer_(file_, text)) return error;
    struct stat st {};
    // Remembering the stamp of our own write spares the next refresh from reading it back.
    if (::stat(file_.c_str(), &st) == 0) {
        mtime_ = st.st_mtim;
        size_ = st.st_size;
    }
    return {};
}

bool DefaultsStore::storeLocked(const std::string& key, std::optional<nlohmann::json> value, std::error_code* error) {
    // The whole object is written out, so keys another process saved meanwhile must be loaded
    // first or they would be lost.
    refreshLocked();
    std::optional<nlohmann::json> previous;
    if (auto it = cache_.find(key); it != cache_.end()) previous = *it;
    if (!value && !previous) return true;
    if (value) {
        cache_[key] = std::move(*value);
    } else {
        cache_.erase(key);
    }
    const auto failure = persistLocked();
    if (error) *error = failure;
    if (!failure) return true;
    // Memory goes on holding what the file holds, which a restart would read.
    if (previous) {
        cache_[key] = std::move(*previous);
    } else {
        cache_.erase(key);
    }
    logWrite(mainBundleIdentifier(), "defaults", LogLevel::Error,
             "The preference " + key + " could not be saved in " + file_.string() + ": " + failure.message());
    return false;
}

std::optional<nlohmann::json> DefaultsStore::value(const std::string& key) {
    std::lock_guard lock(mutex_);
    refreshLocked();
    auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    return *it;
}

bool DefaultsStore::set(const std::string& key, nlohmann::json value, std::error_code* error) {
    std::lock_guard lock(mutex_);
    return storeLocked(key, std::move(value), error);
}

bool DefaultsStore::remove(const std::string& key, std::error_code* error) {
    std::lock_guard lock(mutex_);
    return storeLocked(key, std::nullopt, error);
}

nlohmann::json DefaultsStore::snapshot() {
    std::lock_guard lock(mutex_);
    refreshLocked();
    return cache_;
}

}  // namespace cg::platform
