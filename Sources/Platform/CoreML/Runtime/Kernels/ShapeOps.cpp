/*
 * Implements the shape-changing MIL operations (reshape, expand_dims, squeeze, transpose, concat,
 * stack, split, slicing, gather, pad, tile, range_1d, fill, shape) as kernels registered by op
 * name. Each prepare function runs against an OpContext: it reads operands and static parameters,
 * rejects malformed ops early, and returns a closure. That closure runs with a RunContext on each
 * execution, reading input tensors and setting outputs. Most kernels work out a target shape plus
 * element strides and a starting offset, then copy raw bytes through gatherStrided or memcpy, so
 * the element type does not matter. pad, fill and the quantized gather write float32, and range_1d
 * writes int32 or float32.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "Platform/CoreML/Runtime/Kernels/KernelSupport.hpp"

namespace sonoscribe::mil {

namespace {

// The shape operand is read inside the closure, not at prepare time, so it may be a tensor
// computed earlier in the same run. For example, input [2,3,4] with requested [0,-1]: the 0 copies
// input dim 1 (3), known becomes 3, and 24 / 3 gives [3,8].
Kernel prepareReshape(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const Operand shapeOperand = context.input("shape");
    return [x, shapeOperand](RunContext& run) {
        const Tensor& input = run.in(x);
        const std::vector<std::int64_t> requested = intsOf(run.in(shapeOperand));
        Shape shape(requested.size());
        // known is the product of every explicit dim. inferred is the position of the single -1,
        // or -1 while none has been seen.
        std::int64_t known = 1;
        std::ptrdiff_t inferred = -1;
        for (std::size_t i = 0; i < requested.size(); ++i) {
            std::int64_t dim = requested[i];
            if (dim == 0) {
                // 0 copies the input dim aligned from the right (1 when there is none).
                const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(input.rank()) -
                                         static_cast<std::ptrdiff_t>(requested.size()) + static_cast<std::ptrdiff_t>(i);
                dim = j >= 0 ? input.dim(static_cast<std::size_t>(j)) : 1;
            }
            if (dim == -1) {
                if (inferred >= 0) throw RuntimeError("reshape allows only one -1");
                inferred = static_cast<std::ptrdiff_t>(i);
                continue;
            }
            if (dim < 0) throw RuntimeError("invalid reshape dimension " + std::to_string(dim));
            shape[i] = dim;
            known *= dim;
        }
        // A zero in the explicit dims makes known 0, so the -1 cannot be solved. The reshape is
        // then rejected rather than dividing by zero.
        if (inferred >= 0) {
            if (known == 0 || input.count() % known != 0) {
                throw RuntimeError("cannot reshape " + shapeString(input.shape()) + " to " + shapeString(requested));
            }
            shape[static_cast<std::size_t>(inferred)] = input.count() / known;
        }
        run.setOutput(0, input.reshaped(shape));
    };
}

// Axes are normalized against the output rank, which is the input rank plus the number of inserted
// axes. For example, input [3,4] with axes [0,3] gives rank 4, and the result is [1,3,4,1].
Kernel prepareExpandDims(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const std::vector<std::int64_t> axes = context.intsParam("axes");
    return [x, axes](RunContext& run) {
        const Tensor& input = run.in(x);
        const std::size_t rank = input.rank() + axes.size();
        std::vector<bool> inserted(rank, false);
        for (std::int64_t axis : axes) {
            const std::size_t a = normalizeAxis(axis, rank);
            // Rejecting duplicates guarantees that exactly axes.size() slots become 1. That leaves
            // input.rank() slots, so next reaches exactly the last input dim.
            if (inserted[a]) throw RuntimeError("expand_dims axis given twice");
            inserted[a] = true;
        }
        Shape shape;
        std::size_t next = 0;
        // Every output slot that was not inserted takes the next input dim in order, so the input
        // dims keep their relative order.
        for (std::size_t d = 0; d < rank; ++d) shape.push_back(inserted[d] ? 1 : input.dim(next++));
        run.setOutput(0, input.reshaped(shape));
    };
}

// Without axes, every size-1 dim is removed. With axes, only the listed dims that have size 1 are
// removed. For example, [1,3,1] becomes [3] with no axes, and [3,1] with axes [0].
Kernel prepareSqueeze(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const bool hasAxes = context.has("axes");
    const std::vector<std::int64_t> axes = hasAxes ? context.intsParam("axes") : std::vector<std::int64_t>{};
    return [x, hasAxes, axes](RunContext& run) {
        const Tensor& input = run.in(x);
        std::vector<bool> drop(input.rank(), false);
        // When axes are given this marks nothing, so only the loop below can mark a dim for
        // dropping.
        for (std::size_t d = 0; d < input.rank(); ++d) drop[d] = !hasAxes && input.dim(d) == 1;
        for (std::int64_t axis : axes) {
            const std::size_t a = normalizeAxis(axis, input.rank());
            drop[a] = input.dim(a) == 1;  // listed axes of another size are left alone
        }
        Shape shape;
        for (std::size_t d = 0; d < input.rank(); ++d) {
            if (!drop[d]) shape.push_back(input.dim(d));
        }
        run.setOutput(0, input.reshaped(shape));
    };
}

// Nothing is reordered here. Output dim k takes input dim perm[k] together with that axis's
// contiguous stride, and gatherStrided reads the input in that order. For example, input [2,3] has
// strides [3,1], and perm [1,0] gives shape [3,2] with strides [1,3].
Kernel prepareTranspose(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const std::vector<std::int64_t> perm = context.intsParam("perm");
    return [x, perm](RunContext& run) {
        const Tensor& input = run.in(x);
        if (perm.size() != input.rank()) throw RuntimeError("perm does not match the input rank");
        const std::vector<std::int64_t> own = contiguousStridesOf(input.shape());
        // perm has exactly rank entries and none may repeat, so every input axis appears exactly
        // once.
        std::vector<bool> seen(perm.size(), false);
        Shape shape;
        std::vector<std::int64_t> strides;
        for (std::int64_t p : perm) {
            const std::size_t axis = normalizeAxis(p, input.rank());
            if (seen[axis]) throw RuntimeError("perm is not a permutation");
            seen[axis] = true;
            shape.push_back(input.dim(axis));
            strides.push_back(own[axis]);
        }
        run.setOutput(0, gatherStrided(input, shape, strides, 0));
    };
}

// Joins tensors of equal rank along `axis`.
Tensor concatenate(const std::vector<Tensor>& parts, std::size_t axis) {
    // at(0) throws on an empty list. The concat and stack kernels refuse empty value lists at
    // prepare time.
    const Tensor& first = parts.at(0);
    Shape shape = first.shape();
    // The joined axis is rebuilt as the sum of each part's length along it.
    shape[axis] = 0;
    for (const Tensor& part : parts) {
        if (part.rank() != first.rank() || part.dtype() != first.dtype()) {
            throw RuntimeError("concatenated values differ in rank or type");
        }
        for (std::size_t d = 0; d < part.rank(); ++d) {
            if (d != axis && part.dim(d) != first.dim(d)) {
                throw RuntimeError("cannot concatenate " + shapeString(first.shape()) + " and " + shapeString(part.shape()));
            }
        }
        shape[axis] += part.dim(axis);
    }
    Tensor result = Tensor::allocate(first.dtype(), shape);
    const std::size_t size = elementSize(first.dtype());
    // Each part is treated as row-major bytes: outer blocks, each part.dim(axis) * inner elements
    // long. For each outer index, the output takes one block from each part in turn. For example,
    // [2,3] and [2,5] joined on axis 1 give outer 2 and inner 1, and each output row holds 3
    // elements of the first part followed by 5 of the second.
    const std::int64_t outer = product(shape, 0, axis);
    const std::int64_t inner = product(shape, axis + 1, shape.size());
    std::byte* out = bytesOf(result);
    for (std::int64_t o = 0; o < outer; ++o) {
        for (const Tensor& part : parts) {
            const std::size_t block = static_cast<std::size_t>(part.dim(axis) * inner) * size;
            std::memcpy(out, bytesOf(part) + static_cast<std::size_t>(o) * block, block);
            out += block;
        }
    }
    return result;
}

// If any operand's dtype differs from the first operand's, every value is converted to float32.
// Otherwise the values keep their shared type. For example, mixing int32 and float16 yields a
// float32 result.
std::vector<Tensor> sameTypeValues(RunContext& run, const std::vector<Operand>& operands) {
    std::vector<Tensor> values;
    bool mixed = false;
    for (const Operand& operand : operands) {
        values.push_back(run.in(operand));
        mixed = mixed || values.back().dtype() != values.front().dtype();
    }
    if (mixed) {
        for (Tensor& value : values) value = asFloat32(value);
    }
    return values;
}

// Stacking inserts a size-1 dim at axis in every value and then concatenates along it. The axis is
// therefore normalized against rank + 1, so it may name the new last position. For example, two
// [3,4] values at axis 1 become [3,1,4] each and join into [3,2,4].
Tensor stackValues(const std::vector<Tensor>& values, std::int64_t axisParam) {
    const Tensor& first = values.at(0);
    const std::size_t axis = normalizeAxis(axisParam, first.rank() + 1);
    std::vector<Tensor> expanded;
    for (const Tensor& value : values) {
        // Shapes must match exactly here, which is stricter than concatenate's check that ignores
        // the joined axis.
        if (value.shape() != first.shape()) throw RuntimeError("stacked values differ in shape");
        Shape shape = value.shape();
        shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(axis), 1);
        expanded.push_back(value.reshaped(shape));
    }
    return concatenate(expanded, axis);
}

// Refusing an empty value list at prepare time keeps the run-time reads of parts[0] in bounds.
Kernel prepareConcat(const OpContext& context) {
    context.expectOutputs(1);
    const std::vector<Operand> values = context.tupleInput("values");
    if (values.empty()) context.fail("concat needs at least one value");
    const std::int64_t axisParam = context.intParam("axis");
    const bool interleave = context.boolParam("interleave", false);
    return [values, axisParam, interleave](RunContext& run) {
        const std::vector<Tensor> parts = sameTypeValues(run, values);
        const std::size_t axis = normalizeAxis(axisParam, parts[0].rank());
        if (!interleave) {
            run.setOutput(0, concatenate(parts, axis));
            return;
        }
        // Interleaving equal shapes = stacking after the axis, then merging the two dims.
        const Tensor stacked = stackValues(parts, static_cast<std::int64_t>(axis) + 1);
        Shape shape = parts[0].shape();
        shape[axis] *= static_cast<std::int64_t>(parts.size());
        run.setOutput(0, stacked.reshaped(shape));
    };
}

Kernel prepareStack(const OpContext& context) {
    context.expectOutputs(1);
    const std::vector<Operand> values = context.tupleInput("values");
    if (values.empty()) context.fail("stack needs at least one value");
    const std::int64_t axisParam = context.intParam("axis");
    return [values, axisParam](RunContext& run) { run.setOutput(0, stackValues(sameTypeValues(run, values), axisParam)); };
}

// The number of outputs must be known at prepare time. It is the length of split_sizes when given,
// otherwise num_splits. The actual lengths are checked against the axis only when the input is
// seen.
Kernel prepareSplit(const OpContext& context) {
    const Operand x = context.input("x");
    const std::int64_t axisParam = context.intParam("axis");
    const std::vector<std::int64_t> sizes = context.intsParam("split_sizes", std::vector<std::int64_t>{});
    const std::int64_t parts = sizes.empty() ? context.intParam("num_splits") : static_cast<std::int64_t>(sizes.size());
    if (parts <= 0) context.fail("split needs num_splits or split_sizes");
    context.expectOutputs(static_cast<std::size_t>(parts));
    return [x, axisParam, sizes, parts](RunContext& run) {
        const Tensor& input = run.in(x);
        const std::size_t axis = normalizeAxis(axisParam, input.rank());
        const std::int64_t length = input.dim(axis);
        std::vector<std::int64_t> lengths = sizes;
        if (lengths.empty()) {
            // Without explicit sizes the axis must divide evenly. For example, a length of 12 in 3
            // parts gives [4,4,4], while a length of 10 in 3 parts is rejected.
            if (length % parts != 0) {
                throw RuntimeError("cannot split " + std::to_string(length) + " into " + std::to_string(parts) + " parts");
            }
            lengths.assign(static_cast<std::size_t>(parts), length / parts);
        }
        std::int64_t total = 0;
        for (std::int64_t l : lengths) {
            if (l < 0) throw RuntimeError("negative split size");
            total += l;
        }
        if (total != length) throw RuntimeError("split sizes do not add up to " + std::to_string(length));
        // Each piece reuses the input's own strides, so it reads the same layout with only the
        // axis length narrowed. For example, with input [2,6], sizes [2,4] and axis 1, the strides
        // are [6,1]. Piece 0 starts at offset 0 with shape [2,2], and piece 1 starts at offset 2
        // with shape [2,4].
        const std::vector<std::int64_t> strides = contiguousStridesOf(input.shape());
        std::int64_t start = 0;
        for (std::size_t p = 0; p < lengths.size(); ++p) {
            Shape shape = input.shape();
            shape[axis] = lengths[p];
            run.setOutput(p, gatherStrided(input, shape, strides, start * strides[axis]));
            start += lengths[p];
        }
    };
}

// Python slicing of one dim: the first index and the count for a step.
void sliceDim(std::int64_t dim, std::int64_t begin, std::int64_t end, std::int64_t step, bool beginMask, bool endMask,
              std::int64_t& first, std::int64_t& count) {
    if (step == 0) throw RuntimeError("slice stride must not be 0");
    if (step > 0) {
        // For a positive step, begin and end are clamped into [0, dim] and count is the ceiling of
        // (end - begin) / step. For example, dim 10, begin -3, end masked and step 2 give begin 7
        // and end 10, so the count is 2 and the indices are 7 and 9.
        begin = beginMask ? 0 : (begin < 0 ? std::max<std::int64_t>(begin + dim, 0) : std::min(begin, dim));
        end = endMask ? dim : (end < 0 ? std::max<std::int64_t>(end + dim, 0) : std::min(end, dim));
        count = end > begin ? (end - begin + step - 1) / step : 0;
    } else {
        // For a negative step, bounds are clamped into [-1, dim-1]. The -1 stands for the position
        // before index 0, so the walk can include index 0. For example, dim 5 with both masks and
        // step -2 gives begin 4, end -1 and count (4+1+2-1)/2 = 3, so the indices are 4, 2 and 0.
        begin = beginMask ? dim - 1 : (begin < 0 ? std::max<std::int64_t>(begin + dim, -1) : std::min(begin, dim - 1));
        end = endMask ? -1 : (end < 0 ? std::max<std::int64_t>(end + dim, -1) : std::min(end, dim - 1));
        count = begin > end ? (begin - end - step - 1) / -step : 0;
    }
    first = begin;
}

// Where a slice_by_index / slice_update slice lies in x: its shape with squeezed dims kept as 1, the same
// without them, the element strides of x along it and the offset of its first element. Bounds clamp as
// Python's do, so a slice never reaches outside x.
struct SliceGeometry {
    Shape shape;
    Shape kept;
    std::vector<std::int64_t> strides;
    std::int64_t offset = 0;
};

// begin and end are required. A missing stride becomes 1 per dim and a missing mask becomes 0 per
// dim inside locate. The operands are fixed at prepare time, but their values are read on every
// run.
struct SliceOperands {
    Operand begin;
    Operand end;
    Operand stride;
    Operand beginMask;
    Operand endMask;
    Operand squeezeMask;

    explicit SliceOperands(const OpContext& context)
        : begin(context.input("begin")),
          end(context.input("end")),
          stride(context.optionalInput("stride")),
          beginMask(context.optionalInput("begin_mask")),
          endMask(context.optionalInput("end_mask")),
          squeezeMask(context.optionalInput("squeeze_mask")) {}

    // Builds the SliceGeometry for input by reading the begin, end, stride and mask values. For
    // example, input [4,6] has strides [6,1]; begin [1,-1], end [3,0] and stride [1,-2] give
    // counts 2 and 3 (indices 5, 3 and 1). That yields offset 1*6 + 5 = 11, shape [2,3] and
    // strides [6,-2].
    SliceGeometry locate(RunContext& run, const Shape& input) const {
        const std::size_t rank = input.size();
        const std::vector<std::int64_t> first = intsOf(run.in(begin));
        const std::vector<std::int64_t> last = intsOf(run.in(end));
        const std::vector<std::int64_t> step = stride ? intsOf(run.in(stride)) : std::vector<std::int64_t>(rank, 1);
        const auto mask = [&](const Operand& operand) {
            std::vector<std::int64_t> values = operand ? run.in(operand).toInts() : std::vector<std::int64_t>(rank, 0);
            if (values.size() != rank) throw RuntimeError("slice masks must have one entry per dimension");
            return values;
        };
        const std::vector<std::int64_t> bm = mask(beginMask);
        const std::vector<std::int64_t> em = mask(endMask);
        const std::vector<std::int64_t> sm = mask(squeezeMask);
        if (first.size() != rank || last.size() != rank || step.size() != rank) {
            throw RuntimeError("slice begin, end and stride must have one entry per dimension of " + shapeString(input));
        }
        const std::vector<std::int64_t> own = contiguousStridesOf(input);
        SliceGeometry geometry;
        for (std::size_t d = 0; d < rank; ++d) {
            std::int64_t start = 0;
            std::int64_t count = 0;
            // A squeezed dim takes begin as a single index, wrapped once if negative. end and step
            // do not affect which element is taken, the index must lie inside the dim, and the dim
            // is left out of kept.
            if (sm[d]) {
                start = first[d] < 0 ? first[d] + input[d] : first[d];
                if (start < 0 || start >= input[d]) throw RuntimeError("squeezed slice index is out of range");
                count = 1;
            } else {
                sliceDim(input[d], first[d], last[d], step[d], bm[d] != 0, em[d] != 0, start, count);
            }
            // An empty slice can clamp its start to dim itself, which is one past the end. So an
            // empty dim adds nothing to the offset, and the callers allocate empty results without
            // reading x.
            if (count > 0) geometry.offset += start * own[d];
            geometry.shape.push_back(count);
            // Multiplying by the step gives negative strides for reversed slices, so the reads
            // walk backwards from offset.
            geometry.strides.push_back(own[d] * step[d]);
            if (!sm[d]) geometry.kept.push_back(count);
        }
        return geometry;
    }
};

// An empty slice is allocated directly instead of being gathered, because its offset need not
// point inside x. The final reshape removes the squeezed dims.
Kernel prepareSliceByIndex(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const SliceOperands slice(context);
    return [=](RunContext& run) {
        const Tensor& input = run.in(x);
        const SliceGeometry geometry = slice.locate(run, input.shape());
        Tensor result = elementCount(geometry.shape) == 0
                            ? Tensor::allocate(input.dtype(), geometry.shape)
                            : gatherStrided(input, geometry.shape, geometry.strides, geometry.offset);
        run.setOutput(0, result.reshaped(geometry.kept));
    };
}

// A copy of x with one slice replaced: how converted models write new rows into a key-value cache.
Kernel prepareSliceUpdate(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const Operand update = context.input("update");
    // This rejects the mismatch at prepare time when both types are statically known tensors. The
    // run-time check below covers the other cases.
    if (x.type.isTensor() && update.type.isTensor() && x.type.dtype != update.type.dtype) {
        context.fail("update is " + update.type.toString() + " but x is " + x.type.toString());
    }
    const SliceOperands slice(context);
    return [=](RunContext& run) {
        const Tensor& input = run.in(x);
        const Tensor& values = run.in(update);
        const SliceGeometry geometry = slice.locate(run, input.shape());
        // The update may either keep the squeezed dims as 1 or omit them. Both forms hold the same
        // elements in the same order, so they are read as one flat run.
        if (values.dtype() != input.dtype() || (values.shape() != geometry.kept && values.shape() != geometry.shape)) {
            throw RuntimeError("update " + std::string(dataTypeName(values.dtype())) + " " +
                               shapeString(values.shape()) + " does not fit the slice " + shapeString(geometry.kept) +
                               " of " + std::string(dataTypeName(input.dtype())) + " " + shapeString(input.shape()));
        }
        // Copying all of x first keeps every element outside the slice. The copy is skipped when x
        // has no bytes.
        Tensor result = Tensor::allocate(input.dtype(), input.shape());
        if (input.byteSize() > 0) std::memcpy(result.mutableRawData(), input.rawData(), input.byteSize());
        const std::size_t size = elementSize(input.dtype());
        const std::byte* from = bytesOf(values);
        std::byte* to = bytesOf(result);
        const std::vector<std::int64_t> strides[1] = {geometry.strides};
        // Visits each position of the slice shape, giving its running index and its offset along
        // geometry.strides. Update element index lands at geometry.offset plus that offset. With a
        // negative stride, update element 0 is written at the highest x position of the slice.
        forEachBroadcast(geometry.shape, strides, [&](std::int64_t index, const std::int64_t* offsets) {
            std::memcpy(to + static_cast<std::size_t>(geometry.offset + offsets[0]) * size,
                        from + static_cast<std::size_t>(index) * size, size);
        });
        run.setOutput(0, std::move(result));
    };
}

// Unlike slice_by_index, nothing is clamped and any range outside the dim throws. A negative begin
// wraps once and a size of -1 runs to the end of the dim. For example, dim 8 with begin -3 and
// size -1 gives first 5 and count 3.
Kernel prepareSliceBySize(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const Operand beginOperand = context.input("begin");
    const Operand sizeOperand = context.input("size");
    return [=](RunContext& run) {
        const Tensor& input = run.in(x);
        const std::vector<std::int64_t> begin = intsOf(run.in(beginOperand));
        const std::vector<std::int64_t> size = intsOf(run.in(sizeOperand));
        if (begin.size() != input.rank() || size.size() != input.rank()) {
            throw RuntimeError("slice begin and size must have one entry per dimension");
        }
        const std::vector<std::int64_t> own = contiguousStridesOf(input.shape());
        Shape shape;
        std::int64_t offset = 0;
        for (std::size_t d = 0; d < input.rank(); ++d) {
            const std::int64_t first = begin[d] < 0 ? begin[d] + input.dim(d) : begin[d];
            const std::int64_t count = size[d] == -1 ? input.dim(d) - first : size[d];
            if (first < 0 || count < 0 || first + count > input.dim(d)) {
                throw RuntimeError("slice [" + std::to_string(begin[d]) + ", size " + std::to_string(size[d]) +
                                   "] is outside dimension " + std::to_string(d) + " of " + shapeString(input.shape()));
            }
            offset += first * own[d];
            shape.push_back(count);
        }
        // The step is always 1, so the input's own strides serve unchanged. An empty result is
        // allocated instead of being gathered.
        run.setOutput(0, elementCount(shape) == 0 ? Tensor::allocate(input.dtype(), shape)
                                                  : gatherStrided(input, shape, own, offset));
    };
}

// Rows of a table kept as 8-bit codes, each widened as it is picked, so the table stays its stored size in memory.
Kernel gatherQuantizedRows(std::shared_ptr<const QuantizedWeights> table, DataType type, Operand indicesOperand,
                           bool allowNegative) {
    // The output shape is the indices' shape followed by the table's trailing dims. Each index
    // widens one row of rowLength floats into the next output slot.
    return [=](RunContext& run) {
        const Tensor& indexTensor = run.in(indicesOperand);
        const std::vector<std::int64_t> indices = intsOf(indexTensor);
        Shape shape = indexTensor.shape();
        shape.insert(shape.end(), table->shape().begin() + 1, table->shape().end());
        Tensor result = Tensor::allocate(DataType::Float32, shape);
        float* out = result.mutableData<float>();
        for (const std::int64_t index : indices) {
            table->widen(checkedIndex(index, table->rows(), allowNegative), 1, out);
            out += table->rowLength();
        }
        // Rows are widened to float32 and converted afterwards only when the declared value type
        // is something else.
        run.setOutput(0, type == DataType::Float32 ? std::move(result) : result.converted(type));
    };
}

Kernel prepareGather(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const Operand indicesOperand = context.input("indices");
    const std::int64_t axisParam = context.intParam("axis", 0);
    const std::int64_t batchDims = context.intParam("batch_dims", 0);
    const bool allowNegative = allowsNegativeIndices(context);
    // Only a gather from a quantized constant along axis 0 with no batch dims takes the row path.
    // An axis equal to -rank also names axis 0.
    if (const std::shared_ptr<const QuantizedWeights> table = context.quantizedConstant(x)) {
        const auto rank = static_cast<std::int64_t>(table->shape().size());
        if ((axisParam == 0 || axisParam == -rank) && batchDims == 0) {
            return gatherQuantizedRows(table, context.quantizedValueType(x), indicesOperand, allowNegative);
        }
        context.constant(x);  // any other gather reads the dense table
    }
    return [=](RunContext& run) {
        const Tensor& input = run.in(x);
        const Tensor& indexTensor = run.in(indicesOperand);
        const std::vector<std::int64_t> indices = intsOf(indexTensor);
        const std::size_t axis = normalizeAxis(axisParam, input.rank());
        // batch_dims must lie in [0, axis] and must not exceed the rank of indices. The leading
        // batch_dims dims of x and of the indices must then match.
        if (batchDims < 0 || static_cast<std::size_t>(batchDims) > axis ||
            static_cast<std::size_t>(batchDims) > indexTensor.rank()) {
            throw RuntimeError("invalid batch_dims " + std::to_string(batchDims));
        }
        const auto b = static_cast<std::size_t>(batchDims);
        for (std::size_t d = 0; d < b; ++d) {
            if (input.dim(d) != indexTensor.dim(d)) throw RuntimeError("gather batch dimensions differ");
        }
        // The output is the x dims before axis, then the index dims after the batch dims, then the
        // x dims after axis. For example, x [2,5,4] with axis 1, indices [2,3] and batch_dims 1
        // gives [2,3,4], with batch 2, outer 1, dim 5, inner 4 and perBatch 6 / 2 = 3.
        Shape shape(input.shape().begin(), input.shape().begin() + static_cast<std::ptrdiff_t>(axis));
        shape.insert(shape.end(), indexTensor.shape().begin() + static_cast<std::ptrdiff_t>(b), indexTensor.shape().end());
        shape.insert(shape.end(), input.shape().begin() + static_cast<std::ptrdiff_t>(axis) + 1, input.shape().end());
        Tensor result = Tensor::allocate(input.dtype(), shape);
        const std::size_t size = elementSize(input.dtype());
        const std::int64_t batch = product(input.shape(), 0, b);
        const std::int64_t outer = product(input.shape(), b, axis);
        const std::int64_t dim = input.dim(axis);
        const std::int64_t inner = product(input.shape(), axis + 1, input.rank());
        // perBatch is the number of indices belonging to each batch entry. A zero batch leaves it
        // 0 instead of dividing by zero.
        const std::int64_t perBatch = batch == 0 ? 0 : static_cast<std::int64_t>(indices.size()) / batch;
        const std::size_t block = static_cast<std::size_t>(inner) * size;
        std::byte* out = bytesOf(result);
        for (std::int64_t n = 0; n < batch; ++n) {
            for (std::int64_t o = 0; o < outer; ++o) {
                // base is the start of the (n, o) slab of dim * inner elements. Each index copies
                // one contiguous block of inner elements out of it.
                const std::byte* base = bytesOf(input) + static_cast<std::size_t>((n * outer + o) * dim) * block;
                for (std::int64_t j = 0; j < perBatch; ++j) {
                    const std::int64_t index =
                        checkedIndex(indices[static_cast<std::size_t>(n * perBatch + j)], dim, allowNegative);
                    std::memcpy(out, base + static_cast<std::size_t>(index) * block, block);
                    out += block;
                }
            }
        }
        run.setOutput(0, std::move(result));
    };
}

// The indices have x's rank and match it on every dim except axis. The output takes the indices'
// shape, with each element picked along axis from the x position it lines up with.
Kernel prepareGatherAlongAxis(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const Operand indicesOperand = context.input("indices");
    const std::int64_t axisParam = context.intParam("axis", 0);
    const bool allowNegative = allowsNegativeIndices(context);
    return [=](RunContext& run) {
        const Tensor& input = run.in(x);
        const Tensor& indexTensor = run.in(indicesOperand);
        const std::vector<std::int64_t> indices = intsOf(indexTensor);
        const std::size_t axis = normalizeAxis(axisParam, input.rank());
        if (indexTensor.rank() != input.rank()) throw RuntimeError("indices must have the rank of x");
        for (std::size_t d = 0; d < input.rank(); ++d) {
            if (d != axis && indexTensor.dim(d) != input.dim(d)) {
                throw RuntimeError("indices " + shapeString(indexTensor.shape()) + " do not fit x " +
                                   shapeString(input.shape()));
            }
        }
        std::vector<std::int64_t> strides = contiguousStridesOf(input.shape());
        const std::int64_t axisStride = strides[axis];
        // Zeroing the axis stride makes each offset give the x position with its axis coordinate
        // dropped. This also lets the walk follow the indices' shape even where its axis length
        // differs from x's. The chosen index is then added times axisStride. For example, x [2,3]
        // with axis 1 and index 2 at position (1,0) reads offset 3 + 2 = 5, which is x[1][2].
        strides[axis] = 0;
        Tensor result = Tensor::allocate(input.dtype(), indexTensor.shape());
        const std::size_t size = elementSize(input.dtype());
        const std::vector<std::int64_t> all[1] = {strides};
        forEachBroadcast(indexTensor.shape(), all, [&](std::int64_t i, const std::int64_t* offsets) {
            const std::int64_t index =
                checkedIndex(indices[static_cast<std::size_t>(i)], input.dim(axis), allowNegative);
            std::memcpy(bytesOf(result) + static_cast<std::size_t>(i) * size,
                        bytesOf(input) + static_cast<std::size_t>(offsets[0] + index * axisStride) * size, size);
        });
        run.setOutput(0, std::move(result));
    };
}

Kernel preparePad(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const Operand padOperand = context.input("pad");
    const std::string mode = context.stringParam("mode", std::string("constant"));
    // The mode is checked once at prepare time, so the run-time loop only chooses among the three
    // accepted modes.
    if (mode != "constant" && mode != "reflect" && mode != "replicate") context.fail("unknown pad mode \"" + mode + "\"");
    const float constant = context.floatParam("constant_val", 0.0f);
    return [=](RunContext& run) {
        // Converting x to float32 makes the result float32 whatever x's type.
        const Tensor input = asFloat32(run.in(x));
        const std::vector<std::int64_t> pad = intsOf(run.in(padOperand));
        if (pad.size() % 2 != 0 || pad.size() / 2 > input.rank()) throw RuntimeError("pad has an invalid length");
        // pad holds (before, after) pairs for the last pad.size()/2 dims, and any leading dims
        // stay unpadded. For example, x [2,3,4] with pad [1,1,2,0] gives first 1 and shape
        // [2,5,6].
        const std::size_t first = input.rank() - pad.size() / 2;
        Shape shape = input.shape();
        std::vector<std::int64_t> before(input.rank(), 0);
        for (std::size_t d = first; d < input.rank(); ++d) {
            before[d] = pad[2 * (d - first)];
            const std::int64_t after = pad[2 * (d - first) + 1];
            const std::int64_t dim = input.dim(d);
            if (before[d] < 0 || after < 0) throw RuntimeError("negative padding");
            // Reflection mirrors around the edge element without repeating it, so each side can
            // add at most dim - 1 elements.
            if (mode == "reflect" && (before[d] > dim - 1 || after > dim - 1)) {
                throw RuntimeError("reflect padding must be smaller than the dimension");
            }
            if (mode == "replicate" && dim == 0 && (before[d] > 0 || after > 0)) {
                throw RuntimeError("cannot replicate an empty dimension");
            }
            shape[d] = dim + before[d] + after;
        }
        Tensor result = Tensor::allocate(DataType::Float32, shape);
        const std::vector<std::int64_t> own = contiguousStridesOf(input.shape());
        const float* in = input.data<float>();
        float* out = result.mutableData<float>();
        std::vector<std::int64_t> index(shape.size(), 0);
        // Walks the output in row-major order with index as an odometer (bumped at the bottom),
        // mapping each coordinate back to a source position.
        for (std::int64_t i = 0; i < result.count(); ++i) {
            std::int64_t offset = 0;
            bool outside = false;
            for (std::size_t d = 0; d < shape.size(); ++d) {
                std::int64_t source = index[d] - before[d];
                const std::int64_t dim = input.dim(d);
                if (source < 0 || source >= dim) {
                    if (mode == "constant") {
                        outside = true;
                        break;
                    }
                    if (mode == "reflect") {
                        // For example, with dim 4, reflect maps source -2 to 2 and source 5 to 2*3
                        // - 5 = 1. Replicate clamps the source to the nearest edge. In constant
                        // mode, one outside coordinate is enough to write the constant.
                        source = source < 0 ? -source : 2 * (dim - 1) - source;
                    } else {
                        source = source < 0 ? 0 : dim - 1;
                    }
                }
                offset += source * own[d];
            }
            out[i] = outside ? constant : in[offset];
            for (std::size_t d = shape.size(); d-- > 0;) {
                if (++index[d] < shape[d]) break;
                index[d] = 0;
            }
        }
        run.setOutput(0, std::move(result));
    };
}

// Tiles one dim per pass and skips reps of 1. Each pass copies every outer block reps[d] times in
// a row. For example, [2,3] with reps [1,2] copies row 0 twice, then row 1 twice, giving [2,6].
Kernel prepareTile(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const Operand repsOperand = context.input("reps");
    return [=](RunContext& run) {
        Tensor current = run.in(x);
        const std::vector<std::int64_t> reps = intsOf(run.in(repsOperand));
        if (reps.size() != current.rank()) throw RuntimeError("reps must have one entry per dimension");
        const std::size_t size = elementSize(current.dtype());
        for (std::size_t d = 0; d < reps.size(); ++d) {
            if (reps[d] < 0) throw RuntimeError("tile reps must not be negative");
            if (reps[d] == 1) continue;
            Shape shape = current.shape();
            shape[d] *= reps[d];
            Tensor next = Tensor::allocate(current.dtype(), shape);
            const std::int64_t outer = product(shape, 0, d);
            // The dims after d are still untiled during pass d, so this block is exactly one
            // contiguous slab of current. A rep of 0 writes nothing and leaves a zero-length dim.
            const std::size_t block = static_cast<std::size_t>(current.dim(d) * product(shape, d + 1, shape.size())) * size;
            std::byte* out = bytesOf(next);
            for (std::int64_t o = 0; o < outer; ++o) {
                for (std::int64_t r = 0; r < reps[d]; ++r, out += block) {
                    std::memcpy(out, bytesOf(current) + static_cast<std::size_t>(o) * block, block);
                }
            }
            current = std::move(next);
        }
        run.setOutput(0, std::move(current));
    };
}

Kernel prepareRange(const OpContext& context) {
    context.expectOutputs(1);
    const Operand start = context.input("start");
    const Operand end = context.input("end");
    const Operand step = context.input("step");
    return [=](RunContext& run) {
        const Tensor& s = run.in(start);
        const double first = s.valueAt(0);
        const double last = run.in(end).valueAt(0);
        const double delta = run.in(step).valueAt(0);
        if (delta == 0.0 || !std::isfinite(first) || !std::isfinite(last) || !std::isfinite(delta)) {
            throw RuntimeError("range_1d needs finite bounds and a non-zero step");
        }
        // The count is the ceiling of (end - start) / step, floored at 0. For example, 0 to 5 by 2
        // gives 3 values (0, 2, 4), and 5 to 0 by -2 gives 3 values (5, 3, 1).
        const double length = std::ceil((last - first) / delta);
        if (length > 1e9) throw RuntimeError("range_1d is too long");
        const auto count = static_cast<std::int64_t>(std::max(0.0, length));
        // The output type follows start alone: float32 when start is a float type, otherwise
        // int32, with each value truncated toward zero.
        const bool integer = !isFloatType(s.dtype());
        Tensor result = Tensor::allocate(integer ? DataType::Int32 : DataType::Float32, {count});
        for (std::int64_t i = 0; i < count; ++i) {
            const double v = first + static_cast<double>(i) * delta;
            if (integer) {
                result.mutableData<std::int32_t>()[i] = static_cast<std::int32_t>(v);
            } else {
                result.mutableData<float>()[i] = static_cast<float>(v);
            }
        }
        run.setOutput(0, std::move(result));
    };
}

// The shape comes from a run-time tensor, and the result is float32 filled with the value
// parameter, which defaults to 0.
Kernel prepareFill(const OpContext& context) {
    context.expectOutputs(1);
    const Operand shapeOperand = context.input("shape");
    const float value = context.floatParam("value", 0.0f);
    return [=](RunContext& run) {
        const std::vector<std::int64_t> shape = intsOf(run.in(shapeOperand));
        Tensor result = Tensor::allocate(DataType::Float32, shape);
        std::fill(result.mutableData<float>(), result.mutableData<float>() + result.count(), value);
        run.setOutput(0, std::move(result));
    };
}

// Produces a 1-D int32 tensor with one entry per dim of x, each dim narrowed to int32.
Kernel prepareShape(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    return [x](RunContext& run) {
        const Tensor& input = run.in(x);
        Tensor result = Tensor::allocate(DataType::Int32, {static_cast<std::int64_t>(input.rank())});
        for (std::size_t d = 0; d < input.rank(); ++d) {
            result.mutableData<std::int32_t>()[d] = static_cast<std::int32_t>(input.dim(d));
        }
        run.setOutput(0, std::move(result));
    };
}

}  // namespace

// Binds each MIL op name to its prepare function, which the runtime calls to build a kernel for an
// op of that name.
void addShapeOps(OpTable& table) {
    table["reshape"] = prepareReshape;
    table["expand_dims"] = prepareExpandDims;
    table["squeeze"] = prepareSqueeze;
    table["transpose"] = prepareTranspose;
    table["concat"] = prepareConcat;
    table["stack"] = prepareStack;
    table["split"] = prepareSplit;
    table["slice_by_index"] = prepareSliceByIndex;
    table["slice_by_size"] = prepareSliceBySize;
    table["slice_update"] = prepareSliceUpdate;
    table["gather"] = prepareGather;
    table["gather_along_axis"] = prepareGatherAlongAxis;
    table["pad"] = preparePad;
    table["tile"] = prepareTile;
    table["range_1d"] = prepareRange;
    table["fill"] = prepareFill;
    table["shape"] = prepareShape;
}

}  // namespace sonoscribe::mil
