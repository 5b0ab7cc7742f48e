#pragma once
// Binding helpers shared by the service's statements.

#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "flow/database_row.h"

namespace cg::sql {

inline void bindOptional(SQLite::Statement& statement, const char* name, const std::optional<std::string>& value) {
    if (value) {
        statement.bind(name, *value);
    } else {
        statement.bind(name);
    }
}

// A list of ids bound as one parameter: "x IN (SELECT value FROM json_each(?))". Keeps every
// statement at one parameter however long the list is.
inline std::string jsonArray(const std::vector<std::int64_t>& ids) { return nlohmann::json(ids).dump(); }
inline std::string jsonArray(const std::vector<std::string>& texts) {
    return nlohmann::json(texts).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "[1, 2, 3]"
inline std::string listDescription(const std::vector<std::int64_t>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(ids[i]);
    }
    return out + "]";
}

// The current row, by column name, for the record decoders. Filling the same row object again
// reuses its storage.
void fillRow(SQLite::Statement& statement, DatabaseRow& row);
inline DatabaseRow rowOf(SQLite::Statement& statement) {
    DatabaseRow row;
    fillRow(statement, row);
    return row;
}

}  // namespace cg::sql
