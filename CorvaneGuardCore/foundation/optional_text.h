#pragma once
// An optional text kept as one pointer to a block holding its length and then its bytes: eight
// bytes on a record where std::optional<std::string> takes forty. For the rule domains that
// subscribed lists bring by the hundred thousand. Reads like an optional string whose value is a
// std::string_view. The block never moves while the value is kept, also when the OptionalText
// itself is moved, so lookups may refer to it by its address (block()).

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace cg {

class OptionalText {
    template <typename T>
    static constexpr bool isTextLike =
        !std::is_same_v<std::remove_cvref_t<T>, OptionalText> && std::is_convertible_v<const T&, std::string_view>;

public:
    OptionalText() noexcept = default;
    OptionalText(std::nullopt_t) noexcept {}
    template <typename T>
        requires isTextLike<T>
    OptionalText(const T& text) : block_(allocate(std::string_view(text))) {}
    OptionalText(const std::optional<std::string>& text) : block_(text ? allocate(*text) : nullptr) {}
    OptionalText(const OptionalText& other) : block_(other ? allocate(*other) : nullptr) {}
    OptionalText(OptionalText&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
    ~OptionalText() { release(block_); }

    OptionalText& operator=(const OptionalText& other) {
        if (this != &other) replace(other ? allocate(*other) : nullptr);
        return *this;
    }
    OptionalText& operator=(OptionalText&& other) noexcept {
        if (this != &other) {
            replace(other.block_);
            other.block_ = nullptr;
        }
        return *this;
    }
    OptionalText& operator=(std::nullopt_t) noexcept {
        replace(nullptr);
        return *this;
    }
    template <typename T>
        requires isTextLike<T>
    OptionalText& operator=(const T& text) {
        replace(allocate(std::string_view(text)));
        return *this;
    }
    OptionalText& operator=(const std::optional<std::string>& text) {
        replace(text ? allocate(*text) : nullptr);
        return *this;
    }

    bool has_value() const noexcept { return block_ != nullptr; }
    explicit operator bool() const noexcept { return block_ != nullptr; }
    // The text; the OptionalText must hold one.
    std::string_view operator*() const noexcept { return view(block_); }
    // rule.domain->size() and the like read the text.
    struct Arrow {
        std::string_view text;
        const std::string_view* operator->() const noexcept { return &text; }
    };
    Arrow operator->() const noexcept { return {view(block_)}; }
    std::string_view value() const {
        if (!block_) throw std::bad_optional_access();
        return view(block_);
    }
    std::string value_or(std::string_view fallback) const { return std::string(block_ ? view(block_) : fallback); }
    void reset() noexcept { replace(nullptr); }

    operator std::optional<std::string>() const {
        return block_ ? std::optional<std::string>(std::in_place, view(block_)) : std::nullopt;
    }

    // The block's address, or nullptr: stays the text's while this value is kept unchanged.
    const char* block() const noexcept { return block_; }
    // The text of a block that block() gave.
    static std::string_view view(const char* block) noexcept;

    friend bool operator==(const OptionalText& a, const OptionalText& b) noexcept {
        return a && b ? *a == *b : a.has_value() == b.has_value();
    }
    friend bool operator==(const OptionalText& a, std::nullopt_t) noexcept { return !a; }
    friend bool operator==(const OptionalText& a, const std::optional<std::string>& b) noexcept {
        return a && b ? *a == std::string_view(*b) : a.has_value() == b.has_value();
    }
    template <typename T>
        requires isTextLike<T>
    friend bool operator==(const OptionalText& a, const T& b) noexcept {
        return a && *a == std::string_view(b);
    }

private:
    // One length byte, or kLongLength and four bytes of length for a text of kLongLength bytes or
    // more; then the text, unterminated.
    static constexpr unsigned char kLongLength = 0xFF;

    static char* allocate(std::string_view text);
    static void release(char* block) noexcept;
    void replace(char* block) noexcept {
        release(block_);
        block_ = block;
    }

    char* block_ = nullptr;
};

}  // namespace cg
