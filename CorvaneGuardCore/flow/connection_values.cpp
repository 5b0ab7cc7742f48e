/*
 * Maps connection handling modes to their stored texts and back; the JSON hooks go through the
 * same two functions, so both directions share one spelling.
 */
#include "flow/connection_values.h"

#include <string>

namespace cg {

std::string_view rawValue(ConnectionHandlingMode mode) {
    switch (mode) {
        case ConnectionHandlingMode::allowAll: return "allowAll";
        case ConnectionHandlingMode::blockAll: return "blockAll";
        case ConnectionHandlingMode::askUnknown: return "askUnknown";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "allowAll";
}

// Matching is exact, so "BlockAll" gives nothing.
std::optional<ConnectionHandlingMode> connectionHandlingModeFromRawValue(std::string_view text) {
    for (const auto mode : allConnectionHandlingModes) {
        if (rawValue(mode) == text) return mode;
    }
    return std::nullopt;
}

bool supportsConnectionExceptions(ConnectionHandlingMode mode) { return mode != ConnectionHandlingMode::allowAll; }

void to_json(nlohmann::json& json, ConnectionHandlingMode mode) { json = std::string(rawValue(mode)); }

// Throws on a non-string or unknown text, leaving mode unchanged.
void from_json(const nlohmann::json& json, ConnectionHandlingMode& mode) {
    const auto parsed = connectionHandlingModeFromRawValue(json.get_ref<const std::string&>());
    if (!parsed) throw nlohmann::json::other_error::create(501, "unknown connection handling mode", &json);
    mode = *parsed;
}

}  // namespace cg
