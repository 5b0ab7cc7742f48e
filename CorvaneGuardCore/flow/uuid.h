#pragma once
// A 128-bit identifier of records and in-memory objects, written in the standard 36-character
// form with upper-case hexadecimal digits.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cg {

class UUID {
public:
    // The all-zero identifier.
    UUID() = default;
    explicit UUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // A new random (version 4) identifier.
    static UUID random();
    // Reads the 36-character form in either letter case; nothing for any other text.
    static std::optional<UUID> fromString(std::string_view text);

    std::string uuidString() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    bool operator==(const UUID&) const = default;
    auto operator<=>(const UUID&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace cg

template <>
struct std::hash<cg::UUID> {
    std::size_t operator()(const cg::UUID& id) const noexcept;
};
