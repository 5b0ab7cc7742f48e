#pragma once
// The filter host's enabled switch as the app reads and writes it through the FilterManager
// object, kept in a 0600 file of the shared folder so it survives restarts.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace brenvik::extension {

struct FilterConfiguration {
    struct Provider {
        bool filterSockets = false;
        bool filterPackets = false;
        bool operator==(const Provider&) const = default;
    };

    bool enabled = false;
    std::string localizedDescription;
    bool disableEncryptedDNSSettings = false;
    // Present once a provider configuration was saved.
    std::optional<Provider> provider;

    bool operator==(const FilterConfiguration&) const = default;

    // The file form; keys as on the bus ("Enabled", "LocalizedDescription", ...).
    nlohmann::json toJSON() const;
    // Nothing when a key has the wrong type or the text is too long; absent keys take defaults.
    static std::optional<FilterConfiguration> fromJSON(const nlohmann::json& object);

    static constexpr std::size_t kMaxDescriptionBytes = 1024;
};

class FilterConfigurationStore {
public:
    static constexpr const char* kFileName = "filter_configuration.json";

    explicit FilterConfigurationStore(std::filesystem::path file) : file_(std::move(file)) {}

    // The stored configuration; the default (disabled) one when there is none or it is unreadable.
    FilterConfiguration load() const;
    // Replaces the file atomically with mode 0600. False when it cannot be written.
    bool save(const FilterConfiguration& configuration) const;
    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
};

}  // namespace brenvik::extension
