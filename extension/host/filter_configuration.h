#pragma once
// The filter host's enabled switch as the app reads and writes it through the FilterManager
// object, kept in a 0600 file of the shared folder so it survives restarts, with a copy of the
// last good one beside it: a damaged file must never turn filtering off by itself.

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

    explicit FilterConfigurationStore(std::filesystem::path file)
        : file_(std::move(file)), lastGood_(file_.string() + ".last-good") {}

    struct Loaded {
        FilterConfiguration configuration;
        // Set when the file was unreadable: what was used instead, for the log and the status.
        std::optional<std::string> problem;
    };
    // The stored configuration; the default (disabled) one when there is none. An unreadable file
    // gives the last good configuration, or, with none, one with filtering on.
    Loaded loadReportingProblems() const;
    FilterConfiguration load() const { return loadReportingProblems().configuration; }
    // Replaces the file and its last good copy atomically with mode 0600. False when the file
    // cannot be written.
    bool save(const FilterConfiguration& configuration) const;
    const std::filesystem::path& file() const { return file_; }
    const std::filesystem::path& lastGoodFile() const { return lastGood_; }

    static constexpr const char* kUsingLastGood =
        "The filter configuration could not be read; the last good configuration is in use.";
    static constexpr const char* kFilteringOnWithoutConfiguration =
        "The filter configuration could not be read and there is no earlier one; filtering is on until it is saved again.";

private:
    std::optional<FilterConfiguration> read(const std::filesystem::path& path, bool& missing) const;

    std::filesystem::path file_;
    std::filesystem::path lastGood_;
};

}  // namespace brenvik::extension
