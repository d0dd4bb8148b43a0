#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace sonoscribe {

// Element types of a multi-array; the raw values are Core ML's numeric codes (they appear in messages).
enum class MLMultiArrayDataType : std::int32_t {
    float16 = 0x10010,
    float32 = 0x10020,
    float64 = 0x10040,
    int32 = 0x20020,
};

// Bytes per element: 2, 4, 8 and 4.
std::size_t elementSize(MLMultiArrayDataType dataType) noexcept;

// An n-dimensional array of numbers over one block of memory, the currency of every model input and output.
//
// Shape and strides are in elements; element (i0, ..., in-1) lives at data + sum(ik * stride(k)). The memory is
// either owned (64-byte aligned, freed with the last reference) or the caller's (wrapped without copying, with an
// optional deallocator that runs when the array goes away). Arrays are shared through std::shared_ptr; their
// layout never changes after construction, their contents are not guarded: one user writes at a time.
//
// A shape of rank 0 holds no elements (count() is 0).
class MLMultiArray {
public:
    using Deallocator = std::function<void(void* bytes)>;

    // Owning, zero-filled, C-order strides. Throws MLModelError for an invalid shape, std::bad_alloc when out of
    // memory.
    static std::shared_ptr<MLMultiArray> make(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType);

    // Owning with the given strides, in a block of at least `minimumBytes` (and at least what the strides reach),
    // rounded up to a multiple of 64 bytes. Throws MLModelError for invalid shape or strides, std::bad_alloc when
    // out of memory.
    static std::shared_ptr<MLMultiArray> make(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
                                              std::vector<std::int64_t> strides, bool zeroFill,
                                              std::size_t minimumBytes = 0);

    // Wraps caller memory that must hold every element the strides reach; `deallocator`, when set, receives
    // `data` when the array is destroyed (also when this call throws MLModelError for invalid arguments).
    static std::shared_ptr<MLMultiArray> wrap(void* data, std::vector<std::int64_t> shape,
                                              MLMultiArrayDataType dataType, std::vector<std::int64_t> strides,
                                              Deallocator deallocator = {});

    // A view sharing `source`'s memory from `elementOffset` on, with its own shape and strides and the source's
    // element type. The view keeps the source's memory alive. Throws MLModelError when the view would reach
    // outside the source's memory.
    static std::shared_ptr<MLMultiArray> view(const std::shared_ptr<MLMultiArray>& source, std::size_t elementOffset,
                                              std::vector<std::int64_t> shape, std::vector<std::int64_t> strides);

    MLMultiArray(const MLMultiArray&) = delete;
    MLMultiArray& operator=(const MLMultiArray&) = delete;

    const std::vector<std::int64_t>& shape() const noexcept { return shape_; }
    const std::vector<std::int64_t>& strides() const noexcept { return strides_; }
    MLMultiArrayDataType dataType() const noexcept { return dataType_; }
    std::size_t rank() const noexcept { return shape_.size(); }
    // Product of the shape (0 for rank 0).
    std::size_t count() const noexcept { return count_; }
    // Elements addressable from dataPointer(): the owned block, or the span the strides reach.
    std::size_t storageCount() const noexcept { return storageCount_; }
    std::size_t storageBytes() const noexcept { return storageCount_ * elementSize(dataType_); }
    // True when the strides are the C-order strides of the shape.
    bool isContiguous() const noexcept;
    void* dataPointer() const noexcept { return data_; }

    // Typed storage: T must match the data type (std::uint16_t for float16 bits); throws MLModelError otherwise.
    template <typename T>
    std::span<T> storage() const {
        checkStorageType(storageTypeOf<std::remove_const_t<T>>());
        return {static_cast<T*>(data_), storageCount_};
    }

    // Storage offset (elements) of the element at C-order linear index `index`; throws std::out_of_range.
    std::size_t offsetOf(std::size_t index) const;
    // Storage offset of the element at a multi-index; throws std::out_of_range.
    std::size_t offsetOf(std::span<const std::int64_t> indices) const;

    // Element access by C-order linear index or multi-index, converting to and from double; float16 is rounded to
    // nearest even, int32 truncated toward zero and clamped (NaN becomes 0). Throw std::out_of_range.
    double value(std::size_t index) const;
    double value(std::span<const std::int64_t> indices) const;
    void setValue(std::size_t index, double value);
    void setValue(std::span<const std::int64_t> indices, double value);

    // Sets every element to zero: one clear of the storage for a contiguous float16 array, element by element
    // (through the strides) otherwise.
    void zeroFillFloat16() noexcept;

    // Calls body(storageOffset) for the first element of every innermost row, in C order; a row holds
    // shape().back() elements spaced strides().back() apart. Nothing is called when count() is 0.
    template <typename Body>
    void forEachRow(Body&& body) const {
        forEachRow(*this, *this, [&](std::size_t offset, std::size_t) { body(offset); });
    }

    // The same walk over two arrays of one shape at once: body(offsetInA, offsetInB). Throws std::invalid_argument
    // when the shapes differ.
    template <typename Body>
    static void forEachRow(const MLMultiArray& a, const MLMultiArray& b, Body&& body) {
        if (a.shape_ != b.shape_) {
            throw std::invalid_argument("MLMultiArray: row walk over arrays of different shapes");
        }
        if (a.count_ == 0) {
            return;
        }
        const std::size_t outer = a.shape_.size() - 1;
        std::vector<std::int64_t> index(outer, 0);
        std::size_t offsetA = 0;
        std::size_t offsetB = 0;
        while (true) {
            body(offsetA, offsetB);
            std::size_t d = outer;
            while (true) {
                if (d == 0) {
                    return;
                }
                --d;
                offsetA += static_cast<std::size_t>(a.strides_[d]);
                offsetB += static_cast<std::size_t>(b.strides_[d]);
                if (++index[d] < a.shape_[d]) {
                    break;
                }
                offsetA -= static_cast<std::size_t>(a.strides_[d] * a.shape_[d]);
                offsetB -= static_cast<std::size_t>(b.strides_[d] * a.shape_[d]);
                index[d] = 0;
            }
        }
    }

private:
    MLMultiArray(std::shared_ptr<void> storage, std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
                 std::vector<std::int64_t> strides, std::size_t storageCount);

    template <typename T>
    static constexpr MLMultiArrayDataType storageTypeOf() {
        if constexpr (std::is_same_v<T, float>) {
            return MLMultiArrayDataType::float32;
        } else if constexpr (std::is_same_v<T, double>) {
            return MLMultiArrayDataType::float64;
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
            return MLMultiArrayDataType::int32;
        } else {
            static_assert(std::is_same_v<T, std::uint16_t>, "storage types are float, double, int32_t, uint16_t");
            return MLMultiArrayDataType::float16;
        }
    }
    void checkStorageType(MLMultiArrayDataType requested) const;
    double readAt(std::size_t offset) const noexcept;
    void writeAt(std::size_t offset, double value) noexcept;

    std::shared_ptr<void> storage_;  // owns or keeps alive the memory; its pointer is data_
    void* data_;
    std::vector<std::int64_t> shape_;
    std::vector<std::int64_t> strides_;
    MLMultiArrayDataType dataType_;
    std::size_t count_;
    std::size_t storageCount_;
};

// The int32 value of a number as element writes store it: truncated toward zero, clamped, NaN as 0.
std::int32_t int32Value(double value) noexcept;

// C-order strides of a shape (the innermost is 1). Throws MLModelError when they overflow.
std::vector<std::int64_t> contiguousStrides(const std::vector<std::int64_t>& shape);

}  // namespace sonoscribe
