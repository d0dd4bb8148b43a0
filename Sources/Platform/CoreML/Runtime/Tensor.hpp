#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreML/Runtime/DataType.hpp"

namespace sonoscribe::mil {

using Shape = std::vector<std::int64_t>;

// Element count of a shape; throws RuntimeError when a dimension is negative or the count overflows.
std::int64_t elementCount(const Shape& shape);
// "[1, 80, 3000]"
std::string shapeString(const Shape& shape);

// The interpreter's value: a dense row-major array of one element type. Storage is shared and never
// changed once a tensor has been handed on, so reshapes and constants cost no copy and any number of
// predictions may read the same tensor at once.
class Tensor {
public:
    Tensor() = default;

    // Fresh storage; contents undefined until written. Taken from the buffer pool current on this thread,
    // if any (see BufferPool).
    static Tensor allocate(DataType type, Shape shape);
    static Tensor zeros(DataType type, Shape shape);
    // Read-only view of memory kept alive by `owner` (a mapped weight file, a caller's array).
    static Tensor view(DataType type, Shape shape, std::shared_ptr<const void> owner, const void* data);

    // False for a default-constructed tensor (an absent optional value).
    bool valid() const { return present_; }
    DataType dtype() const { return dtype_; }
    const Shape& shape() const { return shape_; }
    std::size_t rank() const { return shape_.size(); }
    std::int64_t dim(std::size_t axis) const { return shape_[axis]; }
    std::int64_t count() const { return count_; }
    std::size_t byteSize() const { return static_cast<std::size_t>(count_) * elementSize(dtype_); }

    const void* rawData() const { return data_; }
    // What keeps the elements alive (storage, a mapped file, a caller's array).
    const std::shared_ptr<const void>& storage() const { return owner_; }
    void* mutableRawData() { return const_cast<void*>(data_); }
    // Whether this tensor alone holds storage the runtime allocated (not a view), so that whoever holds it may
    // write over its elements: a kernel whose input dies with it writes its result there.
    bool soleOwner() const { return allocated_ && owner_.use_count() == 1; }
    template <typename T>
    const T* data() const {
        return static_cast<const T*>(data_);
    }
    template <typename T>
    T* mutableData() {
        return static_cast<T*>(const_cast<void*>(data_));
    }

    // Same storage, new shape of the same element count.
    Tensor reshaped(Shape shape) const;
    // Element conversion: float to integer truncates toward zero (saturating), numbers to bool test
    // for non-zero. Returns *this when the type already matches.
    Tensor converted(DataType type) const;
    // Element i (row-major) as a double / int64, whatever the element type.
    double valueAt(std::int64_t index) const;
    std::int64_t intAt(std::int64_t index) const;
    std::vector<std::int64_t> toInts() const;
    std::vector<float> toFloats() const;

private:
    DataType dtype_ = DataType::Float32;
    Shape shape_;
    std::int64_t count_ = 0;
    std::shared_ptr<const void> owner_;
    const void* data_ = nullptr;
    bool present_ = false;
    bool allocated_ = false;
};

}  // namespace sonoscribe::mil
