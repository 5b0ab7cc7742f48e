#pragma once
// User defaults: one JSON object per bundle identifier in
// ${XDG_CONFIG_HOME:-$HOME/.config}/<bundle id>/defaults.json, cached in memory, written
// atomically with mode 0600, and re-read when another process changed the file.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace cg::platform {

class DefaultsStore {
public:
    explicit DefaultsStore(std::filesystem::path file);

    // The store of the process's main bundle identifier. Tests may replace it.
    static std::shared_ptr<DefaultsStore> standard();
    static void setStandard(std::shared_ptr<DefaultsStore> store);
    static std::filesystem::path defaultPathFor(const std::string& bundleIdentifier);

    // Counts changes this process made to any store (and replacements of the standard one), so
    // readers that keep a value for a while know when to read it again.
    static std::uint64_t changeGeneration();

    std::optional<nlohmann::json> value(const std::string& key);
    // Returns false when the file could not be written; memory then keeps the new value.
    bool set(const std::string& key, nlohmann::json value);
    bool remove(const std::string& key);
    nlohmann::json snapshot();
    const std::filesystem::path& path() const { return file_; }

private:
    void refreshLocked();
    bool persistLocked();

    std::filesystem::path file_;
    std::mutex mutex_;
    nlohmann::json cache_ = nlohmann::json::object();
    bool loaded_ = false;
    struct timespec mtime_ {};
    off_t size_ = -1;
};

}  // namespace cg::platform
