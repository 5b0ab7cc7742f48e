#pragma once
// User defaults: one JSON object per bundle identifier in
// ${XDG_CONFIG_HOME:-$HOME/.config}/<bundle id>/defaults.json, cached in memory, written
// atomically with mode 0600, and re-read when another process changed the file. A write the
// file does not take leaves memory holding what the file holds, and is logged.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace cg::platform {

class DefaultsStore {
public:
    // Replaces the file with the given text; tests put a failing one in (root writes anywhere).
    using Writer = std::function<std::error_code(const std::filesystem::path& file, std::string_view text)>;

    // A null writer writes the file atomically with mode 0600, making its folder (0700).
    explicit DefaultsStore(std::filesystem::path file, Writer writer = nullptr);

    // The store of the process's main bundle identifier. Tests may replace it.
    static std::shared_ptr<DefaultsStore> standard();
    static void setStandard(std::shared_ptr<DefaultsStore> store);
    static std::filesystem::path defaultPathFor(const std::string& bundleIdentifier);

    // Counts changes this process made to any store (and replacements of the standard one), so
    // readers that keep a value for a while know when to read it again.
    static std::uint64_t changeGeneration();

    std::optional<nlohmann::json> value(const std::string& key);
    // Returns false when the file could not be written: memory then keeps the value the file
    // holds, the failure is logged, and `error` says why.
    bool set(const std::string& key, nlohmann::json value, std::error_code* error = nullptr);
    bool remove(const std::string& key, std::error_code* error = nullptr);
    nlohmann::json snapshot();
    const std::filesystem::path& path() const { return file_; }

private:
    void refreshLocked();
    std::error_code persistLocked();
    bool storeLocked(const std::string& key, std::optional<nlohmann::json> value, std::error_code* error);

    std::filesystem::path file_;
    Writer writer_;
    std::mutex mutex_;
    nlohmann::json cache_ = nlohmann::json::object();
    bool loaded_ = false;
    struct timespec mtime_ {};
    off_t size_ = -1;
};

}  // namespace cg::platform
