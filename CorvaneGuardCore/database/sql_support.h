#pragma once
// Binding helpers shared by the service's statements.

#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "flow/database_row.h"
#include "hostname/detail/text.h"
#include "platform/procfs.h"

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

// Rows by id under the parameter ":ids": one id as "id = :ids", more through a JSON list, so
// the common single row needs no list built and read back. Bind with bindIDs.
inline const char* idsMatch(std::size_t count) { return count == 1 ? "id = :ids" : "id IN (SELECT value FROM json_each(:ids))"; }
inline void bindIDs(SQLite::Statement& statement, const std::vector<std::int64_t>& ids) {
    if (ids.size() == 1) {
        statement.bind(":ids", ids.front());
    } else {
        statement.bind(":ids", jsonArray(ids));
    }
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

// A text read from the file, cut as the system cuts names and paths: whoever can write the
// file must not make every read of a process row as large as a name they stored.
inline std::string_view boundedText(std::string_view text) {
    return hostname_detail::utf8Prefix(text, platform::ProcFs::kMaxPathBytes);
}
inline std::string boundedText(const SQLite::Column& column) {
    const auto* bytes = static_cast<const char*>(column.getBlob());
    return std::string(boundedText(std::string_view(bytes ? bytes : "", static_cast<std::size_t>(column.getBytes()))));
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
