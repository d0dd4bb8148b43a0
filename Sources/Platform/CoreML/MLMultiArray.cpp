/*
 * Implements MLMultiArray, an n-dimensional array of float16, float32, float64 or int32 elements,
 * addressed through a shape and per-dimension strides measured in elements. make allocates
 * 64-byte-aligned storage under the memory budget, wrap adopts caller memory together with a
 * deallocator, and view shares a source's storage at an element offset. Each of the three
 * validates shape and strides through checkedCount and checkedSpan and records how many elements
 * the storage holds, and later views are bounds-checked against that number. Element access
 * converts between double and the stored type, with int32 writes saturating through int32Value.
 */
#include "Platform/CoreML/MLMultiArray.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/Runtime/Tensor.hpp"
#include "Platform/Foundation/MemoryBudget.hpp"

namespace sonoscribe {

namespace {

// A cache line, and wide enough for any vector load the kernels make.
constexpr std::size_t kAlignment = 64;

[[noreturn]] void refuse(const std::string& message) {
    throw MLModelError(MLModelError::Code::generic, "MLMultiArray: " + message);
}

// Product of the shape, refusing negative dimensions and overflow.
std::size_t checkedCount(const std::vector<std::int64_t>& shape) {
    // An empty shape counts as zero elements rather than one, so a rank-0 array holds nothing.
    if (shape.empty()) {
        return 0;
    }
    std::size_t count = 1;
    for (const std::int64_t dimension : shape) {
        if (dimension < 0) {
            refuse("negative dimension " + std::to_string(dimension));
        }
        // E.g. {2, 3, 0} gives 0, while {2^32, 2^32} overflows a 64-bit size_t and is refused.
        if (__builtin_mul_overflow(count, static_cast<std::size_t>(dimension), &count)) {
            refuse("shape too large");
        }
    }
    return count;
}

// Elements from the first to one past the last element the strides reach (0 when there are no elements).
std::size_t checkedSpan(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides,
                        std::size_t count, MLMultiArrayDataType dataType) {
    if (strides.size() != shape.size()) {
        refuse("strides of rank " + std::to_string(strides.size()) + " for a shape of rank " +
               std::to_string(shape.size()));
    }
    if (count == 0) {
        return 0;
    }
    // The last element lies at the sum of (extent - 1) * stride over all dimensions, so the span
    // is that sum plus one. E.g. shape {2, 3} with strides {3, 1} gives 1 + 3 + 2 = 6, and padded
    // strides {4, 1} give 7.
    std::size_t span = 1;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        if (strides[d] < 0) {
            refuse("negative stride " + std::to_string(strides[d]));
        }
        // count is non-zero here, so every extent is at least 1 and shape[d] - 1 cannot go
        // negative.
        std::size_t reach = 0;
        if (__builtin_mul_overflow(static_cast<std::size_t>(shape[d] - 1), static_cast<std::size_t>(strides[d]),
                                   &reach) ||
            __builtin_add_overflow(span, reach, &span)) {
            refuse("strides too large");
        }
    }
    // The byte total is computed only to check it for overflow; the function returns the span in
    // elements.
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(span, elementSize(dataType), &bytes)) {
        refuse("strides too large");
    }
    return span;
}

// Rejects enum values outside the four known types, such as one cast from an arbitrary integer,
// before make or wrap builds an array of that type.
void checkDataType(MLMultiArrayDataType dataType) {
    switch (dataType) {
        case MLMultiArrayDataType::float16:
        case MLMultiArrayDataType::float32:
        case MLMultiArrayDataType::float64:
        case MLMultiArrayDataType::int32: return;
    }
    refuse("unknown data type " + std::to_string(static_cast<std::int32_t>(dataType)));
}

}  // namespace

// Truncates toward zero, saturates at the int32 limits and maps NaN to 0; e.g. 3.9 gives 3 and
// -1e12 gives INT32_MIN. The range checks come first because casting an out-of-range double to an
// integer is undefined behaviour.
std::int32_t int32Value(double value) noexcept {
    if (std::isnan(value)) {
        return 0;
    }
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(value);
}

// float32 and int32 fall through to 4, which is also returned for any unknown value.
std::size_t elementSize(MLMultiArrayDataType dataType) noexcept {
    switch (dataType) {
        case MLMultiArrayDataType::float16: return 2;
        case MLMultiArrayDataType::float64: return 8;
        case MLMultiArrayDataType::float32:
        case MLMultiArrayDataType::int32: break;
    }
    return 4;
}

// Row-major strides with the last dimension fastest, e.g. {2, 3, 4} gives {12, 4, 1}. A zero
// extent counts as 1 in the product, so no stride becomes 0.
std::vector<std::int64_t> contiguousStrides(const std::vector<std::int64_t>& shape) {
    std::vector<std::int64_t> strides(shape.size(), 1);
    for (std::size_t d = shape.size(); d-- > 1;) {
        if (__builtin_mul_overflow(strides[d], std::max<std::int64_t>(shape[d], 1), &strides[d - 1])) {
            refuse("shape too large");
        }
    }
    return strides;
}

