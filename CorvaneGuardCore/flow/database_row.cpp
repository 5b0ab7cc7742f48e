/*
 * Keeps a row's columns as name and value pairs and finds them by linear search on the exact,
 * case-sensitive name. The typed reads go through operator[], so a missing column and a stored
 * NULL look the same to them. They set the mistyped flag but never clear it, so one flag can cover
 * a whole run of reads.
 */
#include "flow/database_row.h"

#include <cmath>

namespace cg {

void DatabaseRow::set(std::string name, DatabaseValue value) {
    for (auto& column : columns_) {
        if (column.first == name) {
            column.second = std::move(value);
            return;
        }
    }
    columns_.emplace_back(std::move(name), std::move(value));
}

const DatabaseValue& DatabaseRow::operator[](std::string_view name) const {
    // Static, so the reference handed out for a missing column outlives the call.
    static const DatabaseValue null;
    for (const auto& column : columns_) {
        if (column.first == name) return column.second;
    }
    return null;
}

std::optional<std::int64_t> DatabaseRow::integer(std::string_view name, bool* mistyped) const {
    const DatabaseValue& value = (*this)[name];
    if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
    // The bounds keep the cast inside the 64-bit range: 3.0 reads as 3, while 2.5 and 1e19 fall
    // through and count as mistyped.
    if (const auto* d = std::get_if<double>(&value)) {
        // A real column value that is a whole number reads as that integer.
        if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9.2e18 && *d <= 9.2e18) {
            return static_cast<std::int64_t>(*d);
        }
    }
    if (!std::holds_alternative<std::monostate>(value) && mistyped) *mistyped = true;
    return std::nullopt;
}

std::optional<double> DatabaseRow::real(std::string_view name, bool* mistyped) const {
    const DatabaseValue& value = (*this)[name];
    if (const auto* d = std::get_if<double>(&value)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
    if (!std::holds_alternative<std::monostate>(value) && mistyped) *mistyped = true;
    return std::nullopt;
}

std::optional<std::string> DatabaseRow::text(std::string_view name, bool* mistyped) const {
    const DatabaseValue& value = (*this)[name];
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    if (!std::holds_alternative<std::monostate>(value) && mistyped) *mistyped = true;
    return std::nullopt;
}

}  // namespace cg
