#pragma once
// Tells an absent optional from a value, so setting wrappers can remove a key instead of
// storing nothing.

#include <optional>

namespace cg {

template <typename T>
struct OptionalProtocol {
    static constexpr bool isOptional = false;
    static bool isNil(const T&) { return false; }
};

template <typename U>
struct OptionalProtocol<std::optional<U>> {
    static constexpr bool isOptional = true;
    static bool isNil(const std::optional<U>& value) { return !value.has_value(); }
};

template <typename T>
bool isNil(const T& value) {
    return OptionalProtocol<T>::isNil(value);
}

}  // namespace cg
