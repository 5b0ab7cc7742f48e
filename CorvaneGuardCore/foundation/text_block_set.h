#pragma once
// A set of texts held elsewhere as OptionalText blocks, kept as one flat table of their
// addresses: a blocklist's hundred thousand domains cost a pointer or two each, not a node.

#include <cstddef>
#include <string_view>
#include <vector>

#include "foundation/optional_text.h"

namespace cg {

class TextBlockSet {
public:
    // Room for count texts without growing.
    void reserve(std::size_t count);
    // Adds the text of a block that outlives the set; false when an equal text is in it already.
    bool insert(const char* block);
    bool contains(std::string_view text) const;
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    static std::size_t hash(std::string_view text) noexcept;
    void rehash(std::size_t cells);

    // Open addressing, linear probing, at most half full; empty slots are null.
    std::vector<const char*> cells_;
    std::size_t size_ = 0;
};

}  // namespace cg
