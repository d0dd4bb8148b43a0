/*
 * Decodes standard Base64 through a 256-entry table built at compile time. The table maps each
 * alphabet character to its 6-bit value, '=' to padding, and every other byte to unknown.
 * decodeBase64 packs four sextets into 24 bits and emits three bytes per full group, then finishes
 * a last group closed by padding; malformed input gives nullopt.
 */
#include "Platform/Foundation/Base64.hpp"

#include <array>
#include <cstdint>

namespace sonoscribe {

namespace {

constexpr std::int8_t padding = -2;
constexpr std::int8_t unknown = -1;

constexpr std::array<std::int8_t, 256> makeTable() {
    std::array<std::int8_t, 256> table{};
    table.fill(unknown);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    table['='] = padding;
    return table;
}

constexpr std::array<std::int8_t, 256> decodingTable = makeTable();

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text, bool ignoreUnknownCharacters) {
    std::string bytes;
    // Three bytes per four characters, plus room for a final partial group.
    bytes.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t group = 0;
    int filled = 0;    // sextets in the current group
    int padded = 0;    // "=" seen; only "=" may follow
    for (const char character : text) {
        const std::int8_t code = decodingTable[static_cast<unsigned char>(character)];
        if (code == unknown) {
            if (ignoreUnknownCharacters) continue;
            return std::nullopt;
        }
        if (code == padding) {
            // Padding completes a group of two or three sextets.
            if (filled + padded < 2) return std::nullopt;
            ++padded;
            if (filled + padded > 4) return std::nullopt;
            continue;
        }
        if (padded > 0) return std::nullopt;
        group = (group << 6) | static_cast<std::uint32_t>(code);
        if (++filled == 4) {
            bytes.push_back(static_cast<char>(group >> 16));
            bytes.push_back(static_cast<char>(group >> 8));
            bytes.push_back(static_cast<char>(group));
            group = 0;
            filled = 0;
        }
    }
    if (padded == 0) {
        // Unpadded text must end on a group boundary: "QUJD" decodes to three bytes, while "QQ"
        // without padding gives nullopt.
        return filled == 0 ? std::optional(std::move(bytes)) : std::nullopt;
    }
    if (filled + padded != 4) return std::nullopt;
    // Two sextets hold 12 bits, and dropping the low 4 leaves one byte; three hold 18, and
    // dropping 2 leaves two bytes. For "QQ==", the group is 16 << 6 | 16 = 1040, and 1040 >> 4 =
    // 65.
    if (filled == 2) {
        bytes.push_back(static_cast<char>(group >> 4));
    } else {
        bytes.push_back(static_cast<char>(group >> 10));
        bytes.push_back(static_cast<char>(group >> 2));
    }
    return bytes;
}

}  // namespace sonoscribe
