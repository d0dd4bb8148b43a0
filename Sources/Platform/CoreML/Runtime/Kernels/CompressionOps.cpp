#include <cstring>

#include "Platform/CoreML/Runtime/Kernels/KernelSupport.hpp"

// Weight decompression, run once at load. Integer constants (uint8, int8 and the sub-byte types) reach
// these evaluators already widened to int32, one element per value.

namespace sonoscribe::mil {

namespace {

const Tensor& required(const OpContext& context, const std::string& name) {
    const Tensor* tensor = context.constTensor(name);
    if (!tensor) context.fail("missing input '" + name + "'");
    return *tensor;
}

// The float type an op declares for a result (fp16 or fp32).
DataType declaredFloat(const OpContext& context, std::size_t result = 0) {
    const DataType type = context.outputType(result).dtype;
    return type == DataType::Float16 ? DataType::Float16 : DataType::Float32;
}

Shape shapeParam(const OpContext& context) {
    Shape shape;
    for (std::int64_t dim : context.intsParam("shape")) {
        if (dim < 0) context.fail("input 'shape' holds a negative dimension");
        shape.push_back(dim);
    }
    elementCount(shape);  // rejects overflowing shapes
    return shape;
}

// Bit i of a mask or index stream packed LSB-first into the bytes of a uint8 tensor.
std::uint32_t packedBits(const std::vector<std::int64_t>& bytes, std::int64_t index, unsigned bits) {
    std::uint32_t value = 0;
    for (unsigned b = 0; b < bits; ++b) {
        const std::int64_t bit = index * bits + b;
        value |= static_cast<std::uint32_t>((bytes[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1) << b;
    }
    return value;
}

// Multi-index of a row-major flat index.
void unflatten(std::int64_t flat, const Shape& shape, std::vector<std::int64_t>& index) {
    for (std::size_t d = shape.size(); d-- > 0;) {
        index[d] = flat % shape[d];
        flat /= shape[d];
    }
}

// Flat index, in a tensor of `shape`, of the block that position `index` of a tensor of `full` falls into.
std::int64_t blockOffset(const std::vector<std::int64_t>& index, const Shape& full, const Shape& shape) {
    std::int64_t offset = 0;
    for (std::size_t d = 0; d < shape.size(); ++d) offset = offset * shape[d] + index[d] / (full[d] / shape[d]);
    return offset;
}

// Calls body(row, values) for every row of `count` elements of an integer or float tensor, the values as
// float32, rows spread over the thread pool. Weights are large: no element goes through a double.
template <typename Body>
void forEachFloatRow(const Tensor& tensor, std::int64_t count, Body&& body) {
    const std::int64_t rows = count == 0 ? 0 : tensor.count() / count;
    forEachRows(rows, count, [&](std::int64_t first, std::int64_t last) {
        std::vector<float> row(static_cast<std::size_t>(count));
        for (std::int64_t r = first; r < last; ++r) {
            const std::int64_t at = r * count;
            if (tensor.dtype() == DataType::Int32) {
                std::copy_n(tensor.data<std::int32_t>() + at, count, row.begin());
            } else if (tensor.dtype() == DataType::Float32) {
                std::copy_n(tensor.data<float>() + at, count, row.begin());
            } else {
                for (std::int64_t i = 0; i < count; ++i) {
                    row[static_cast<std::size_t>(i)] = static_cast<float>(tensor.valueAt(at + i));
                }
            }
            body(r, row.data());
        }
    });
}

// quantized * scale - zero_point * scale, scale and zero point per element along one axis or shared.
std::vector<Tensor> affineDequantize(const OpContext& context) {
    context.expectOutputs(1);
    const Tensor& quantized = required(context, "quantized_data");
    const std::vector<float> scale = required(context, "scale").toFloats();
    const std::vector<float> zeroPoint = required(context, "zero_point").toFloats();
    const std::size_t axis = normalizeAxis(context.intParam("axis", 0), std::max<std::size_t>(quantized.rank(), 1));
    const std::int64_t channels = quantized.rank() == 0 ? 1 : quantized.dim(axis);
    for (const auto* values : {&scale, &zeroPoint}) {
        if (values->size() != 1 && static_cast<std::int64_t>(values->size()) != channels) {
            context.fail("scale and zero_point must hold 1 or " + std::to_string(channels) + " values");
        }
    }
    const std::int64_t inner = quantized.rank() == 0 ? 1 : product(quantized.shape(), axis + 1, quantized.rank());
    Tensor result = Tensor::allocate(DataType::Float32, quantized.shape());
    float* out = result.mutableData<float>();
    // One row per channel position: every element of a row shares its scale and zero point.
    forEachFloatRow(quantized, inner, [&](std::int64_t row, const float* values) {
        const auto channel = static_cast<std::size_t>(row % channels);
        const float s = scale[scale.size() == 1 ? 0 : channel];
        const float z = zeroPoint[zeroPoint.size() == 1 ? 0 : channel];
        float* target = out + row * inner;
        for (std::int64_t i = 0; i < inner; ++i) target[i] = s * (values[i] - z);
    });
    return {result.converted(declaredFloat(context))};
}

// scale * (value - offset), with one scale (and offset) per block of a tensor of `shape`.
class BlockDequantizer {
public:
    BlockDequantizer(const OpContext& context, const Shape& shape) : shape_(shape), index_(shape.size()) {
        const Tensor& scale = required(context, "scale");
        const Tensor* offset = context.constTensor("offset");
        if (scale.rank() != shape.size()) context.fail("scale must have the rank of the data");
        for (std::size_t d = 0; d < shape.size(); ++d) {
            if (scale.dim(d) <= 0 || shape[d] % scale.dim(d) != 0) {
                context.fail("scale shape " + shapeString(scale.shape()) + " does not divide data shape " +
                             shapeString(shape));
            }
        }
        if (offset && offset->shape() != scale.shape()) context.fail("offset must have the shape of scale");
        blocks_ = scale.shape();
        scales_ = scale.toFloats();
        offsets_ = offset ? offset->toFloats() : std::vector<float>(scales_.size(), 0.0f);
    }

    // The value at row-major position `flat` of the data.
    float operator()(std::int64_t flat, float value) {
        unflatten(flat, shape_, index_);
        const auto block = static_cast<std::size_t>(blockOffset(index_, shape_, blocks_));
        return scales_[block] * (value - offsets_[block]);
    }

    // The whole data, a row of the last dim at a time: along a row the block changes every few elements.
    void all(const Tensor& data, float* out) const {
        if (shape_.empty()) {
            out[0] = scales_[0] * (static_cast<float>(data.valueAt(0)) - offsets_[0]);
            return;
        }
        const std::int64_t length = shape_.back();
        const std::int64_t blocks = blocks_.back();
        const std::int64_t run = length / blocks;
        forEachFloatRow(data, length, [&](std::int64_t row, const float* values) {
            std::vector<std::int64_t> index(shape_.size());
            unflatten(row * length, shape_, index);
            const auto base = static_cast<std::size_t>(blockOffset(index, shape_, blocks_));
            float* target = out + row * length;
            for (std::int64_t b = 0; b < blocks; ++b) {
                const float scale = scales_[base + static_cast<std::size_t>(b)];
                const float offset = offsets_[base + static_cast<std::size_t>(b)];
                for (std::int64_t i = b * run; i < (b + 1) * run; ++i) target[i] = scale * (values[i] - offset);
            }
        });
    }

private:
    Shape shape_;
    Shape blocks_;
    std::vector<std::int64_t> index_;
    std::vector<float> scales_;
    std::vector<float> offsets_;
};

std::vector<Tensor> blockwiseShiftScale(const OpContext& context) {
    context.expectOutputs(1);
    const Tensor& data = required(context, "data");
    const BlockDequantizer dequantize(context, data.shape());
    Tensor result = Tensor::allocate(DataType::Float32, data.shape());
    dequantize.all(data, result.mutableData<float>());
    return {result.converted(declaredFloat(context))};
}

// Row-major positions of the set elements of a one-bit-per-element mask, which must number `stored`.
std::vector<std::int64_t> setPositions(const OpContext& context, const Tensor& mask, std::int64_t stored,
                                       const std::string& values) {
    std::vector<std::int64_t> positions;
    const std::vector<std::int64_t> bits = mask.toInts();
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (bits[i] != 0) positions.push_back(static_cast<std::int64_t>(i));
    }
    if (static_cast<std::int64_t>(positions.size()) != stored) {
        context.fail("mask selects " + std::to_string(positions.size()) + " values but " + values + " holds " +
                     std::to_string(stored));
    }
    return positions;
}

// A mask as the 0/1 int32 tensor that mask constants are at run time.
Tensor maskTensor(const Tensor& mask) {
    Tensor result = Tensor::allocate(DataType::Int32, mask.shape());
    const std::vector<std::int64_t> bits = mask.toInts();
    for (std::size_t i = 0; i < bits.size(); ++i) result.mutableData<std::int32_t>()[i] = bits[i] != 0 ? 1 : 0;
    return result;
}

// Pruned, then quantised weights: the stored non-zeros dequantised by the blocks of their dense positions.
std::vector<Tensor> sparseBlockwiseShiftScale(const OpContext& context) {
    context.expectOutputs(2);
    const Tensor& mask = required(context, "data_mask");
    const Tensor& nonzero = required(context, "nonzero_data");
    const std::vector<std::int64_t> positions = setPositions(context, mask, nonzero.count(), "nonzero_data");
    BlockDequantizer dequantize(context, mask.shape());
    const std::vector<float> values = nonzero.toFloats();
    Tensor result = Tensor::allocate(DataType::Float32, {nonzero.count()});
    for (std::size_t k = 0; k < positions.size(); ++k) {
        result.mutableData<float>()[k] = dequantize(positions[k], values[k]);
    }
    return {maskTensor(mask), result.converted(declaredFloat(context, 1))};
}

// Copies element `from` of `source` to element `to` of `target` (same element type).
void copyElement(const Tensor& source, std::int64_t from, Tensor& target, std::int64_t to) {
    const std::size_t size = elementSize(source.dtype());
    std::memcpy(static_cast<std::byte*>(target.mutableRawData()) + static_cast<std::size_t>(to) * size,
                static_cast<const std::byte*>(source.rawData()) + static_cast<std::size_t>(from) * size, size);
}

// Grouped form: lut [G0, .., G(r-1), 2^n, V]; each block of indices has its own table of V-vectors.
Tensor groupedLut(const OpContext& context, const Tensor& lut, const std::vector<std::int64_t>& values,
                  const Shape& indexShape) {
    const std::size_t rank = indexShape.size();
    if (lut.rank() != rank + 2) context.fail("lut must have the rank of indices plus two");
    const std::int64_t entries = lut.dim(rank);
    const std::int64_t vector = lut.dim(rank + 1);
    Shape groups(lut.shape().begin(), lut.shape().begin() + static_cast<std::ptrdiff_t>(rank));
    for (std::size_t d = 0; d < rank; ++d) {
        if (groups[d] <= 0 || indexShape[d] % groups[d] != 0) {
            context.fail("lut groups " + shapeString(groups) + " do not divide indices shape " +
                         shapeString(indexShape));
        }
    }
    Shape shape = indexShape;
    std::size_t vectorAxis = 0;
    if (vector > 1) {
        if (!context.has("vector_axis")) context.fail("a lut of vectors needs 'vector_axis'");
        vectorAxis = normalizeAxis(context.intParam("vector_axis"), rank);
        shape[vectorAxis] *= vector;
    }
    const std::vector<std::int64_t> outStrides = contiguousStridesOf(shape);
    Tensor result = Tensor::allocate(lut.dtype(), shape);
    std::vector<std::int64_t> index(rank);
    for (std::int64_t i = 0; i < elementCount(indexShape); ++i) {
        const std::int64_t entry = values[static_cast<std::size_t>(i)];
        if (entry < 0 || entry >= entries) context.fail("index " + std::to_string(entry) + " is outside the lut");
        unflatten(i, indexShape, index);
        const std::int64_t table = (blockOffset(index, indexShape, groups) * entries + entry) * vector;
        std::int64_t target = 0;
        for (std::size_t d = 0; d < rank; ++d) {
            target += (d == vectorAxis && vector > 1 ? index[d] * vector : index[d]) * outStrides[d];
        }
        const std::int64_t step = vector > 1 ? outStrides[vectorAxis] : 0;
        for (std::int64_t v = 0; v < vector; ++v) copyElement(lut, table + v, result, target + v * step);
    }
    return result;
}

// Palettised weights: every index selects an entry of a lookup table.
std::vector<Tensor> lutToDense(const OpContext& context) {
    context.expectOutputs(1);
    const Tensor& lut = required(context, "lut");
    const Tensor& indices = required(context, "indices");
    if (context.has("shape")) {
        // Packed form: a flat table of 2^n entries and n-bit indices packed LSB-first into uint8 bytes.
        const Shape shape = shapeParam(context);
        const std::int64_t entries = lut.count();
        unsigned bits = 0;
        while ((std::int64_t{1} << bits) < entries) ++bits;
        if (lut.rank() != 1 || (std::int64_t{1} << bits) != entries || bits == 0 || bits > 8) {
            context.fail("lut must hold 2, 4, 16, 64 or 256 entries");
        }
        const std::int64_t count = elementCount(shape);
        if (indices.rank() != 1 || indices.count() * 8 < count * bits) {
            context.fail("indices hold " + std::to_string(indices.count()) + " bytes, too few for " +
                         std::to_string(count) + " " + std::to_string(bits) + "-bit indices");
        }
        const std::vector<std::int64_t> bytes = indices.toInts();
        Tensor result = Tensor::allocate(lut.dtype(), shape);
        for (std::int64_t i = 0; i < count; ++i) copyElement(lut, packedBits(bytes, i, bits), result, i);
        return {result};
    }
    return {groupedLut(context, lut, indices.toInts(), indices.shape())};
}

// Palettised non-zeros of pruned weights: the stored indices are looked up as if they sat at their dense
// positions, and the mask grows with the lut's vectors along `vector_axis`.
std::vector<Tensor> lutToSparse(const OpContext& context) {
    context.expectOutputs(2);
    const Tensor& mask = required(context, "indices_mask");
    const Tensor& nonzero = required(context, "indices_nonzero_data");
    const Tensor& lut = required(context, "lut");
    const std::vector<std::int64_t> positions = setPositions(context, mask, nonzero.count(), "indices_nonzero_data");
    const std::vector<std::int64_t> stored = nonzero.toInts();
    std::vector<std::int64_t> dense(static_cast<std::size_t>(mask.count()), 0);
    for (std::size_t k = 0; k < positions.size(); ++k) dense[static_cast<std::size_t>(positions[k])] = stored[k];
    const Tensor decoded = groupedLut(context, lut, dense, mask.shape());
    const std::int64_t vector = decoded.count() / std::max<std::int64_t>(mask.count(), 1);
    const std::size_t vectorAxis = vector > 1 ? normalizeAxis(context.intParam("vector_axis"), mask.rank()) : 0;
    const std::vector<std::int64_t> bits = mask.toInts();
    Tensor outMask = Tensor::allocate(DataType::Int32, decoded.shape());
    Tensor values = Tensor::allocate(lut.dtype(), {nonzero.count() * vector});
    std::vector<std::int64_t> index(mask.rank());
    std::int64_t next = 0;
    for (std::int64_t i = 0; i < decoded.count(); ++i) {
        unflatten(i, decoded.shape(), index);
        if (vector > 1) index[vectorAxis] /= vector;
        std::int64_t source = 0;
        for (std::size_t d = 0; d < index.size(); ++d) source = source * mask.dim(d) + index[d];
        const bool set = bits[static_cast<std::size_t>(source)] != 0;
        outMask.mutableData<std::int32_t>()[i] = set ? 1 : 0;
        if (set) copyElement(decoded, i, values, next++);
    }
    return {outMask, values};
}

// Pruned weights: a bit mask over the dense tensor and its non-zero values in row-major order.
std::vector<Tensor> sparseToDense(const OpContext& context) {
    context.expectOutputs(1);
    const Tensor& nonzero = required(context, "nonzero_data");
    const Tensor& mask = required(context, "mask");
    const bool packed = context.has("shape");
    const Shape shape = packed ? shapeParam(context) : mask.shape();
    const std::int64_t count = elementCount(shape);
    if (packed && mask.count() * 8 < count) context.fail("mask holds too few bits for shape " + shapeString(shape));
    const std::vector<std::int64_t> bits = mask.toInts();
    Tensor result = Tensor::zeros(nonzero.dtype(), shape);
    std::int64_t next = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const bool set = packed ? packedBits(bits, i, 1) != 0 : bits[static_cast<std::size_t>(i)] != 0;
        if (!set) continue;
        if (next >= nonzero.count()) context.fail("mask selects more values than nonzero_data holds");
        copyElement(nonzero, next++, result, i);
    }
    if (next != nonzero.count()) context.fail("mask selects fewer values than nonzero_data holds");
    return {result};
}

std::vector<Tensor> castConstant(const OpContext& context) {
    context.expectOutputs(1);
    const Tensor& source = required(context, "source_val");
    const std::string target = context.stringParam("output_dtype", std::string(dataTypeName(DataType::Float32)));
    const std::optional<DataType> type = dataTypeFromName(target);
    if (!type || (*type != DataType::Float32 && *type != DataType::Float16)) {
        context.fail("cannot cast a constant to '" + target + "'");
    }
    return {source.converted(*type)};
}

}  // namespace

const ConstexprTable& constexprTable() {
    static const ConstexprTable table{
        {"constexpr_affine_dequantize", affineDequantize},
        {"constexpr_blockwise_shift_scale", blockwiseShiftScale},
        {"constexpr_cast", castConstant},
        {"constexpr_lut_to_dense", lutToDense},
        {"constexpr_lut_to_sparse", lutToSparse},
        {"constexpr_sparse_blockwise_shift_scale", sparseBlockwiseShiftScale},
        {"constexpr_sparse_to_dense", sparseToDense},
    };
    return table;
}

}  // namespace sonoscribe::mil
