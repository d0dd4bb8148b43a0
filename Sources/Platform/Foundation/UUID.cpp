/*
 * Converts between the 16 stored bytes and libuuid's uuid_t by copying, and leaves generation,
 * parsing and formatting to libuuid. A UUID is hashed by hashing its bytes as a string view.
 */
#include "Platform/Foundation/UUID.hpp"

#include <uuid/uuid.h>

#include <cstring>

namespace sonoscribe {

UUID UUID::random() {
    uuid_t value;
    uuid_generate_random(value);
    Bytes bytes;
    std::memcpy(bytes.data(), value, bytes.size());
    return UUID(bytes);
}

std::optional<UUID> UUID::parse(std::string_view text) {
    // uuid_parse reads a NUL-terminated string of exactly 36 characters.
    if (text.size() != 36) return std::nullopt;
    char terminated[37];
    // The copy plus the terminator fills all 37 bytes, and uuid_parse checks the 8-4-4-4-12 layout
    // and the digits.
    std::memcpy(terminated, text.data(), 36);
    terminated[36] = '\0';
    uuid_t value;
    if (uuid_parse(terminated, value) != 0) return std::nullopt;
    Bytes bytes;
    std::memcpy(bytes.data(), value, bytes.size());
    return UUID(bytes);
}

std::string UUID::uuidString() const {
    uuid_t value;
    std::memcpy(value, bytes_.data(), bytes_.size());
    // uuid_unparse_upper writes 36 characters and a NUL, so the buffer has 37 bytes and the string
    // takes only the first 36.
    char text[37];
    uuid_unparse_upper(value, text);
    return std::string(text, 36);
}

}  // namespace sonoscribe

std::size_t std::hash<sonoscribe::UUID>::operator()(const sonoscribe::UUID& uuid) const noexcept {
    const auto& bytes = uuid.bytes();
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
