#pragma once
// JSON text walked byte by byte, without parsing it, for the few readers that must see the text
// itself (where an element starts and ends, a comma a lenient reader drops), never to read
// values: strings are taken whole, escaped quotes included.

#include <cstddef>
#include <string_view>

namespace cg {

enum class JSONTextByte { outsideStrings, stringOpens, stringCloses };

// Calls visit(index, byte, kind) for every byte outside strings and for the quotes that open
// and close each string; the bytes between those quotes are skipped.
template <typename Visit>
void forEachJSONTextByte(std::string_view text, Visit&& visit) {
    bool inString = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!inString) {
            inString = c == '"';
            visit(i, c, inString ? JSONTextByte::stringOpens : JSONTextByte::outsideStrings);
        } else if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '"') {
            inString = false;
            visit(i, c, JSONTextByte::stringCloses);
        }
    }
}

}  // namespace cg
