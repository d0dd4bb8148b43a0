#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sonoscribe {

// A 128-bit universally unique identifier, a plain value.
class UUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // A new random (version 4) identifier.
    static UUID random();
    // Reads the canonical 8-4-4-4-12 hexadecimal text, either case; none for any other text.
    static std::optional<UUID> parse(std::string_view text);

    explicit UUID(const Bytes& bytes) noexcept : bytes_(bytes) {}

    const Bytes& bytes() const noexcept { return bytes_; }
    // The canonical text: 36 characters, upper-case hexadecimal digits in groups of 8-4-4-4-12.
    std::string uuidString() const;

    friend bool operator==(const UUID&, const UUID&) = default;
    friend auto operator<=>(const UUID&, const UUID&) = default;

private:
    Bytes bytes_;
};

}  // namespace sonoscribe

template <>
struct std::hash<sonoscribe::UUID> {
    std::size_t operator()(const sonoscribe::UUID& uuid) const noexcept;
};
