#pragma once
// A newest-first list that keeps at most `capacity` elements.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace cg {

template <typename T>
struct BoundedRecentBuffer {
    std::size_t capacity = 0;
    std::vector<T> elements;  // newest first

    // Takes out the first element the caller treats as the same entry, so it can be merged.
    template <typename Same>
    std::optional<T> take(Same&& isSame) {
        auto it = std::find_if(elements.begin(), elements.end(), std::forward<Same>(isSame));
        if (it == elements.end()) return std::nullopt;
        T found = std::move(*it);
        elements.erase(it);
        return found;
    }

    // Puts the element first and drops the oldest ones beyond capacity.
    void pushFront(T element) {
        elements.insert(elements.begin(), std::move(element));
        if (elements.size() > capacity) elements.resize(capacity);
    }

    // Replaces an element that is the same entry (merge(old, element) may fold it in first),
    // then puts the element first.
    template <typename Same, typename Merge>
    void insert(T element, Same&& isSame, Merge&& merge) {
        if (auto old = take(std::forward<Same>(isSame))) std::forward<Merge>(merge)(*old, element);
        pushFront(std::move(element));
    }

    template <typename Same>
    void insert(T element, Same&& isSame) {
        insert(std::move(element), std::forward<Same>(isSame), [](const T&, T&) {});
    }
};

}  // namespace cg
