/*
 * Implements shape arithmetic, allocation, views, reshapes and element conversion for the
 * interpreter's tensors. Fresh storage comes from the thread's current buffer pool when there is
 * one, and from the heap otherwise. Conversion has fast paths: float16 to and from float32 is
 * spread over the shared thread pool, and int8 or uint8 is widened to int32. Every other pair goes
 * element by element, reading each value as a double with valueAt and storing it with writeValue,
 * which saturates integer results.
 */
#include "Platform/CoreML/Runtime/Tensor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/Runtime/BufferPool.hpp"
#include "Platform/CoreML/Runtime/RuntimeError.hpp"
#include "Platform/CoreML/Runtime/ThreadPool.hpp"

namespace sonoscribe::mil {

namespace {

// Elements per range when a float16 conversion is spread over the thread pool.
constexpr std::int64_t kConversionGrain = 1 << 15;

// No single intermediate may exceed this; a malformed shape fails instead of exhausting memory.
constexpr std::int64_t kMaxTensorBytes = std::int64_t{1} << 32;

// The index is not checked; the caller keeps it within the tensor's count.
template <typename T>
double readAs(const void* data, std::int64_t index) {
    return static_cast<double>(static_cast<const T*>(data)[index]);
}

// NaN becomes 0, and other values truncate toward zero and then clamp. For example, 300.7 to int8
// truncates to 300 and clamps to 127, and -3.9 becomes -3. The >= test matters for int64: its max
// converts to the double 2^63, so a value that large returns max instead of reaching an
// out-of-range cast.
template <typename T>
T saturate(double value) {
    if (std::isnan(value)) return T{0};
    const double truncated = std::trunc(value);
    if (truncated <= static_cast<double>(std::numeric_limits<T>::lowest())) return std::numeric_limits<T>::lowest();
    if (truncated >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(truncated);
}

// Float16 is stored by narrowing to float and then calling floatToHalf. Bool stores 1 for any
// value that compares unequal to zero, NaN included. A type with no case here throws.
void writeValue(DataType type, void* data, std::int64_t index, double value) {
    switch (type) {
    case DataType::Float32: static_cast<float*>(data)[index] = static_cast<float>(value); break;
    case DataType::Float16: static_cast<std::uint16_t*>(data)[index] = floatToHalf(static_cast<float>(value)); break;
    case DataType::Float64: static_cast<double*>(data)[index] = value; break;
    case DataType::Int32: static_cast<std::int32_t*>(data)[index] = saturate<std::int32_t>(value); break;
    case DataType::Int64: static_cast<std::int64_t*>(data)[index] = saturate<std::int64_t>(value); break;
    case DataType::Int16: static_cast<std::int16_t*>(data)[index] = saturate<std::int16_t>(value); break;
    case DataType::UInt16: static_cast<std::uint16_t*>(data)[index] = saturate<std::uint16_t>(value); break;
    case DataType::Int8: static_cast<std::int8_t*>(data)[index] = saturate<std::int8_t>(value); break;
    case DataType::UInt8: static_cast<std::uint8_t*>(data)[index] = saturate<std::uint8_t>(value); break;
    case DataType::UInt32: static_cast<std::uint32_t*>(data)[index] = saturate<std::uint32_t>(value); break;
    case DataType::UInt64: static_cast<std::uint64_t*>(data)[index] = saturate<std::uint64_t>(value); break;
    case DataType::Bool: static_cast<std::uint8_t*>(data)[index] = value != 0.0 ? 1 : 0; break;
    default: throw RuntimeError("cannot store values of type " + std::string(dataTypeName(type)));
    }
}

}  // namespace

// An empty shape gives 1, a single element. A zero dimension gives 0 and skips the overflow test,
// which would otherwise divide by zero. The test runs before the multiply: for [2^32, 2^32] the
// second step finds 2^32 > max / 2^32 and throws.
std::int64_t elementCount(const Shape& shape) {
    std::int64_t count = 1;
    for (std::int64_t dim : shape) {
        if (dim < 0) throw RuntimeError("negative dimension in shape " + shapeString(shape));
        if (dim != 0 && count > std::numeric_limits<std::int64_t>::max() / dim) {
            throw RuntimeError("shape " + shapeString(shape) + " is too large");
        }
        count *= dim;
    }
    return count;
}

std::string shapeString(const Shape& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

// A type whose elementSize is 0 has no storage and is rejected. The byte cap is checked by
// division, so it cannot overflow: Float32 allows at most 2^30 elements. Heap storage gets at
// least one byte, so a zero-element tensor still has a non-null pointer.
Tensor Tensor::allocate(DataType type, Shape shape) {
    const std::size_t size = elementSize(type);
    if (size == 0) throw RuntimeError("no runtime tensors of type " + std::string(dataTypeName(type)));
    Tensor tensor;
    tensor.dtype_ = type;
    tensor.count_ = elementCount(shape);
    if (tensor.count_ > kMaxTensorBytes / static_cast<std::int64_t>(size)) {
        throw RuntimeError("tensor of shape " + shapeString(shape) + " is too large");
    }
    tensor.shape_ = std::move(shape);
    BufferPool* pool = BufferPool::current();
    std::shared_ptr<std::byte[]> storage =
        pool ? pool->acquire(tensor.byteSize())
             : std::shared_ptr<std::byte[]>(new std::byte[std::max<std::size_t>(tensor.byteSize(), 1)]);
    // The pointer must be read before the move, because storage is empty afterwards.
    tensor.data_ = storage.get();
    tensor.owner_ = std::move(storage);
    tensor.present_ = true;
    // Only allocated tensors can become soleOwner, so kernels never write into views.
    tensor.allocated_ = true;
    return tensor;
}

Tensor Tensor::zeros(DataType type, Shape shape) {
    Tensor tensor = allocate(type, std::move(shape));
    std::memset(tensor.mutableRawData(), 0, tensor.byteSize());
    return tensor;
}

// Unlike allocate, this checks no byte cap and no element size. allocated_ stays false, so the
// memory is never written over.
Tensor Tensor::view(DataType type, Shape shape, std::shared_ptr<const void> owner, const void* data) {
    Tensor tensor;
    tensor.dtype_ = type;
    tensor.count_ = elementCount(shape);
    tensor.shape_ = std::move(shape);
    tensor.owner_ = std::move(owner);
    tensor.data_ = data;
    tensor.present_ = true;
    return tensor;
}

// The copy shares owner_, so while both tensors live the use count is at least 2 and neither is
// soleOwner.
Tensor Tensor::reshaped(Shape shape) const {
    if (elementCount(shape) != count_) {
        throw RuntimeError("cannot reshape " + shapeString(shape_) + " to " + shapeString(shape));
    }
    Tensor tensor = *this;
    tensor.shape_ = std::move(shape);
    return tensor;
}

Tensor Tensor::converted(DataType type) const {
    // The result shares storage with this tensor rather than copying it.
    if (type == dtype_) return *this;
    Tensor result = allocate(type, shape_);
    if (dtype_ == DataType::Float16 && type == DataType::Float32) {
        const auto* from = data<std::uint16_t>();
        auto* to = result.mutableData<float>();
        // The ranges are disjoint, so each thread writes only its own part of `to`.
        ThreadPool::shared().parallelFor(count_, kConversionGrain, [&](std::int64_t begin, std::int64_t end) {
            convertHalfToFloat(from + begin, to + begin, static_cast<std::size_t>(end - begin));
        });
    } else if (dtype_ == DataType::Float32 && type == DataType::Float16) {
        const auto* from = data<float>();
        auto* to = result.mutableData<std::uint16_t>();
        ThreadPool::shared().parallelFor(count_, kConversionGrain, [&](std::int64_t begin, std::int64_t end) {
            convertFloatToHalf(from + begin, to + begin, static_cast<std::size_t>(end - begin));
        });
    } else if (type == DataType::Int32 && (dtype_ == DataType::Int8 || dtype_ == DataType::UInt8)) {
        // Quantized weights: large, and every value fits.
        auto* to = result.mutableData<std::int32_t>();
        if (dtype_ == DataType::Int8) {
            std::copy_n(data<std::int8_t>(), count_, to);
        } else {
            std::copy_n(data<std::uint8_t>(), count_, to);
        }
    } else {
        // Each element passes through a double and writeValue. A type writeValue cannot store
        // throws at the first element, but a tensor with zero elements returns without throwing.
        for (std::int64_t i = 0; i < count_; ++i) writeValue(type, result.mutableRawData(), i, valueAt(i));
    }
    return result;
}

// Bool and UInt8 are both read as one byte. The index is not checked.
double Tensor::valueAt(std::int64_t index) const {
    switch (dtype_) {
    case DataType::Float32: return readAs<float>(data_, index);
    case DataType::Float16: return halfToFloat(data<std::uint16_t>()[index]);
    case DataType::Float64: return readAs<double>(data_, index);
    case DataType::Int32: return readAs<std::int32_t>(data_, index);
    case DataType::Int64: return readAs<std::int64_t>(data_, index);
    case DataType::Int16: return readAs<std::int16_t>(data_, index);
    case DataType::UInt16: return readAs<std::uint16_t>(data_, index);
    case DataType::Int8: return readAs<std::int8_t>(data_, index);
    case DataType::UInt8:
    case DataType::Bool: return readAs<std::uint8_t>(data_, index);
    case DataType::UInt32: return readAs<std::uint32_t>(data_, index);
    case DataType::UInt64: return readAs<std::uint64_t>(data_, index);
    default: throw RuntimeError("cannot read values of type " + std::string(dataTypeName(dtype_)));
    }
}

// Int32 and Int64 are read directly, so large int64 values keep every digit. Other types go
// through saturate: 2.9 gives 2, and NaN gives 0.
std::int64_t Tensor::intAt(std::int64_t index) const {
    if (dtype_ == DataType::Int32) return data<std::int32_t>()[index];
    if (dtype_ == DataType::Int64) return data<std::int64_t>()[index];
    return saturate<std::int64_t>(valueAt(index));
}

std::vector<std::int64_t> Tensor::toInts() const {
    std::vector<std::int64_t> values(static_cast<std::size_t>(count_));
    for (std::int64_t i = 0; i < count_; ++i) values[static_cast<std::size_t>(i)] = intAt(i);
    return values;
}

// Each value is narrowed from double to float, so float64 and large integers may round.
std::vector<float> Tensor::toFloats() const {
    std::vector<float> values(static_cast<std::size_t>(count_));
    for (std::int64_t i = 0; i < count_; ++i) values[static_cast<std::size_t>(i)] = static_cast<float>(valueAt(i));
    return values;
}

}  // namespace sonoscribe::mil
