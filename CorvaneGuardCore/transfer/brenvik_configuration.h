#pragma once
// The configuration document: a user's whole setup (Block List with its switch, Allow List,
// remembered approval decisions, app and filtering settings) as one JSON object, its coder and
// the checks a document must pass before anything is imported from it.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "approval/interactive_connection_alerts.h"
#include "flow/configuration_import_plan.h"
#include "flow/rules.h"

namespace cg {

// What went wrong with a document or an export request. Carries no text of its own: the app
// shows the fixed alert texts below.
class ConfigurationTransferError : public std::exception {
public:
    enum class Kind { unsupportedVersion, noDataSelected, invalidFile };

    static ConfigurationTransferError unsupportedVersion(std::int64_t version) { return {Kind::unsupportedVersion, version}; }
    static ConfigurationTransferError noDataSelected() { return {Kind::noDataSelected, 0}; }
    static ConfigurationTransferError invalidFile() { return {Kind::invalidFile, 0}; }

    Kind kind() const { return kind_; }
    // The version read, for unsupportedVersion; 0 otherwise.
    std::int64_t version() const { return version_; }
    const char* what() const noexcept override;

    // The alert the app shows: "Invalid Configuration File" for every document error, the export
    // alert for an empty selection.
    std::string_view alertTitle() const;
    std::string_view alertMessage() const;

    bool operator==(const ConfigurationTransferError& other) const { return kind_ == other.kind_ && version_ == other.version_; }

private:
    ConfigurationTransferError(Kind kind, std::int64_t version) : kind_(kind), version_(version) {}
    Kind kind_;
    std::int64_t version_;
};

struct BrenvikConfiguration {
    static constexpr std::string_view formatIdentifier = "com.corvane.brenvik.configuration";
    static constexpr std::int64_t currentVersion = 1;

    std::string format{formatIdentifier};
    std::int64_t version = currentVersion;
    std::chrono::sys_seconds exportedAt{};
    // An absent section says nothing about that part of the setup; an empty one is a statement.
    std::optional<BlockListConfiguration> blockList;
    std::optional<std::vector<AllowRule>> allowList;
    std::optional<std::vector<InteractiveConnectionDecision>> requiredPermissionList;
    std::optional<AppSettingsConfiguration> appSettings;

    bool operator==(const BrenvikConfiguration&) const = default;
};

// The document's text: indented, keys sorted, slashes as they are, exportedAt in UTC.
std::string encodeConfiguration(const BrenvikConfiguration& configuration);
nlohmann::json configurationToJSON(const BrenvikConfiguration& configuration);

// Reads the members with their exact types and names; unknown keys are ignored, a null section
// is an absent one. Throws ConfigurationTransferError::invalidFile for anything that does not
// decode. Does not check the format, the version or the validity rules.
BrenvikConfiguration decodeConfigurationDocument(std::string_view bytes);

// Format, version, then the validity rules, in that order; throws the first failure.
void validateConfiguration(const BrenvikConfiguration& configuration);

nlohmann::json appSettingsToJSON(const AppSettingsConfiguration& settings);
// All thirteen keys with their types and values; nothing otherwise.
std::optional<AppSettingsConfiguration> appSettingsFromJSON(const nlohmann::json& json);

// Internet date-time in UTC, whole seconds: "2026-03-01T09:30:00Z".
std::string iso8601String(std::chrono::sys_seconds time);
// The same form with "Z" or a numeric offset ("+02:00"); no fractional seconds, no missing zone.
std::optional<std::chrono::sys_seconds> parseISO8601(std::string_view text);

}  // namespace cg
