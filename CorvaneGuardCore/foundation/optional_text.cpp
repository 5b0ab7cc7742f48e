/*
 * Builds, frees and reads the malloc block behind an optional text, whose header size depends on
 * the text's length.
 */
#include "foundation/optional_text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace cg {

char* OptionalText::allocate(std::string_view text) {
    const bool isLong = text.size() >= kLongLength;
    // A text of 254 bytes gets a 1-byte header, one of 255 bytes a 5-byte header: marker, then
    // length.
    const std::size_t header = isLong ? 1 + sizeof(std::uint32_t) : 1;
    if (text.size() > UINT32_MAX) throw std::length_error("text too long");
    auto* block = static_cast<char*>(std::malloc(header + text.size()));
    if (!block) throw std::bad_alloc();
    if (isLong) {
        block[0] = static_cast<char>(kLongLength);
        const auto length = static_cast<std::uint32_t>(text.size());
        // The address block + 1 is not aligned for a 32-bit integer, hence memcpy.
        std::memcpy(block + 1, &length, sizeof length);
    } else {
        block[0] = static_cast<char>(text.size());
    }
    if (!text.empty()) std::memcpy(block + header, text.data(), text.size());
    return block;
}

void OptionalText::release(char* block) noexcept { std::free(block); }

std::string_view OptionalText::view(const char* block) noexcept {
    // Plain char may be signed: 0xFF would then read as -1 and miss the marker.
    const auto first = static_cast<unsigned char>(block[0]);
    if (first != kLongLength) return {block + 1, first};
    std::uint32_t length = 0;
    std::memcpy(&length, block + 1, sizeof length);
    return {block + 1 + sizeof length, length};
}

}  // namespace cg