// count_ is recomputed from the stored shape. storageCount_ is the element capacity of the memory,
// which for make can exceed the span because of rounding.
MLMultiArray::MLMultiArray(std::shared_ptr<void> storage, std::vector<std::int64_t> shape,
                           MLMultiArrayDataType dataType, std::vector<std::int64_t> strides, std::size_t storageCount)
    : storage_(std::move(storage)),
      data_(storage_.get()),
      shape_(std::move(shape)),
      strides_(std::move(strides)),
      dataType_(dataType),
      count_(checkedCount(shape_)),
      storageCount_(storageCount) {}

std::shared_ptr<MLMultiArray> MLMultiArray::make(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType) {
    // checkedCount runs first so that a negative dimension is reported as such instead of reaching
    // the stride product.
    checkedCount(shape);
    auto strides = contiguousStrides(shape);
    return make(std::move(shape), dataType, std::move(strides), /*zeroFill=*/true);
}

std::shared_ptr<MLMultiArray> MLMultiArray::make(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
                                                 std::vector<std::int64_t> strides, bool zeroFill,
                                                 std::size_t minimumBytes) {
    checkDataType(dataType);
    const std::size_t span = checkedSpan(shape, strides, checkedCount(shape), dataType);
    const std::size_t size = elementSize(dataType);
    // minimumBytes lets a caller ask for more room than the shape and strides need.
    std::size_t bytes = std::max(span * size, minimumBytes);
    // No real model's array comes near the budget: a shape from a hostile file is refused before its memory is
    // asked for (and zero-filled).
    if (bytes > static_cast<std::size_t>(MemoryBudget::limitBytes)) {
        refuse("an array of shape " + mil::shapeString(shape) + " would take " + std::to_string(bytes) +
               " bytes, beyond the budget of " + std::to_string(MemoryBudget::limitBytes));
    }
    // Rounds up to a multiple of 64 with a minimum of 64; e.g. 100 bytes become 128 and 0 bytes
    // become 64.
    bytes = std::max(kAlignment, (bytes + kAlignment - 1) / kAlignment * kAlignment);
    void* memory = nullptr;
    if (::posix_memalign(&memory, kAlignment, bytes) != 0) {
        throw std::bad_alloc();
    }
    std::shared_ptr<void> storage(memory, [](void* p) { std::free(p); });
    if (zeroFill) {
        // Clears the whole rounded block, padding included.
        std::memset(memory, 0, bytes);
    }
    // bytes / size records the rounded allocation in elements, so a later view may reach into the
    // padding; e.g. 3 float32 elements allocate 64 bytes and record 16.
    return std::shared_ptr<MLMultiArray>(
        new MLMultiArray(std::move(storage), std::move(shape), dataType, std::move(strides), bytes / size));
}

std::shared_ptr<MLMultiArray> MLMultiArray::wrap(void* data, std::vector<std::int64_t> shape,
                                                 MLMultiArrayDataType dataType, std::vector<std::int64_t> strides,
                                                 Deallocator deallocator) {
    // Take ownership first so that the deallocator runs whatever happens next.
    std::shared_ptr<void> storage(data, [release = std::move(deallocator)](void* p) {
        if (release) {
            release(p);
        }
    });
    checkDataType(dataType);
    const std::size_t span = checkedSpan(shape, strides, checkedCount(shape), dataType);
    // A null pointer is accepted only for an array with no elements.
    if (data == nullptr && span > 0) {
        refuse("null data pointer");
    }
    // For caller memory, the capacity recorded is exactly the span the strides reach.
    return std::shared_ptr<MLMultiArray>(
        new MLMultiArray(std::move(storage), std::move(shape), dataType, std::move(strides), span));
}

std::shared_ptr<MLMultiArray> MLMultiArray::view(const std::shared_ptr<MLMultiArray>& source,
                                                 std::size_t elementOffset, std::vector<std::int64_t> shape,
                                                 std::vector<std::int64_t> strides) {
    if (!source) {
        refuse("view of no array");
    }
    const std::size_t span = checkedSpan(shape, strides, checkedCount(shape), source->dataType_);
    // The offset is tested first so that the subtraction in the second test cannot wrap.
    if (elementOffset > source->storageCount_ || span > source->storageCount_ - elementOffset) {
        refuse("view of " + std::to_string(span) + " elements at offset " + std::to_string(elementOffset) +
               " exceeds the " + std::to_string(source->storageCount_) + " elements of its source");
    }
    // elementOffset counts elements of the source's type and is scaled to bytes here. The view
    // records its own span as its capacity, so a view of this view is checked against that span.
    auto* start = static_cast<std::byte*>(source->data_) + elementOffset * elementSize(source->dataType_);
    std::shared_ptr<void> storage(source->storage_, start);  // shares ownership of the source's memory
    return std::shared_ptr<MLMultiArray>(
        new MLMultiArray(std::move(storage), std::move(shape), source->dataType_, std::move(strides), span));
}

