#pragma once
// An optional value kept behind a pointer: one pointer wide, and nothing more while empty. For
// what is rarely set on records held by the hundred thousand (a rule's paths, app scope and
// quit time), where std::optional would carry the whole value's size on every record. Reads like
// std::optional and converts to and from it.

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace cg {

template <typename T>
class BoxedOptional {
    template <typename U>
    static constexpr bool isValueLike =
        !std::is_same_v<std::remove_cvref_t<U>, BoxedOptional> && !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
        !std::is_same_v<std::remove_cvref_t<U>, std::optional<T>> && std::is_constructible_v<T, U&&>;

public:
    using value_type = T;

    BoxedOptional() noexcept = default;
    BoxedOptional(std::nullopt_t) noexcept {}
    template <typename U = T>
        requires isValueLike<U>
    BoxedOptional(U&& value) : value_(std::make_unique<T>(std::forward<U>(value))) {}
    BoxedOptional(const std::optional<T>& other) : value_(other ? std::make_unique<T>(*other) : nullptr) {}
    BoxedOptional(std::optional<T>&& other) : value_(other ? std::make_unique<T>(std::move(*other)) : nullptr) {}
    BoxedOptional(const BoxedOptional& other) : value_(other ? std::make_unique<T>(*other) : nullptr) {}
    BoxedOptional(BoxedOptional&&) noexcept = default;

    BoxedOptional& operator=(const BoxedOptional& other) {
        if (this != &other) value_ = other ? std::make_unique<T>(*other) : nullptr;
        return *this;
    }
    BoxedOptional& operator=(BoxedOptional&&) noexcept = default;
    BoxedOptional& operator=(std::nullopt_t) noexcept {
        value_.reset();
        return *this;
    }
    template <typename U = T>
        requires isValueLike<U>
    BoxedOptional& operator=(U&& value) {
        if (value_) {
            *value_ = std::forward<U>(value);
        } else {
            value_ = std::make_unique<T>(std::forward<U>(value));
        }
        return *this;
    }
    BoxedOptional& operator=(const std::optional<T>& other) { return *this = BoxedOptional(other); }
    BoxedOptional& operator=(std::optional<T>&& other) { return *this = BoxedOptional(std::move(other)); }

    operator std::optional<T>() const& { return value_ ? std::optional<T>(*value_) : std::nullopt; }
    operator std::optional<T>() && { return value_ ? std::optional<T>(std::move(*value_)) : std::nullopt; }

    bool has_value() const noexcept { return value_ != nullptr; }
    explicit operator bool() const noexcept { return value_ != nullptr; }
    const T& operator*() const { return *value_; }
    T& operator*() { return *value_; }
    const T* operator->() const { return value_.get(); }
    T* operator->() { return value_.get(); }
    const T& value() const {
        if (!value_) throw std::bad_optional_access();
        return *value_;
    }
    T& value() {
        if (!value_) throw std::bad_optional_access();
        return *value_;
    }
    template <typename U>
    T value_or(U&& fallback) const {
        return value_ ? *value_ : static_cast<T>(std::forward<U>(fallback));
    }
    void reset() noexcept { value_.reset(); }
    template <typename... Args>
    T& emplace(Args&&... args) {
        value_ = std::make_unique<T>(std::forward<Args>(args)...);
        return *value_;
    }

    friend bool operator==(const BoxedOptional& a, const BoxedOptional& b) {
        return a && b ? *a == *b : a.has_value() == b.has_value();
    }
    friend bool operator==(const BoxedOptional& a, std::nullopt_t) noexcept { return !a; }
    friend bool operator==(const BoxedOptional& a, const std::optional<T>& b) {
        return a && b ? *a == *b : a.has_value() == b.has_value();
    }
    template <typename U>
        requires isValueLike<const U&>
    friend bool operator==(const BoxedOptional& a, const U& b) {
        return a && *a == b;
    }

private:
    std::unique_ptr<T> value_;
};

}  // namespace cg
