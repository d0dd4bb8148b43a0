/*
 * Each preparer reads its operands and parameters from the OpContext once and checks what it can
 * before any run. It then returns a Kernel lambda that captures those values by copy and, on each
 * run, fetches the input from the RunContext, checks shapes and publishes one new tensor through
 * setOutput(0). Reverse and sliding_windows describe their output as a strided walk over the input
 * (shape, per-dim strides, start offset) and let gatherStrided do the copying. Reverse_sequence,
 * band_part, fill_like and the two block moves copy whole elements by byte size, so they handle
 * every dtype without any arithmetic on values. Flatten2d and reshape_like build their output with
 * reshaped, and addLayoutOps registers every preparer under its op name.
 */
#include <algorithm>
#include <cstring>

#include "Platform/CoreML/Runtime/Kernels/KernelSupport.hpp"

namespace sonoscribe::mil {

namespace {

Kernel prepareReverse(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    // With no "axes" parameter, every dim is flipped. Otherwise only the listed axes are flipped,
    // and an axis listed twice is simply set to true again.
    const bool all = !context.has("axes");
    const std::vector<std::int64_t> axes = all ? std::vector<std::int64_t>{} : context.intsParam("axes");
    return [=](RunContext& run) {
        const Tensor& input = run.in(x);
        std::vector<bool> flip(input.rank(), all);
        // Each listed axis is normalized against the run-time rank, so the same kernel accepts
        // inputs of any rank.
        for (std::int64_t axis : axes) flip[normalizeAxis(axis, input.rank())] = true;
        std::vector<std::int64_t> strides = contiguousStridesOf(input.shape());
        std::int64_t offset = 0;
        for (std::size_t d = 0; d < input.rank(); ++d) {
            // A dim of length 0 is skipped, because (0 - 1) * stride would move the start offset
            // before the data.
            if (!flip[d] || input.dim(d) == 0) continue;
            // Flipping a dim starts it at its last index and walks backwards. Example: shape [2,
            // 3] flipping axis 1 gives strides [3, -1] and offset 2, so row 0 reads elements 2, 1,
            // 0.
            offset += (input.dim(d) - 1) * strides[d];
            strides[d] = -strides[d];
        }
        run.setOutput(0, gatherStrided(input, input.shape(), strides, offset));
    };
}

Kernel prepareReverseSequence(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const Operand lengthsOperand = context.input("lengths");
    const std::int64_t seqAxisParam = context.intParam("seq_axis", 0);
    const std::int64_t batchAxisParam = context.intParam("batch_axis", 0);
    return [=](RunContext& run) {
        const Tensor& input = run.in(x);
        const std::vector<std::int64_t> lengths = intsOf(run.in(lengthsOperand));
        const std::size_t seqAxis = normalizeAxis(seqAxisParam, input.rank());
        const std::size_t batchAxis = normalizeAxis(batchAxisParam, input.rank());
        // The batch axis picks the length and the sequence axis is reversed, so they must be
        // different dims.
        if (seqAxis == batchAxis) throw RuntimeError("seq_axis and batch_axis must differ");
        const std::int64_t steps = input.dim(seqAxis);
        if (static_cast<std::int64_t>(lengths.size()) != input.dim(batchAxis)) {
            throw RuntimeError("lengths must have one entry per batch (" + std::to_string(input.dim(batchAxis)) + ")");
        }
        // A length of 0 leaves that batch unchanged, and a length equal to steps reverses the
        // whole sequence. Lengths outside [0, steps] would read outside the sequence.
        for (std::int64_t length : lengths) {
            if (length < 0 || length > steps) {
                throw RuntimeError("length " + std::to_string(length) + " is outside the sequence of " +
                                   std::to_string(steps));
            }
        }
        const std::vector<std::int64_t> strides = contiguousStridesOf(input.shape());
        const std::size_t size = elementSize(input.dtype());
        Tensor result = Tensor::allocate(input.dtype(), input.shape());
        for (std::int64_t i = 0; i < input.count(); ++i) {
            // The coordinates along the sequence and batch axes are recovered from the flat index
            // using row-major strides.
            const std::int64_t t = i / strides[seqAxis] % steps;
            const std::int64_t batch = i / strides[batchAxis] % input.dim(batchAxis);
            const std::int64_t length = lengths[static_cast<std::size_t>(batch)];
            // Within the first `length` steps, t reads from length - 1 - t, and later steps are
            // copied in place. Example: length 4, t = 1 gives an offset of (4 - 1 - 2) = +1 step,
            // so t reads step 2.
            const std::int64_t source = t < length ? i + (length - 1 - 2 * t) * strides[seqAxis] : i;
            std::memcpy(bytesOf(result) + static_cast<std::size_t>(i) * size,
                        bytesOf(input) + static_cast<std::size_t>(source) * size, size);
        }
        run.setOutput(0, std::move(result));
    };
}

Kernel prepareSlidingWindows(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const std::int64_t axisParam = context.intParam("axis");
    const std::int64_t size = context.intParam("size");
    const std::int64_t stride = context.intParam("stride", 1);
    // This check runs at prepare time, since both values are constant parameters.
    if (size < 1 || stride < 1) context.fail("size and stride must be at least 1");
    return [=](RunContext& run) {
        const Tensor& input = run.in(x);
        const std::size_t axis = normalizeAxis(axisParam, input.rank());
        // The window must fit in the axis at least once, or the window count below would be zero
        // or negative.
        if (size > input.dim(axis)) {
            throw RuntimeError("window size " + std::to_string(size) + " exceeds the axis of " +
                               std::to_string(input.dim(axis)));
        }
        const std::vector<std::int64_t> own = contiguousStridesOf(input.shape());
        Shape shape = input.shape();
        std::vector<std::int64_t> strides = own;
        // Example: axis length 10, size 4, stride 3 gives (10 - 4) / 3 + 1 = 3 windows, starting
        // at 0, 3 and 6. Any leftover tail shorter than a window is dropped.
        shape[axis] = (input.dim(axis) - size) / stride + 1;
        // The outer axis jumps `stride` elements from one window start to the next.
        strides[axis] = own[axis] * stride;
        shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(axis) + 1, size);
        // The new axis sits right after the window axis and steps one element at a time, so that
        // element (w, j) reads position w * stride + j.
        strides.insert(strides.begin() + static_cast<std::ptrdiff_t>(axis) + 1, own[axis]);
        run.setOutput(0, gatherStrided(input, shape, strides, 0));
    };
}

Kernel prepareBandPart(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    // A negative bound means that side of the diagonal is unlimited, so the defaults of -1 keep
    // the whole matrix.
    const std::int64_t lower = context.intParam("lower", -1);
    const std::int64_t upper = context.intParam("upper", -1);
    return [=](RunContext& run) {
        const Tensor& input = run.in(x);
        if (input.rank() < 2) throw RuntimeError("band_part needs rank 2 or more");
        const std::int64_t rows = input.dim(input.rank() - 2);
        const std::int64_t columns = input.dim(input.rank() - 1);
        const std::size_t size = elementSize(input.dtype());
        Tensor result = Tensor::allocate(input.dtype(), input.shape());
        // The whole input is copied first, and then only the elements outside the band are
        // cleared.
        std::memcpy(result.mutableRawData(), input.rawData(), input.byteSize());
        // Zero has an all-zero bit pattern in every runtime type.
        std::byte* out = bytesOf(result);
        // When rows or columns is 0, count is 0 and the loop never reaches the modulo.
        for (std::int64_t i = 0; i < input.count(); ++i) {
            // n is the column and m the row within the innermost matrix. Leading dims only repeat
            // the same pattern.
            const std::int64_t n = i % columns;
            const std::int64_t m = i / columns % rows;
            // lower limits how far below the diagonal an element may be (m - n), and upper limits
            // how far above it (n - m). Example: lower 0 with upper -1 clears everything below the
            // diagonal.
            const bool keep = (lower < 0 || m - n <= lower) && (upper < 0 || n - m <= upper);
            if (!keep) std::memset(out + static_cast<std::size_t>(i) * size, 0, size);
        }
        run.setOutput(0, std::move(result));
    };
}

Kernel prepareFlatten2d(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const std::int64_t axisParam = context.intParam("axis", 1);
    return [=](RunContext& run) {
        const Tensor& input = run.in(x);
        const auto rank = static_cast<std::int64_t>(input.rank());
        // axis may equal rank, so this range is one wider than a normal axis range. In that case
        // the second output dim covers no input dims.
        if (axisParam < -rank || axisParam > rank) {
            throw RuntimeError("axis " + std::to_string(axisParam) + " is out of range for rank " +
                               std::to_string(rank));
        }
        const auto axis = static_cast<std::size_t>(axisParam < 0 ? axisParam + rank : axisParam);
        // Example: shape [2, 3, 4] with axis -2 normalizes to 1, giving [2, 12].
        run.setOutput(0, input.reshaped({product(input.shape(), 0, axis), product(input.shape(), axis, input.rank())}));
    };
}

Kernel prepareReshapeLike(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    // Each reference tensor contributes a run of its dims, taken in order.
    const std::vector<Operand> references = context.tupleInput("ref_tensors");
    // begins, ends and end_masks must be constants with one single value per reference. Any
    // mismatch fails at prepare time.
    const auto scalars = [&](const std::string& name) {
        std::vector<std::int64_t> values;
        for (const Operand& operand : context.tupleInput(name)) {
            const Tensor& value = context.constant(operand);
            if (value.count() != 1) context.fail("'" + name + "' must hold single values");
            values.push_back(value.intAt(0));
        }
        if (values.size() != references.size()) context.fail("'" + name + "' needs one entry per reference tensor");
        return values;
    };
    const std::vector<std::int64_t> begins = scalars("begins");
    const std::vector<std::int64_t> ends = scalars("ends");
    const std::vector<std::int64_t> endMasks = scalars("end_masks");
    return [=](RunContext& run) {
        Shape shape;
        for (std::size_t i = 0; i < references.size(); ++i) {
            const Shape& reference = run.in(references[i]).shape();
            const auto rank = static_cast<std::int64_t>(reference.size());
            // A negative index counts from the end, and the result is clamped into [0, rank], so
            // out-of-range bounds never index past the reference shape.
            const auto clamp = [rank](std::int64_t at) {
                return std::clamp(at < 0 ? at + rank : at, std::int64_t{0}, rank);
            };
            const std::int64_t begin = clamp(begins[i]);
            // A nonzero end mask takes every dim up to the end and ignores ends[i].
            const std::int64_t end = endMasks[i] ? rank : clamp(ends[i]);
            // Example: reference [5, 6, 7] with begin 1 and end -1 (giving 2) appends just 6. If
            // begin >= end, nothing is appended.
            for (std::int64_t d = begin; d < end; ++d) shape.push_back(reference[static_cast<std::size_t>(d)]);
        }
        run.setOutput(0, run.in(x).reshaped(shape));
    };
}

Kernel prepareFillLike(const OpContext& context) {
    context.expectOutputs(1);
    const Operand reference = context.input("ref_tensor");
    // "value" is optional. Without it, the fill is a float32 zero.
    const Tensor* given = context.constTensor("value");
    Tensor value = Tensor::zeros(DataType::Float32, {});
    if (given) {
        if (given->count() != 1) context.fail("input 'value' must be a single value");
        // The single value is reshaped to a scalar, so a value given as [1] or [1, 1] behaves the
        // same.
        value = given->reshaped({});
    }
    return [=](RunContext& run) {
        const Shape& shape = run.in(reference).shape();
        // The output takes the value's dtype and the reference's run-time shape. The reference's
        // own data is never read.
        Tensor result = Tensor::allocate(value.dtype(), shape);
        const std::size_t size = elementSize(value.dtype());
        for (std::int64_t i = 0; i < result.count(); ++i) {
            std::memcpy(bytesOf(result) + static_cast<std::size_t>(i) * size, value.rawData(), size);
        }
        run.setOutput(0, std::move(result));
    };
}

// Moves blocks of the two spatial dims of [N, C, H, W] into the batch (TensorFlow order: the block
// position is the outer part of the new batch index) and back.
struct BlockGeometry {
    // These are block sizes along H and W. A value of 1 means that dim is not split.
    std::int64_t blockH = 1, blockW = 1;
    std::int64_t before[2] = {0, 0};  // paddings or crops, (top, left)
    std::int64_t after[2] = {0, 0};   // (bottom, right)
};

// Reads block_shape and the flattened edge list named by `edges`, ordered [top, bottom, left,
// right]. Both are prepare-time parameters.
BlockGeometry blockGeometry(const OpContext& context, const char* edges) {
    const std::vector<std::int64_t> block = context.intsParam("block_shape");
    const std::vector<std::int64_t> pairs = context.intsParam(edges);
    if (block.size() != 2 || block[0] < 1 || block[1] < 1) context.fail("block_shape must be two sizes >= 1");
    // The size test comes first, so min_element only runs when there are exactly four entries.
    if (pairs.size() != 4 || *std::min_element(pairs.begin(), pairs.end()) < 0) {
        context.fail(std::string(edges) + " must be [[top, bottom], [left, right]] with no negative entry");
    }
    BlockGeometry g;
    g.blockH = block[0];
    g.blockW = block[1];
    g.before[0] = pairs[0];
    g.after[0] = pairs[1];
    g.before[1] = pairs[2];
    g.after[1] = pairs[3];
    return g;
}

Kernel prepareSpaceToBatch(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const BlockGeometry g = blockGeometry(context, "paddings");
    return [=](RunContext& run) {
        const Tensor& input = run.in(x);
        if (input.rank() != 4) throw RuntimeError("space_to_batch needs [N, C, H, W]");
        const std::int64_t n = input.dim(0), c = input.dim(1), h = input.dim(2), w = input.dim(3);
        const std::int64_t paddedH = h + g.before[0] + g.after[0];
        const std::int64_t paddedW = w + g.before[1] + g.after[1];
        // Padding must make both spatial dims divisible by the block, or the block grid would not
        // tile them.
        if (paddedH % g.blockH != 0 || paddedW % g.blockW != 0) {
            throw RuntimeError("padded size " + std::to_string(paddedH) + "x" + std::to_string(paddedW) +
                               " is not a multiple of the block");
        }
        const std::int64_t outH = paddedH / g.blockH, outW = paddedW / g.blockW;
        // The result starts zeroed, so positions that fall in the padding stay zero when the loop
        // skips them.
        Tensor result = Tensor::zeros(input.dtype(), {g.blockH * g.blockW * n, c, outH, outW});
        const std::size_t size = elementSize(input.dtype());
        // The loops nest in output order: block row, block column, (sample, channel) plane, then
        // row and column. So `at` walks the output contiguously, and output batch (bh * blockW +
        // bw) * n + sample holds block (bh, bw).
        std::int64_t at = 0;
        for (std::int64_t bh = 0; bh < g.blockH; ++bh) {
            for (std::int64_t bw = 0; bw < g.blockW; ++bw) {
                for (std::int64_t plane = 0; plane < n * c; ++plane) {
                    for (std::int64_t oh = 0; oh < outH; ++oh) {
                        for (std::int64_t ow = 0; ow < outW; ++ow, ++at) {
                            // Example: blockH 2 with top padding 1. Row oh = 0 of block row 0 maps
                            // to ih = -1, which is padding and is skipped. Block row 1 maps to ih
                            // = 0.
                            const std::int64_t ih = oh * g.blockH + bh - g.before[0];
                            const std::int64_t iw = ow * g.blockW + bw - g.before[1];
                            if (ih < 0 || ih >= h || iw < 0 || iw >= w) continue;
                            const std::int64_t from = (plane * h + ih) * w + iw;
                            std::memcpy(bytesOf(result) + static_cast<std::size_t>(at) * size,
                                        bytesOf(input) + static_cast<std::size_t>(from) * size, size);
                        }
                    }
                }
            }
        }
        run.setOutput(0, std::move(result));
    };
}

Kernel prepareBatchToSpace(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const BlockGeometry g = blockGeometry(context, "crops");
    return [=](RunContext& run) {
        const Tensor& input = run.in(x);
        if (input.rank() != 4) throw RuntimeError("batch_to_space needs [N, C, H, W]");
        const std::int64_t blocks = g.blockH * g.blockW;
        // The batch holds blocks * n images, one set of n per block position.
        if (input.dim(0) % blocks != 0) throw RuntimeError("the batch is not a multiple of the block");
        const std::int64_t n = input.dim(0) / blocks, c = input.dim(1), h = input.dim(2), w = input.dim(3);
        const std::int64_t outH = h * g.blockH - g.before[0] - g.after[0];
        const std::int64_t outW = w * g.blockW - g.before[1] - g.after[1];
        // Crops larger than the assembled size are rejected. Zero-sized output is allowed.
        if (outH < 0 || outW < 0) throw RuntimeError("crops exceed the output");
        // No zeroing is needed, because every output element is written below.
        Tensor result = Tensor::allocate(input.dtype(), {n, c, outH, outW});
        const std::size_t size = elementSize(input.dtype());
        std::int64_t at = 0;
        for (std::int64_t plane = 0; plane < n * c; ++plane) {
            for (std::int64_t oh = 0; oh < outH; ++oh) {
                for (std::int64_t ow = 0; ow < outW; ++ow, ++at) {
                    const std::int64_t ph = oh + g.before[0];
                    const std::int64_t pw = ow + g.before[1];
                    // ph and pw are positions in the uncropped assembled image. ph % blockH and pw
                    // % blockW choose the block, which selects the batch group, and ph / blockH
                    // and pw / blockW choose the pixel inside that block's image. Example: block 2
                    // x 2 with ph 3, pw 2 reads group 2, row 1, column 1.
                    const std::int64_t sourcePlane = ((ph % g.blockH) * g.blockW + pw % g.blockW) * n * c + plane;
                    const std::int64_t from = (sourcePlane * h + ph / g.blockH) * w + pw / g.blockW;
                    std::memcpy(bytesOf(result) + static_cast<std::size_t>(at) * size,
                                bytesOf(input) + static_cast<std::size_t>(from) * size, size);
                }
            }
        }
        run.setOutput(0, std::move(result));
    };
}

}  // namespace

// Each op name maps to its preparer, and an existing entry with the same name is replaced.
void addLayoutOps(OpTable& table) {
    table["reverse"] = prepareReverse;
    table["reverse_sequence"] = prepareReverseSequence;
    table["sliding_windows"] = prepareSlidingWindows;
    table["band_part"] = prepareBandPart;
    table["flatten2d"] = prepareFlatten2d;
    table["reshape_like"] = prepareReshapeLike;
    table["fill_like"] = prepareFillLike;
    table["space_to_batch"] = prepareSpaceToBatch;
    table["batch_to_space"] = prepareBatchToSpace;
}

}  // namespace sonoscribe::mil
