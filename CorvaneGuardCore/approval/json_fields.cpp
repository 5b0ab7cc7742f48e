/*
 * Each reader has three outcomes: true with a value, true with the output reset, or false for a
 * wrong type, in which case the output keeps its earlier content. Callers therefore check the
 * result first and the presence of the value second.
 */
#include "approval/json_fields.h"

namespace cg::approval_json {

using nlohmann::json;

bool readString(const json& object, const char* key, std::optional<std::string>& out) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        out.reset();
        return true;
    }
    if (!found->is_string()) return false;
    out = found->get<std::string>();
    return true;
}

bool readInteger(const json& object, const char* key, std::optional<std::int64_t>& out) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        out.reset();
        return true;
    }
    // A number written with a fraction, such as 1.0, is a float to the library and is refused.
    if (!found->is_number_integer()) return false;
    // Larger unsigned values would turn negative in the conversion: 9223372036854775808 is
    // refused, 9223372036854775807 is kept.
    if (found->is_number_unsigned() && found->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = found->get<std::int64_t>();
    return true;
}

bool readNumber(const json& object, const char* key, std::optional<double>& out) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        out.reset();
        return true;
    }
    // Integers are accepted too and converted to double.
    if (!found->is_number()) return false;
    out = found->get<double>();
    return true;
}

}  // namespace cg::approval_json
