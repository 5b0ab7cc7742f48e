#include "platform/defaults.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>

#include "platform/bundles.h"
#include "platform/files.h"

namespace cg::platform {

namespace fs = std::filesystem;

namespace {
constexpr std::uint64_t kMaxDefaultsBytes = 16 * 1024 * 1024;

std::atomic<std::uint64_t> gChangeGeneration{0};
std::mutex gStandardMutex;
std::shared_ptr<DefaultsStore> gStandard;
std::string gStandardFor;
bool gExplicit = false;
}  // namespace

DefaultsStore::DefaultsStore(fs::path file) : file_(std::move(file)) {}

fs::path DefaultsStore::defaultPathFor(const std::string& bundleIdentifier) {
    fs::path base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = fs::path(home) / ".config";
    } else {
        base = "/tmp";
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
        auto parsed = nlohmann::json::parse(*read.bytes, nullptr, false);
        if (parsed.is_object()) cache_ = std::move(parsed);
    }
    mtime_ = st.st_mtim;
    size_ = st.st_size;
    loaded_ = true;
}

bool DefaultsStore::persistLocked() {
    ++gChangeGeneration;
    if (ensureDirectory(file_.parent_path(), 0700)) return false;
    auto text = cache_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    if (writeFileAtomically(file_, text, 0600)) return false;
    struct stat st {};
    if (::stat(file_.c_str(), &st) == 0) {
        mtime_ = st.st_mtim;
        size_ = st.st_size;
    }
    return true;
}

std::optional<nlohmann::json> DefaultsStore::value(const std::string& key) {
    std::lock_guard lock(mutex_);
    refreshLocked();
    auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    return *it;
}

bool DefaultsStore::set(const std::string& key, nlohmann::json value) {
    std::lock_guard lock(mutex_);
    refreshLocked();
    cache_[key] = std::move(value);
    return persistLocked();
}

bool DefaultsStore::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    refreshLocked();
    if (cache_.erase(key) == 0) return true;
    return persistLocked();
}

nlohmann::json DefaultsStore::snapshot() {
    std::lock_guard lock(mutex_);
    refreshLocked();
    return cache_;
}

}  // namespace cg::platform
