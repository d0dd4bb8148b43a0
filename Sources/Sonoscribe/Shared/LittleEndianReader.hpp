#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace sonoscribe {

// Reads little-endian fields from the front of a byte buffer. Reads do not check bounds: the caller checks
// remaining() first, so a short buffer is reported by the format's own error.
class LittleEndianReader {
public:
    explicit LittleEndianReader(std::string_view bytes) : bytes_(bytes) {}

    bool atEnd() const noexcept { return offset_ >= bytes_.size(); }
    std::size_t remaining() const noexcept { return bytes_.size() - offset_; }
    std::size_t offset() const noexcept { return offset_; }

    std::uint8_t u8() noexcept { return static_cast<std::uint8_t>(bytes_[offset_++]); }
    std::uint16_t u16() noexcept {
        const std::uint16_t low = u8();
        return static_cast<std::uint16_t>(low | u8() << 8);
    }
    std::uint32_t u32() noexcept {
        const std::uint32_t low = u16();
        return low | static_cast<std::uint32_t>(u16()) << 16;
    }
    std::uint64_t u64() noexcept {
        const std::uint64_t low = u32();
        return low | static_cast<std::uint64_t>(u32()) << 32;
    }
    float f32() noexcept { return std::bit_cast<float>(u32()); }
    // `count` float32 values in one copy where the platform is little-endian too.
    std::vector<float> f32s(std::size_t count) {
        std::vector<float> values(count);
        if constexpr (std::endian::native == std::endian::little) {
            if (count != 0) std::memcpy(values.data(), bytes(count * sizeof(float)).data(), count * sizeof(float));
        } else {
            for (float& value : values) value = f32();
        }
        return values;
    }
    std::string_view bytes(std::size_t count) noexcept {
        const std::string_view piece = bytes_.substr(offset_, count);
        offset_ += count;
        return piece;
    }

private:
    std::string_view bytes_;
    std::size_t offset_ = 0;
};

}  // namespace sonoscribe
