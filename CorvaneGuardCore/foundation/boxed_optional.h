#pragma once
// An optional value kept behind a pointer: one pointer wide, and nothing more while empty. For
// what is rarely set on records held by the hundred thousand (a rule's paths, app scope and
// quit time), where std::optional would carry the whole value's size on every record. Copies
// and compares by value, as std::optional does.

#include <memory>
#include <utility>

namespace cg {

template <typename T>
class BoxedOptional {
public:
    BoxedOptional() noexcept = default;
    BoxedOptional(const BoxedOptional& other) : value_(other ? std::make_unique<T>(*other) : nullptr) {}
    BoxedOptional(BoxedOptional&&) noexcept = default;
    BoxedOptional& operator=(const BoxedOptional& other) {
        if (this != &other) value_ = other ? std::make_unique<T>(*other) : nullptr;
        return *this;
    }
    BoxedOptional& operator=(BoxedOptional&&) noexcept = default;

    explicit operator bool() const noexcept { return value_ != nullptr; }
    const T& operator*() const { return *value_; }
    T& operator*() { return *value_; }
    const T* operator->() const { return value_.get(); }
    T* operator->() { return value_.get(); }
    void reset() noexcept { value_.reset(); }
    template <typename... Args>
    T& emplace(Args&&... args) {
        value_ = std::make_unique<T>(std::forward<Args>(args)...);
        return *value_;
    }

    friend bool operator==(const BoxedOptional& a, const BoxedOptional& b) { return a && b ? *a == *b : !a == !b; }

private:
    std::unique_ptr<T> value_;
};

}  // namespace cg
