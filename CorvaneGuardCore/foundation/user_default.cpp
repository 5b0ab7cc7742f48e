/*
 * Turns bytes into a tagged base64 JSON object and back, which is how CodableUserDefault stores
 * its encoded values.
 */
#include "foundation/user_default.h"

#include "platform/base64.h"

namespace cg::defaults_data {

namespace {
constexpr const char* kDataKey = "$data";
}

nlohmann::json wrap(std::string_view bytes) { return nlohmann::json{{kDataKey, platform::base64Encode(bytes)}}; }

std::optional<std::string> unwrap(const nlohmann::json& value) {
    // The size check turns away an object that holds further keys beside the marker.
    if (!value.is_object() || value.size() != 1) return std::nullopt;
    auto it = value.find(kDataKey);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return platform::base64Decode(it->get_ref<const std::string&>());
}

}  // namespace cg::defaults_data