bool MLMultiArray::isContiguous() const noexcept {
    // Extent-1 dimensions may have any stride; e.g. shape {2, 1, 3} with strides {3, 99, 1} still
    // counts as contiguous.
    std::int64_t expected = 1;
    for (std::size_t d = shape_.size(); d-- > 0;) {
        if (shape_[d] != 1 && strides_[d] != expected) {
            return false;
        }
        expected *= shape_[d];
    }
    return true;
}

void MLMultiArray::checkStorageType(MLMultiArrayDataType requested) const {
    if (requested != dataType_) {
        throw MLModelError(MLModelError::Code::featureType,
                           "MLMultiArray: storage of type " + std::to_string(static_cast<std::int32_t>(requested)) +
                               " requested from an array of type " +
                               std::to_string(static_cast<std::int32_t>(dataType_)));
    }
}

// Splits a flat row-major index into per-dimension positions, last dimension first, then weights
// each position by its stride. E.g. shape {2, 3} with strides {4, 1}: index 5 gives positions (1,
// 2) and offset 4 + 2 = 6. Every extent is at least 1 whenever the index passes the count check,
// so the modulo never divides by zero.
std::size_t MLMultiArray::offsetOf(std::size_t index) const {
    if (index >= count_) {
        throw std::out_of_range("MLMultiArray: index " + std::to_string(index) + " beyond " +
                                std::to_string(count_) + " elements");
    }
    std::size_t offset = 0;
    for (std::size_t d = shape_.size(); d-- > 0;) {
        const auto extent = static_cast<std::size_t>(shape_[d]);
        offset += (index % extent) * static_cast<std::size_t>(strides_[d]);
        index /= extent;
    }
    return offset;
}

std::size_t MLMultiArray::offsetOf(std::span<const std::int64_t> indices) const {
    // count_ == 0 refuses every multi-index, since such an array holds no element.
    if (indices.size() != shape_.size() || count_ == 0) {
        throw std::out_of_range("MLMultiArray: " + std::to_string(indices.size()) + " indices for rank " +
                                std::to_string(shape_.size()));
    }
    std::size_t offset = 0;
    for (std::size_t d = 0; d < indices.size(); ++d) {
        if (indices[d] < 0 || indices[d] >= shape_[d]) {
            throw std::out_of_range("MLMultiArray: index " + std::to_string(indices[d]) + " outside dimension " +
                                    std::to_string(d) + " of size " + std::to_string(shape_[d]));
        }
        offset += static_cast<std::size_t>(indices[d] * strides_[d]);
    }
    return offset;
}

double MLMultiArray::readAt(std::size_t offset) const noexcept {
    // offset is in elements of the stored type, not bytes; an unknown type reads as 0.
    switch (dataType_) {
        case MLMultiArrayDataType::float16: return halfToFloat(static_cast<const std::uint16_t*>(data_)[offset]);
        case MLMultiArrayDataType::float32: return static_cast<const float*>(data_)[offset];
        case MLMultiArrayDataType::float64: return static_cast<const double*>(data_)[offset];
        case MLMultiArrayDataType::int32: return static_cast<const std::int32_t*>(data_)[offset];
    }
    return 0;
}

void MLMultiArray::writeAt(std::size_t offset, double value) noexcept {
    switch (dataType_) {
        case MLMultiArrayDataType::float16:
            // The double is narrowed to float before conversion to half precision.
            static_cast<std::uint16_t*>(data_)[offset] = floatToHalf(static_cast<float>(value));
            return;
        case MLMultiArrayDataType::float32: static_cast<float*>(data_)[offset] = static_cast<float>(value); return;
        case MLMultiArrayDataType::float64: static_cast<double*>(data_)[offset] = value; return;
        // Saturates and maps NaN to 0 rather than wrapping.
        case MLMultiArrayDataType::int32: static_cast<std::int32_t*>(data_)[offset] = int32Value(value); return;
    }
}

double MLMultiArray::value(std::size_t index) const { return readAt(offsetOf(index)); }
double MLMultiArray::value(std::span<const std::int64_t> indices) const { return readAt(offsetOf(indices)); }
void MLMultiArray::setValue(std::size_t index, double value) { writeAt(offsetOf(index), value); }
void MLMultiArray::setValue(std::span<const std::int64_t> indices, double value) {
    writeAt(offsetOf(indices), value);
}

void MLMultiArray::zeroFillFloat16() noexcept {
    // A contiguous float16 array is cleared with a single memset. Every other type or layout takes
    // the row walk below, where forEachRow supplies each innermost row's start and each element is
    // zeroed through writeAt using the last dimension's stride; a rank-0 array has row length 0
    // and is left untouched.
    if (dataType_ == MLMultiArrayDataType::float16 && isContiguous()) {
        if (count_ != 0) std::memset(data_, 0, count_ * sizeof(std::uint16_t));
        return;
    }
    const std::int64_t rowLength = shape_.empty() ? 0 : shape_.back();
    const std::int64_t step = shape_.empty() ? 0 : strides_.back();
    forEachRow([&](std::size_t offset) {
        for (std::int64_t i = 0; i < rowLength; ++i) writeAt(offset + static_cast<std::size_t>(i * step), 0.0);
    });
}

}  // namespace sonoscribe
