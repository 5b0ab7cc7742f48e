/*
 * Keeps block addresses in a table whose size is a power of two, so masking a hash gives a slot.
 * insert probes from there to the first null slot, and contains follows the same path. Those
 * probes rely on a null slot to stop, which growing before the table passes half full ensures.
 */
#include "foundation/text_block_set.h"

#include <algorithm>
#include <bit>
#include <functional>

namespace cg {

std::size_t TextBlockSet::hash(std::string_view text) noexcept {
    // Spread, since the slot is taken from the low bits.
    return std::hash<std::string_view>{}(text) * 0x9E3779B97F4A7C15ULL;
}

void TextBlockSet::reserve(std::size_t count) {
    const std::size_t wanted = std::bit_ceil(std::max<std::size_t>(8, 2 * count));
    if (wanted > cells_.size()) rehash(wanted);
}

void TextBlockSet::rehash(std::size_t cells) {
    std::vector<const char*> old = std::move(cells_);
    cells_.assign(cells, nullptr);
    const std::size_t mask = cells - 1;
    for (const char* block : old) {
        if (!block) continue;
        std::size_t at = hash(OptionalText::view(block)) & mask;
        while (cells_[at]) at = (at + 1) & mask;
        cells_[at] = block;
    }
}

bool TextBlockSet::insert(const char* block) {
    // With 8 cells the fifth insert sees 10 > 8 and moves to 16.
    if (2 * (size_ + 1) > cells_.size()) rehash(std::max<std::size_t>(8, 2 * cells_.size()));
    const std::string_view text = OptionalText::view(block);
    const std::size_t mask = cells_.size() - 1;
    std::size_t at = hash(text) & mask;
    for (; cells_[at]; at = (at + 1) & mask) {
        if (OptionalText::view(cells_[at]) == text) return false;
    }
    cells_[at] = block;
    ++size_;
    return true;
}

bool TextBlockSet::contains(std::string_view text) const {
    // Without cells the mask would wrap to the largest value and the probe would read outside the
    // table.
    if (size_ == 0) return false;
    const std::size_t mask = cells_.size() - 1;
    for (std::size_t at = hash(text) & mask; cells_[at]; at = (at + 1) & mask) {
        if (OptionalText::view(cells_[at]) == text) return true;
    }
    return false;
}

}  // namespace cg
