/*
 * Implements the MIL ops einsum and scaled_dot_product_attention as float32 kernels and registers
 * their prepare functions through addAttentionOps. Each prepare function resolves its operands
 * from the OpContext once and returns a closure that does the arithmetic on every run; einsum also
 * parses its equation into an EinsumPlan at that point, so a bad equation fails during
 * preparation. At run time both kernels convert inputs to float32, walk the broadcast batch dims
 * with forEachBroadcast, and hand each contiguous batch slice to matrixProduct.
 */
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "Platform/CoreML/Runtime/Kernels/Gemm.hpp"
#include "Platform/CoreML/Runtime/Kernels/KernelSupport.hpp"

namespace sonoscribe::mil {

namespace {

// C[m, n] = alpha * A[m, k] * op(B) (row-major, B optionally transposed).
void matrixProduct(bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a,
                   const float* b, float* c) {
    // A is stored [m, k], so its leading dimension is k; B is stored [k, n] (ldb n) or, when
    // transposed, [n, k] (ldb k); beta 0 overwrites c instead of accumulating into it.
    gemm(false, transB, m, n, k, alpha, a, k, b, transB ? k : n, 0.0f, c, n);
}

// --- einsum ----------------------------------------------------------------------------------------

// A two-operand einsum that is a batched matrix product: every letter appears in exactly two of the three
// terms (batch letters in all three). Each operand is permuted to [batch, rows, inner] / [batch, inner,
// columns], multiplied, and the product permuted into the output order. Batch dims of size 1 broadcast.
struct EinsumPlan {
    std::vector<std::size_t> permA;    // axes of a: batch, then rows (M), then inner (K)
    std::vector<std::size_t> permB;    // axes of b: batch, then inner, then columns (N)
    std::vector<std::size_t> permOut;  // axes of [batch, M, N] in output order
    // These are letter counts per group, that is, numbers of axes, not element counts; the
    // dimension sizes are only known at run time.
    std::size_t batch = 0, rows = 0, inner = 0, columns = 0;
    std::size_t rankA = 0, rankB = 0;
};

// Example "ik,jk->ij": i is only in a, so it is a row letter; j is only in b, so it is a column
// letter; k is in both operands but not the output, so it is summed (inner). That gives orderA
// "ik", so permA {0,1}, and orderB "kj", so permB {1,0}, which transposes b.
EinsumPlan planEinsum(const std::string& equation) {
    const auto bad = [&](const std::string& why) -> RuntimeError {
        return RuntimeError("einsum equation \"" + equation + "\" is not supported: " + why);
    };
    const std::size_t arrow = equation.find("->");
    const std::size_t comma = equation.find(',');
    // Requires the comma to come before the arrow; a second comma would fall inside b and be
    // rejected by the letter check below.
    if (arrow == std::string::npos || comma == std::string::npos || comma > arrow) {
        throw bad("expected \"<a>,<b>-><output>\"");
    }
    const std::string a = equation.substr(0, comma);
    const std::string b = equation.substr(comma + 1, arrow - comma - 1);
    const std::string out = equation.substr(arrow + 2);
    for (const std::string* term : {&a, &b, &out}) {
        for (std::size_t i = 0; i < term->size(); ++i) {
            const char letter = (*term)[i];
            if (!std::isalpha(static_cast<unsigned char>(letter))) {
                throw bad("'" + std::string(1, letter) + "' is not a letter");
            }
            // Repeated letters within one term (diagonals, traces) cannot be expressed as a
            // permutation plus a matrix product.
            if (term->find(letter, i + 1) != std::string::npos) {
                throw bad("letter '" + std::string(1, letter) + "' repeats within one operand");
            }
        }
    }
    EinsumPlan plan;
    plan.rankA = a.size();
    plan.rankB = b.size();
    std::string batch, rows, inner, columns;
    // Output letters decide batch (in both operands), rows (only in a) and columns (only in b).
    for (char letter : out) {
        const bool inA = a.find(letter) != std::string::npos;
        const bool inB = b.find(letter) != std::string::npos;
        if (inA && inB) batch += letter;
        else if (inA) rows += letter;
        else if (inB) columns += letter;
        else throw bad("output letter '" + std::string(1, letter) + "' is in neither operand");
    }
    // A letter of a that is missing from the output must also appear in b, because only letters
    // shared by both operands can be summed by the product.
    for (char letter : a) {
        if (out.find(letter) != std::string::npos) continue;
        if (b.find(letter) == std::string::npos) {
            throw bad("letter '" + std::string(1, letter) + "' is summed within one operand");
        }
        inner += letter;
    }
    // Letters shared with a were already added to inner by the loop above, so this loop only
    // rejects letters that are only in b.
    for (char letter : b) {
        if (out.find(letter) == std::string::npos && a.find(letter) == std::string::npos) {
            throw bad("letter '" + std::string(1, letter) + "' is summed within one operand");
        }
    }
    const std::string orderA = batch + rows + inner;
    const std::string orderB = batch + inner + columns;
    const std::string productOrder = batch + rows + columns;
    // permA[i] is the axis of a holding the i-th letter of orderA; permOut maps each output axis
    // to its position in [batch, rows, columns].
    for (char letter : orderA) plan.permA.push_back(a.find(letter));
    for (char letter : orderB) plan.permB.push_back(b.find(letter));
    for (char letter : out) plan.permOut.push_back(productOrder.find(letter));
    plan.batch = batch.size();
    plan.rows = rows.size();
    plan.inner = inner.size();
    plan.columns = columns.size();
    return plan;
}

// The result's axis i takes input axis perm[i] together with that axis's contiguous stride, so
// reading through these strides visits the input in permuted order.
Tensor permuted(const Tensor& input, const std::vector<std::size_t>& perm) {
    const std::vector<std::int64_t> own = contiguousStridesOf(input.shape());
    Shape shape;
    std::vector<std::int64_t> strides;
    for (std::size_t axis : perm) {
        shape.push_back(input.dim(axis));
        strides.push_back(own[axis]);
    }
    return gatherStrided(input, shape, strides, 0);
}

Tensor runEinsum(const EinsumPlan& plan, const Tensor& a0, const Tensor& b0) {
    if (a0.rank() != plan.rankA || b0.rank() != plan.rankB) {
        throw RuntimeError("einsum operands " + shapeString(a0.shape()) + " and " + shapeString(b0.shape()) +
                           " do not match the equation's ranks");
    }
    const Tensor a = permuted(asFloat32(a0), plan.permA);
    const Tensor b = permuted(asFloat32(b0), plan.permB);
    // After permutation the leading plan.batch axes of both operands are the batch letters, in the
    // same order.
    const Shape batchA(a.shape().begin(), a.shape().begin() + static_cast<std::ptrdiff_t>(plan.batch));
    const Shape batchB(b.shape().begin(), b.shape().begin() + static_cast<std::ptrdiff_t>(plan.batch));
    const Shape batch = broadcastShapes(batchA, batchB);
    const Shape innerA(a.shape().end() - static_cast<std::ptrdiff_t>(plan.inner), a.shape().end());
    const Shape innerB(b.shape().begin() + static_cast<std::ptrdiff_t>(plan.batch),
                       b.shape().begin() + static_cast<std::ptrdiff_t>(plan.batch + plan.inner));
    // Summed dims must match exactly; only batch dims broadcast.
    if (innerA != innerB) {
        throw RuntimeError("einsum summed dimensions differ: " + shapeString(innerA) + " and " + shapeString(innerB));
    }
    // The permuted operands are contiguous, so groups of axes flatten into single matrix dims. For
    // example, row dims [3, 4] give m = 12.
    const std::int64_t m = product(a.shape(), plan.batch, plan.batch + plan.rows);
    const std::int64_t k = product(innerA, 0, innerA.size());
    const std::int64_t n = product(b.shape(), plan.batch + plan.inner, b.rank());
    // resultShape is batch + row dims + column dims, the productOrder layout that permOut expects.
    Shape resultShape = batch;
    resultShape.insert(resultShape.end(), a.shape().begin() + static_cast<std::ptrdiff_t>(plan.batch),
                       a.shape().begin() + static_cast<std::ptrdiff_t>(plan.batch + plan.rows));
    resultShape.insert(resultShape.end(), b.shape().end() - static_cast<std::ptrdiff_t>(plan.columns), b.shape().end());
    Tensor result = Tensor::allocate(DataType::Float32, resultShape);
    const std::vector<std::int64_t> strides[2] = {broadcastStrides(batchA, batch), broadcastStrides(batchB, batch)};
    // offsets[0] and offsets[1] are the broadcast batch indices into a and b, with size-1 dims
    // repeating. Each is multiplied by the slice size because every batch entry of a permuted
    // operand is one contiguous m×k or k×n block.
    forEachBroadcast(batch, strides, [&](std::int64_t i, const std::int64_t* offsets) {
        matrixProduct(/*transB=*/false, m, n, k, 1.0f, a.data<float>() + offsets[0] * m * k,
                      b.data<float>() + offsets[1] * k * n, result.mutableData<float>() + i * m * n);
    });
    return permuted(result, plan.permOut);
}

Kernel prepareEinsum(const OpContext& context) {
    context.expectOutputs(1);
    const std::vector<Operand> values = context.tupleInput("values");
    if (values.size() != 2) context.fail("einsum takes exactly two values");
    EinsumPlan plan;
    // planEinsum reports errors as RuntimeError; they are rethrown through context.fail so they
    // surface as preparation failures of this op.
    try {
        plan = planEinsum(context.stringParam("equation"));
    } catch (const RuntimeError& error) {
        context.fail(error.what());
    }
    // The plan and operands are captured by value, so the closure does not depend on the OpContext
    // after preparation.
    return [values, plan](RunContext& run) { run.setOutput(0, runEinsum(plan, run.in(values[0]), run.in(values[1]))); };
}

// --- scaled_dot_product_attention --------------------------------------------------------------------

// softmax(Q·Kᵀ/√E + mask)·V over the last two dims, batch dims broadcast. A bool mask marks the positions
// to attend; a float mask is added to the scores.
Tensor attention(const Tensor& q0, const Tensor& k0, const Tensor& v0, const Tensor* mask0) {
    const Tensor q = asFloat32(q0);
    const Tensor k = asFloat32(k0);
    const Tensor v = asFloat32(v0);
    const std::size_t rank = q.rank();
    if (rank < 3 || k.rank() != rank || v.rank() != rank) {
        throw RuntimeError("query, key and value must have the same rank of 3 or more");
    }
    // l is the query length, e the feature width shared by query and key, s the key/value length,
    // and ev the value width.
    const std::int64_t l = q.dim(rank - 2);
    const std::int64_t e = q.dim(rank - 1);
    const std::int64_t s = k.dim(rank - 2);
    const std::int64_t ev = v.dim(rank - 1);
    if (k.dim(rank - 1) != e || v.dim(rank - 2) != s) {
        throw RuntimeError("query " + shapeString(q.shape()) + ", key " + shapeString(k.shape()) + " and value " +
                           shapeString(v.shape()) + " do not fit together");
    }
    const Shape batchQ(q.shape().begin(), q.shape().end() - 2);
    const Shape batchK(k.shape().begin(), k.shape().end() - 2);
    const Shape batchV(v.shape().begin(), v.shape().end() - 2);
    // All three batch prefixes have rank-2 axes, so the combined batch plus the two score dims has
    // exactly rank axes.
    const Shape batch = broadcastShapes(broadcastShapes(batchQ, batchK), batchV);
    Shape scoreShape = batch;
    scoreShape.push_back(l);
    scoreShape.push_back(s);
    Tensor mask;
    std::vector<std::int64_t> maskStrides(rank, 0);
    if (mask0) {
        // A bool mask is kept as stored and read as one byte per element; any other mask type is
        // converted to float32 and added.
        mask = mask0->dtype() == DataType::Bool ? *mask0 : asFloat32(*mask0);
        // Mask dims are matched right-aligned against the scores, and each must be 1 or equal. For
        // example, a mask [1, s] fits scores [b, l, s].
        bool fits = mask.rank() <= rank;
        for (std::size_t d = 0; fits && d < mask.rank(); ++d) {
            const std::int64_t dim = mask.dim(mask.rank() - 1 - d);
            fits = dim == 1 || dim == scoreShape[rank - 1 - d];
        }
        if (!fits) {
            throw RuntimeError("attn_mask " + shapeString(mask.shape()) + " does not broadcast to the scores " +
                               shapeString(scoreShape));
        }
        maskStrides = broadcastStrides(mask.shape(), scoreShape);
    }
    // The batch part of the mask strides goes to forEachBroadcast as a fourth operand; the row and
    // column strides are applied inside the loop.
    const std::vector<std::int64_t> batchMaskStrides(maskStrides.begin(), maskStrides.end() - 2);
    const std::int64_t maskRowStride = maskStrides[rank - 2];
    const std::int64_t maskColumnStride = maskStrides[rank - 1];

    Shape outShape = batch;
    outShape.push_back(l);
    outShape.push_back(ev);
    Tensor result = Tensor::allocate(DataType::Float32, outShape);
    // One l×s score buffer is reused for every batch slice.
    std::vector<float> scores(static_cast<std::size_t>(l * s));
    // For e = 64 the scale is 0.125; e = 0 would otherwise divide by zero.
    const float scale = e > 0 ? 1.0f / std::sqrt(static_cast<float>(e)) : 1.0f;
    const std::vector<std::int64_t> strides[4] = {broadcastStrides(batchQ, batch), broadcastStrides(batchK, batch),
                                                  broadcastStrides(batchV, batch), batchMaskStrides};
    forEachBroadcast(batch, strides, [&](std::int64_t i, const std::int64_t* offsets) {
        // With transB, the key slice stored [s, e] acts as Kᵀ, which gives scale·Q·Kᵀ as [l, s].
        matrixProduct(/*transB=*/true, l, s, e, scale, q.data<float>() + offsets[0] * l * e,
                      k.data<float>() + offsets[1] * s * e, scores.data());
        for (std::int64_t row = 0; row < l; ++row) {
            float* line = scores.data() + row * s;
            if (mask.valid()) {
                const std::int64_t base = offsets[3] + row * maskRowStride;
                if (mask.dtype() == DataType::Bool) {
                    const auto* attend = mask.data<std::uint8_t>() + base;
                    for (std::int64_t c = 0; c < s; ++c) {
                        // Positions not attended get −inf, so exp yields exactly 0 for them in the
                        // softmax below.
                        if (!attend[c * maskColumnStride]) line[c] = -std::numeric_limits<float>::infinity();
                    }
                } else {
                    const float* add = mask.data<float>() + base;
                    for (std::int64_t c = 0; c < s; ++c) line[c] += add[c * maskColumnStride];
                }
            }
            // Subtracting the row maximum keeps every exp at most 1, so large scores cannot
            // overflow.
            const float top = s > 0 ? *std::max_element(line, line + s) : 0.0f;
            float sum = 0.0f;
            for (std::int64_t c = 0; c < s; ++c) {
                line[c] = std::exp(line[c] - top);
                sum += line[c];
            }
            for (std::int64_t c = 0; c < s; ++c) line[c] /= sum;
        }
        // The normalised weights [l, s] times the value slice [s, ev] fill this batch's [l, ev]
        // output slice.
        matrixProduct(/*transB=*/false, l, ev, s, 1.0f, scores.data(), v.data<float>() + offsets[2] * s * ev,
                      result.mutableData<float>() + i * l * ev);
    });
    return result;
}

Kernel prepareScaledDotProductAttention(const OpContext& context) {
    context.expectOutputs(1);
    const Operand query = context.input("query");
    const Operand key = context.input("key");
    const Operand value = context.input("value");
    const Operand mask = context.optionalInput("attn_mask");
    return [=](RunContext& run) {
        // The mask pointer is passed only when the optional attn_mask input was given.
        run.setOutput(0, attention(run.in(query), run.in(key), run.in(value), mask ? &run.in(mask) : nullptr));
    };
}

}  // namespace

void addAttentionOps(OpTable& table) {
    table["einsum"] = prepareEinsum;
    table["scaled_dot_product_attention"] = prepareScaledDotProductAttention;
}

}  // namespace sonoscribe::mil
