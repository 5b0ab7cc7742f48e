/*
 * Turns the filter's settings into JSON and back and keeps them in a main file with a last good
 * copy beside it. Saving writes the main file first and then the copy. Loading tries the main
 * file, falls back to the copy when the main file exists but can't be used, and ends with
 * filtering switched on when neither helps. A main file that doesn't exist is the ordinary first
 * start and gives the defaults with no problem reported.
 */
#include "filter_configuration.h"

#include "foundation/logger.h"
#include "platform/files.h"

namespace brenvik::extension {

namespace {
constexpr const char* kEnabled = "Enabled";
constexpr const char* kDescription = "LocalizedDescription";
constexpr const char* kDisableEncryptedDNS = "DisableEncryptedDNSSettings";
constexpr const char* kFilterSockets = "FilterSockets";
constexpr const char* kFilterPackets = "FilterPackets";
constexpr std::uint64_t kMaxFileBytes = 64 * 1024;

// Absent keys keep the default; a present key of another type fails.
bool readBool(const nlohmann::json& object, const char* key, bool& out, bool* present = nullptr) {
    auto it = object.find(key);
    if (present) *present = it != object.end();
    if (it == object.end()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}
}  // namespace

nlohmann::json FilterConfiguration::toJSON() const {
    nlohmann::json object = {
        {kEnabled, enabled},
        {kDescription, localizedDescription},
        {kDisableEncryptedDNS, disableEncryptedDNSSettings},
    };
    if (provider) {
        object[kFilterSockets] = provider->filterSockets;
        object[kFilterPackets] = provider->filterPackets;
    }
    return object;
}

std::optional<FilterConfiguration> FilterConfiguration::fromJSON(const nlohmann::json& object) {
    // Text that failed to parse arrives as a discarded value, which is no object, so it is refused
    // here too.
    if (!object.is_object()) return std::nullopt;
    FilterConfiguration c;
    if (!readBool(object, kEnabled, c.enabled)) return std::nullopt;
    if (!readBool(object, kDisableEncryptedDNS, c.disableEncryptedDNSSettings)) return std::nullopt;
    if (auto it = object.find(kDescription); it != object.end()) {
        if (!it->is_string()) return std::nullopt;
        c.localizedDescription = it->get<std::string>();
        // Counts bytes, not characters: 512 two-byte letters just fit, one more fails the whole
        // configuration.
        if (c.localizedDescription.size() > kMaxDescriptionBytes) return std::nullopt;
    }
    Provider provider;
    bool hasSockets = false;
    bool hasPackets = false;
    if (!readBool(object, kFilterSockets, provider.filterSockets, &hasSockets)) return std::nullopt;
    if (!readBool(object, kFilterPackets, provider.filterPackets, &hasPackets)) return std::nullopt;
    // One key is enough to make a provider, and the other flag stays false: FilterSockets true
    // alone gives {true, false}. With neither key the provider stays empty.
    if (hasSockets || hasPackets) c.provider = provider;
    return c;
}

std::optional<FilterConfiguration> FilterConfigurationStore::read(const std::filesystem::path& path, bool& missing) const {
    auto bytes = cg::platform::readRegularFile(path, kMaxFileBytes);
    // True just for a file that isn't there. Other read errors and refused content leave it false,
    // which is how the caller tells a first start from damage.
    missing = bytes.error == cg::platform::ReadError::notFound;
    if (!bytes) return std::nullopt;
    return FilterConfiguration::fromJSON(nlohmann::json::parse(*bytes.bytes, nullptr, false));
}

FilterConfigurationStore::Loaded FilterConfigurationStore::loadReportingProblems() const {
    bool missing = false;
    if (auto configuration = read(file_, missing)) {
        // Installations from before the copy existed get one now.
        bool copyMissing = false;
        // Writes the copy just when there is none; one that exists but can't be read stays until
        // the next save.
        if (!read(lastGood_, copyMissing) && copyMissing) {
            // The replace handler matters because dump throws on invalid UTF-8 by default.
            const auto bytes = configuration->toJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            cg::platform::writeFileAtomically(lastGood_, bytes, 0600);
        }
        return {*configuration, std::nullopt};
    }
    if (missing) return {};
    bool lastGoodMissing = false;
    if (auto lastGood = read(lastGood_, lastGoodMissing)) {
        cg::NELogger::error("Unreadable filter configuration at " + file_.string() + "; using the last good one from " +
                            lastGood_.string());
        return {*lastGood, std::string(kUsingLastGood)};
    }
    cg::NELogger::error("Unreadable filter configuration at " + file_.string() +
                        " and no last good one; filtering is on until the configuration is saved again");
    FilterConfiguration on;
    on.enabled = true;
    return {on, std::string(kFilteringOnWithoutConfiguration)};
}

bool FilterConfigurationStore::save(const FilterConfiguration& configuration) const {
    auto bytes = configuration.toJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // A failure here returns before the copy is touched, so the last good configuration stays
    // available.
    if (auto ec = cg::platform::writeFileAtomically(file_, bytes, 0600)) {
        cg::NELogger::error("Failed to save the filter configuration to " + file_.string() + ": " + ec.message());
        return false;
    }
    if (auto ec = cg::platform::writeFileAtomically(lastGood_, bytes, 0600)) {
        cg::NELogger::error("Failed to save the last good filter configuration to " + lastGood_.string() + ": " + ec.message());
    }
    return true;
}

}  // namespace brenvik::extension
