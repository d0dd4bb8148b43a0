#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sonoscribe {

// Reads NumPy ".npy" files (format versions 1 to 3) of little-endian float16, float32 or int32 elements in C
// order, as float32 values with the array's shape. Stateless.
//
// Every format fault throws MagpieError::invalidNpyFile with the caller's label and a fixed message (see the
// .cpp); a file that cannot be read throws the platform's error. No partial result is ever returned.
struct NpyReader {
    enum class DType { float16, float32, int32 };

    struct Array {
        std::vector<std::int64_t> shape;  // outermost first
        DType dtype = DType::float32;
        std::vector<float> data;  // every element in file order

        std::size_t count() const noexcept { return data.size(); }
        // Throws MagpieError::invalidNpyFile(label, "expected shape [..], got [..]") unless the shapes are equal.
        void assertShape(const std::vector<std::int64_t>& expected, const std::string& label) const;
    };

    static std::size_t bytesPerElement(DType dtype) noexcept { return dtype == DType::float16 ? 2 : 4; }

    // The whole file, parsed with its file name as the label.
    static Array read(const std::filesystem::path& file);
    static Array parse(std::string_view data, const std::string& sourceLabel);
};

}  // namespace sonoscribe
