#pragma once
// One row of a database read, by column name, in the value types SQLite stores. The record
// decoders read rows in this form, so they stay independent of the database layer above them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace cg {

// NULL, INTEGER, REAL, TEXT or BLOB.
using DatabaseValue = std::variant<std::monostate, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

class DatabaseRow {
public:
    DatabaseRow() = default;
    DatabaseRow(std::initializer_list<std::pair<std::string, DatabaseValue>> columns) : columns_(columns) {}

    void set(std::string name, DatabaseValue value);
    // The column's value; a missing column reads as NULL.
    const DatabaseValue& operator[](std::string_view name) const;

    // Typed reads. Each gives nothing for NULL or a missing column, and sets *mistyped when the
    // column holds a value that cannot be read as the type.
    std::optional<std::int64_t> integer(std::string_view name, bool* mistyped) const;
    std::optional<double> real(std::string_view name, bool* mistyped) const;
    std::optional<std::string> text(std::string_view name, bool* mistyped) const;

private:
    std::vector<std::pair<std::string, DatabaseValue>> columns_;
};

}  // namespace cg
