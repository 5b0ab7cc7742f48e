#pragma once
// Strict member readers for the approval records: a missing or null member reads as absent, a
// member of the wrong type fails the whole record.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace cg::approval_json {

bool readString(const nlohmann::json& object, const char* key, std::optional<std::string>& out);
bool readInteger(const nlohmann::json& object, const char* key, std::optional<std::int64_t>& out);
bool readNumber(const nlohmann::json& object, const char* key, std::optional<double>& out);

}  // namespace cg::approval_json
