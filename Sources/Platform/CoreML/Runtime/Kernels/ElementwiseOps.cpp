/*
 * Provides the elementwise ops: broadcasting binary arithmetic, comparisons and logic, float and
 * int unary functions, parameterised activations, cast and select. addElementwiseOps adds them all
 * to an OpTable. Each preparer reads its operands and parameters once and returns a kernel that
 * picks its arithmetic from the inputs' runtime dtypes. Binary kernels run through binaryLoop,
 * which splits work with forEachRange or forEachRows. Unary kernels go through mapFloat or
 * mapArray, which write over the input's buffer when the input dies at this step and allocate a
 * new float32 tensor otherwise.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "Platform/CoreML/Runtime/Kernels/KernelSupport.hpp"
#include "Platform/CoreML/Runtime/Kernels/VectorMath.hpp"

namespace sonoscribe::mil {

namespace {

// --- binary ----------------------------------------------------------------------------------------

enum class Binary {
    // Order matters: isComparison and isLogical test ranges of this enum, so the comparisons must
    // stay contiguous and the logical ops must stay last.
    add, sub, mul, realDiv, floorDiv, mod, pow, maximum, minimum,
    equal, notEqual, less, lessEqual, greater, greaterEqual,
    logicalAnd, logicalOr, logicalXor,
};

constexpr bool isComparison(Binary op) { return op >= Binary::equal && op <= Binary::greaterEqual; }
constexpr bool isLogical(Binary op) { return op >= Binary::logicalAnd; }

template <Binary op>
float floatBinary(float a, float b) {
    if constexpr (op == Binary::add) return a + b;
    if constexpr (op == Binary::sub) return a - b;
    if constexpr (op == Binary::mul) return a * b;
    if constexpr (op == Binary::realDiv) return a / b;
    if constexpr (op == Binary::floorDiv) return std::floor(a / b);
    if constexpr (op == Binary::mod) {
        const float r = std::fmod(a, b);
        // The result takes the sign of the divisor: -7 mod 3 gives fmod -1, the signs differ, so
        // the result is -1 + 3 = 2.
        return (r != 0.0f && ((r < 0.0f) != (b < 0.0f))) ? r + b : r;
    }
    if constexpr (op == Binary::pow) return std::pow(a, b);
    // A NaN in a is returned by the test. A NaN in b makes a > b false and returns b, so a NaN on
    // either side comes out.
    if constexpr (op == Binary::maximum) return std::isnan(a) || a > b ? a : b;
    if constexpr (op == Binary::minimum) return std::isnan(a) || a < b ? a : b;
    // Comparisons and logic yield 1.0f or 0.0f, later cast to the Bool output type.
    if constexpr (op == Binary::equal) return a == b;
    if constexpr (op == Binary::notEqual) return a != b;
    if constexpr (op == Binary::less) return a < b;
    if constexpr (op == Binary::lessEqual) return a <= b;
    if constexpr (op == Binary::greater) return a > b;
    if constexpr (op == Binary::greaterEqual) return a >= b;
    if constexpr (op == Binary::logicalAnd) return (a != 0.0f) && (b != 0.0f);
    if constexpr (op == Binary::logicalOr) return (a != 0.0f) || (b != 0.0f);
    if constexpr (op == Binary::logicalXor) return (a != 0.0f) != (b != 0.0f);
    return 0.0f;
}

// Integer arithmetic wraps like the hardware does; division by zero gives 0 instead of trapping.
template <Binary op>
std::int32_t intBinary(std::int32_t a, std::int32_t b) {
    const auto wide = [](std::int64_t v) {
        // Keeps the low 32 bits of the 64-bit result, so INT32_MAX + 1 wraps to INT32_MIN.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
    };
    if constexpr (op == Binary::add) return wide(std::int64_t{a} + b);
    if constexpr (op == Binary::sub) return wide(std::int64_t{a} - b);
    if constexpr (op == Binary::mul) return wide(std::int64_t{a} * b);
    if constexpr (op == Binary::realDiv) return b == 0 ? 0 : wide(std::int64_t{a} / b);
    if constexpr (op == Binary::floorDiv) {
        if (b == 0) return 0;
        // Rounds the quotient toward minus infinity: -7 / 2 is -3 in C++, has a remainder and
        // mixed signs, so it becomes -4. INT32_MIN / -1 fits in 64 bits and wraps back to
        // INT32_MIN.
        std::int64_t q = std::int64_t{a} / b;
        if ((std::int64_t{a} % b != 0) && ((a < 0) != (b < 0))) --q;
        return wide(q);
    }
    if constexpr (op == Binary::mod) {
        if (b == 0) return 0;
        std::int64_t r = std::int64_t{a} % b;
        // Same sign rule as the float mod: -7 mod 3 gives 2.
        if (r != 0 && ((r < 0) != (b < 0))) r += b;
        return wide(r);
    }
    if constexpr (op == Binary::pow) {
        // A negative exponent gives the integer part of 1/a^|b|: 1 for base 1, +1 or -1 by parity
        // for base -1, and 0 for every other base.
        if (b < 0) return a == 1 ? 1 : (a == -1 ? (b % 2 ? -1 : 1) : 0);
        std::int64_t result = 1;
        std::int64_t base = a;
        // Square-and-multiply over the exponent's bits, wrapping after each product. Both factors
        // stay in int32 range, so the 64-bit products never overflow. Example: b = 5 (binary 101)
        // gives result = a, then a*a^4.
        for (std::int32_t e = b; e > 0; e >>= 1) {
            if (e & 1) result = wide(result * base);
            base = wide(base * base);
        }
        return static_cast<std::int32_t>(result);
    }
    if constexpr (op == Binary::maximum) return a > b ? a : b;
    if constexpr (op == Binary::minimum) return a < b ? a : b;
    if constexpr (op == Binary::equal) return a == b;
    if constexpr (op == Binary::notEqual) return a != b;
    if constexpr (op == Binary::less) return a < b;
    if constexpr (op == Binary::lessEqual) return a <= b;
    if constexpr (op == Binary::greater) return a > b;
    if constexpr (op == Binary::greaterEqual) return a >= b;
    if constexpr (op == Binary::logicalAnd) return (a != 0) && (b != 0);
    if constexpr (op == Binary::logicalOr) return (a != 0) || (b != 0);
    if constexpr (op == Binary::logicalXor) return (a != 0) != (b != 0);
    return 0;
}

template <typename In, typename Out, typename Fn>
Tensor binaryLoop(const Tensor& a, const Tensor& b, DataType outType, Fn fn) {
    // The output shape comes from broadcasting a against b; the three paths below differ only in
    // how they index the inputs.
    Shape shape = broadcastShapes(a.shape(), b.shape());
    Tensor result = Tensor::allocate(outType, shape);
    const In* pa = a.data<In>();
    const In* pb = b.data<In>();
    Out* out = result.mutableData<Out>();
    // With equal shapes, both operands are walked with the same flat index.
    if (a.shape() == b.shape()) {
        forEachRange(result.count(), [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t i = begin; i < end; ++i) out[i] = static_cast<Out>(fn(pa[i], pb[i]));
        });
        return result;
    }
    // When one operand holds a single value (any shape with count 1), that value is reused for
    // every element while the other is walked flat. Operand order is kept for non-commutative ops.
    if (b.count() == 1 || a.count() == 1) {
        const bool scalarB = b.count() == 1;
        const In value = scalarB ? pb[0] : pa[0];
        const In* values = scalarB ? pa : pb;
        forEachRange(result.count(), [&](std::int64_t begin, std::int64_t end) {
            if (scalarB) {
                for (std::int64_t i = begin; i < end; ++i) out[i] = static_cast<Out>(fn(values[i], value));
            } else {
                for (std::int64_t i = begin; i < end; ++i) out[i] = static_cast<Out>(fn(value, values[i]));
            }
        });
        return result;
    }
    // Rows along the innermost merged dim, where each operand either runs or repeats one value.
    std::vector<std::vector<std::int64_t>> strides = {broadcastStrides(a.shape(), shape),
                                                      broadcastStrides(b.shape(), shape)};
    // Stride 0 marks a dim along which an operand repeats. Merging adjacent dims makes the inner
    // rows as long as possible. Example: a [2,3] with b [3] gives rows of 3 where both run, and
    // row 1 starts at offset 3 in a and 0 in b.
    coalesceDims(shape, strides);
    const std::int64_t inner = shape.back();
    const bool runsA = strides[0].back() != 0;
    const bool runsB = strides[1].back() != 0;
    // inner == 0 means an empty result, so no rows run and the division is skipped.
    forEachRows(inner == 0 ? 0 : result.count() / inner, inner, [&](std::int64_t first, std::int64_t last) {
        for (std::int64_t row = first; row < last; ++row) {
            std::int64_t offsets[2];
            rowOffsets(row, shape, strides, offsets);
            const In* x = pa + offsets[0];
            const In* y = pb + offsets[1];
            Out* target = out + row * inner;
            if (runsA && runsB) {
                for (std::int64_t i = 0; i < inner; ++i) target[i] = static_cast<Out>(fn(x[i], y[i]));
            } else if (runsA) {
                for (std::int64_t i = 0; i < inner; ++i) target[i] = static_cast<Out>(fn(x[i], *y));
            } else if (runsB) {
                for (std::int64_t i = 0; i < inner; ++i) target[i] = static_cast<Out>(fn(*x, y[i]));
            } else {
                // When neither operand runs along the row, one computed value fills it.
                std::fill(target, target + inner, static_cast<Out>(fn(*x, *y)));
            }
        }
    });
    return result;
}

template <Binary op>
Kernel prepareBinary(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const Operand y = context.input("y");
    return [x, y](RunContext& run) {
        const Tensor& a = run.in(x);
        const Tensor& b = run.in(y);
        // floating is decided per run from the actual dtypes, so one kernel serves int32 and float
        // inputs.
        const bool floating = isFloatType(a.dtype()) || isFloatType(b.dtype());
        if constexpr (isLogical(op)) {
            // Logical ops turn both inputs into 0/1 bools first, then compute in int32 and write
            // Bool.
            run.setOutput(0, binaryLoop<std::int32_t, std::uint8_t>(asInt32(a.converted(DataType::Bool)),
                                                                   asInt32(b.converted(DataType::Bool)),
                                                                   DataType::Bool, intBinary<op>));
        } else if (floating) {
            // Any float operand takes both operands to float32; comparisons still write Bool.
            const DataType outType = isComparison(op) ? DataType::Bool : DataType::Float32;
            if (isComparison(op)) {
                run.setOutput(0, binaryLoop<float, std::uint8_t>(asFloat32(a), asFloat32(b), outType, floatBinary<op>));
            } else {
                run.setOutput(0, binaryLoop<float, float>(asFloat32(a), asFloat32(b), outType, floatBinary<op>));
            }
        } else if constexpr (isComparison(op)) {
            run.setOutput(0, binaryLoop<std::int32_t, std::uint8_t>(asInt32(a), asInt32(b), DataType::Bool,
                                                                   intBinary<op>));
        } else if constexpr (op == Binary::realDiv) {
            run.setOutput(0, binaryLoop<float, float>(asFloat32(a), asFloat32(b), DataType::Float32,
                                                      floatBinary<op>));
        } else {
            // Every other integer op stays in int32 under intBinary's wrapping and zero-divisor
            // rules.
            run.setOutput(0, binaryLoop<std::int32_t, std::int32_t>(asInt32(a), asInt32(b), DataType::Int32,
                                                                   intBinary<op>));
        }
    };
}

// --- unary -----------------------------------------------------------------------------------------

template <typename Fn>
Tensor mapFloat(const Tensor& input, Fn fn) {
    // Converts any input dtype to float32 first and writes a fresh float32 tensor.
    const Tensor x = asFloat32(input);
    Tensor result = Tensor::allocate(DataType::Float32, x.shape());
    const float* in = x.data<float>();
    float* out = result.mutableData<float>();
    forEachRange(x.count(), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) out[i] = fn(in[i]);
    });
    return result;
}

// A float32 input that dies at this step, for a unary op to write its result over: the op's input and output
// are then never alive at once (a large activation and its relu, say). Invalid when the input lives on.
Tensor dyingFloat32(RunContext& run, const Operand& x) {
    // Only a float32 input can be written over in place, since the result is float32.
    if (run.in(x).dtype() != DataType::Float32) return Tensor();
    return run.takeDying(x);
}

// mapFloat of an op's input, in place when the input dies at this step.
template <typename Fn>
Tensor mapFloat(RunContext& run, const Operand& x, Fn fn) {
    Tensor result = dyingFloat32(run, x);
    // Falls back to a new tensor when the input lives on or is not float32.
    if (!result.valid()) return mapFloat(run.in(x), fn);
    float* values = result.mutableData<float>();
    forEachRange(result.count(), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) values[i] = fn(values[i]);
    });
    return result;
}

// Same, through one of the vectorised array functions (which may write over their input).
Tensor mapArray(RunContext& run, const Operand& operand, void (*function)(const float*, float*, std::int64_t)) {
    Tensor result = dyingFloat32(run, operand);
    // When the input is dying, in and out below point at the same buffer, so the array function
    // must accept aliased arguments.
    Tensor x = result;
    if (!result.valid()) {
        x = asFloat32(run.in(operand));
        result = Tensor::allocate(DataType::Float32, x.shape());
    }
    const float* in = x.data<float>();
    float* out = result.mutableData<float>();
    // Each worker gets the pointers offset to its own [begin, end) slice, so chunks never overlap.
    forEachRange(x.count(),
                 [&](std::int64_t begin, std::int64_t end) { function(in + begin, out + begin, end - begin); });
    return result;
}

template <typename Fn>
Tensor mapInt(const Tensor& input, Fn fn) {
    // Converts to int32 and runs on one thread, writing a new tensor.
    const Tensor x = asInt32(input);
    Tensor result = Tensor::allocate(DataType::Int32, x.shape());
    const std::int32_t* in = x.data<std::int32_t>();
    std::int32_t* out = result.mutableData<std::int32_t>();
    for (std::int64_t i = 0; i < x.count(); ++i) out[i] = fn(in[i]);
    return result;
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Float-only unary ops with no parameters.
enum class Unary {
    ceil, floor, round, sqrt, exp, sin, cos, tan, asin, acos, atan, sinh, cosh, tanh, atanh, erf,
    relu, relu6, sigmoid, silu, softplus, softsign,
};

template <Unary op>
float floatUnary(float x) {
    if constexpr (op == Unary::ceil) return std::ceil(x);
    if constexpr (op == Unary::floor) return std::floor(x);
    if constexpr (op == Unary::round) return std::nearbyint(x);  // default rounding mode: ties to even
    if constexpr (op == Unary::sqrt) return std::sqrt(x);
    if constexpr (op == Unary::exp) return std::exp(x);
    if constexpr (op == Unary::sin) return std::sin(x);
    if constexpr (op == Unary::cos) return std::cos(x);
    if constexpr (op == Unary::tan) return std::tan(x);
    if constexpr (op == Unary::asin) return std::asin(x);
    if constexpr (op == Unary::acos) return std::acos(x);
    if constexpr (op == Unary::atan) return std::atan(x);
    if constexpr (op == Unary::sinh) return std::sinh(x);
    if constexpr (op == Unary::cosh) return std::cosh(x);
    if constexpr (op == Unary::tanh) return std::tanh(x);
    if constexpr (op == Unary::atanh) return std::atanh(x);
    if constexpr (op == Unary::erf) return std::erf(x);
    if constexpr (op == Unary::relu) return x > 0.0f ? x : 0.0f;
    if constexpr (op == Unary::relu6) return std::min(std::max(x, 0.0f), 6.0f);
    if constexpr (op == Unary::sigmoid) return sigmoid(x);
    if constexpr (op == Unary::silu) return x * sigmoid(x);
    // Above 20, log1p(exp(x)) differs from x by less than exp(-20), which is under float
    // resolution at that size. Returning x also keeps exp from overflowing for large x.
    if constexpr (op == Unary::softplus) return x > 20.0f ? x : std::log1p(std::exp(x));
    if constexpr (op == Unary::softsign) return x / (1.0f + std::fabs(x));
    return x;
}

template <Unary op>
Kernel prepareUnary(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    // exp, sigmoid and silu use the vectorised array functions; every other op maps floatUnary one
    // element at a time.
    if constexpr (op == Unary::exp) {
        return [x](RunContext& run) { run.setOutput(0, mapArray(run, x, expArray)); };
    } else if constexpr (op == Unary::sigmoid) {
        return [x](RunContext& run) { run.setOutput(0, mapArray(run, x, sigmoidArray)); };
    } else if constexpr (op == Unary::silu) {
        return [x](RunContext& run) { run.setOutput(0, mapArray(run, x, siluArray)); };
    } else {
        return [x](RunContext& run) { run.setOutput(0, mapFloat(run, x, floatUnary<op>)); };
    }
}

// abs, sign, square, exp2 also take int32.
enum class IntUnary { abs, sign, square, exp2 };

template <IntUnary op>
Kernel prepareIntUnary(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    return [x](RunContext& run) {
        const Tensor& value = run.in(x);
        // A float input is mapped as float32, in place when it dies; any other dtype is converted
        // to int32.
        if (isFloatType(value.dtype())) {
            run.setOutput(0, mapFloat(run, x, [](float v) {
                              if constexpr (op == IntUnary::abs) return std::fabs(v);
                              if constexpr (op == IntUnary::sign) return v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f);
                              if constexpr (op == IntUnary::square) return v * v;
                              return std::exp2(v);
                          }));
        } else {
            run.setOutput(0, mapInt(value, [](std::int32_t v) -> std::int32_t {
                              // Negation is done in unsigned arithmetic, so abs(INT32_MIN) wraps
                              // back to INT32_MIN instead of overflowing.
                              if constexpr (op == IntUnary::abs) return v < 0 ? static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(v)) : v;
                              if constexpr (op == IntUnary::sign) return v > 0 ? 1 : (v < 0 ? -1 : 0);
                              if constexpr (op == IntUnary::square) {
                                  // Squares modulo 2^32, so 65536 squared gives 0.
                                  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) * static_cast<std::uint32_t>(v));
                              }
                              // Integer exp2: a negative exponent gives 0, 3 gives 8, and 31 or
                              // more saturates at INT32_MAX because 1 << 31 does not fit.
                              return v < 0 ? 0 : (v >= 31 ? std::numeric_limits<std::int32_t>::max() : (1 << v));
                          }));
        }
    };
}

// Ops with an epsilon: inverse 1/(x+e), log(x+e), rsqrt 1/sqrt(x+e).
Kernel prepareInverse(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const float epsilon = context.floatParam("epsilon", 1e-4f);
    return [x, epsilon](RunContext& run) {
        // With the default epsilon, v = 0 gives 1/1e-4 = 10000 instead of infinity.
        run.setOutput(0, mapFloat(run, x, [epsilon](float v) { return 1.0f / (v + epsilon); }));
    };
}

Kernel prepareLog(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const float epsilon = context.floatParam("epsilon", 1e-45f);
    return [x, epsilon](RunContext& run) {
        // log(v + epsilon) stays finite at v = 0 whenever epsilon is above zero.
        run.setOutput(0, mapFloat(run, x, [epsilon](float v) { return std::log(v + epsilon); }));
    };
}

Kernel prepareRsqrt(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const float epsilon = context.floatParam("epsilon", 1e-12f);
    return [x, epsilon](RunContext& run) {
        // With the default epsilon, v = 0 gives 1/sqrt(1e-12) = 1e6.
        run.setOutput(0, mapFloat(run, x, [epsilon](float v) { return 1.0f / std::sqrt(v + epsilon); }));
    };
}

Kernel prepareLogicalNot(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    return [x](RunContext& run) {
        // Any input dtype is first turned into Bool, then each 0/1 byte is flipped on one thread.
        const Tensor value = run.in(x).converted(DataType::Bool);
        Tensor result = Tensor::allocate(DataType::Bool, value.shape());
        for (std::int64_t i = 0; i < value.count(); ++i) {
            result.mutableData<std::uint8_t>()[i] = value.data<std::uint8_t>()[i] ? 0 : 1;
        }
        run.setOutput(0, std::move(result));
    };
}

// --- parameterised activations --------------------------------------------------------------------

template <typename Make>
Kernel floatMapKernel(const OpContext& context, Make fn) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    // fn is copied into the kernel; mapFloat applies it in place when x dies.
    return [x, fn](RunContext& run) { run.setOutput(0, mapFloat(run, x, fn)); };
}

Kernel prepareClip(const OpContext& context) {
    const float alpha = context.floatParam("alpha");
    const float beta = context.floatParam("beta");
    // With alpha 0 and beta 6, 7 becomes 6 and -1 becomes 0. If alpha exceeds beta, every value
    // becomes beta.
    return floatMapKernel(context, [alpha, beta](float v) { return std::min(std::max(v, alpha), beta); });
}

Kernel prepareThreshold(const OpContext& context) {
    const float alpha = context.floatParam("alpha");
    // Raises values below alpha to alpha and leaves the rest.
    return floatMapKernel(context, [alpha](float v) { return std::max(v, alpha); });
}

Kernel prepareLeakyRelu(const OpContext& context) {
    const float alpha = context.floatParam("alpha", 0.01f);
    // Zero and positive values pass unchanged; negatives are scaled by alpha.
    return floatMapKernel(context, [alpha](float v) { return v >= 0.0f ? v : alpha * v; });
}

Kernel prepareElu(const OpContext& context) {
    const float alpha = context.floatParam("alpha", 1.0f);
    // expm1 keeps alpha*(e^v - 1) accurate for v near 0.
    return floatMapKernel(context, [alpha](float v) { return v > 0.0f ? v : alpha * std::expm1(v); });
}

Kernel prepareClampedRelu(const OpContext& context) {
    const float alpha = context.floatParam("alpha");
    const float beta = context.floatParam("beta");
    // Bounded above by beta only: with alpha 0.1 and beta 6, -10 gives -1 and 10 gives 6.
    return floatMapKernel(context, [alpha, beta](float v) { return std::min(beta, v >= 0.0f ? v : alpha * v); });
}

Kernel prepareLinearActivation(const OpContext& context) {
    const float alpha = context.floatParam("alpha");
    const float beta = context.floatParam("beta", 0.0f);
    // With beta's default of 0 this is a pure scale by alpha.
    return floatMapKernel(context, [alpha, beta](float v) { return alpha * v + beta; });
}

Kernel prepareScaledTanh(const OpContext& context) {
    const float alpha = context.floatParam("alpha", 1.0f);
    const float beta = context.floatParam("beta", 1.0f);
    // alpha scales the output and beta the input, so the defaults give plain tanh.
    return floatMapKernel(context, [alpha, beta](float v) { return alpha * std::tanh(beta * v); });
}

Kernel prepareSigmoidHard(const OpContext& context) {
    const float alpha = context.floatParam("alpha", 0.2f);
    const float beta = context.floatParam("beta", 0.5f);
    // A linear ramp clipped to [0, 1]: with the defaults, 0 gives 0.5, and 3 gives 1.1, which is
    // clipped to 1.
    return floatMapKernel(context,
                          [alpha, beta](float v) { return std::min(std::max(alpha * v + beta, 0.0f), 1.0f); });
}

Kernel prepareThresholdedRelu(const OpContext& context) {
    const float alpha = context.floatParam("alpha", 1.0f);
    // Values at or above alpha pass; all values below become 0.
    return floatMapKernel(context, [alpha](float v) { return v >= alpha ? v : 0.0f; });
}

Kernel prepareGelu(const OpContext& context) {
    // The mode is resolved once, so the kernel holds one formula and does not branch per element.
    const std::string mode = context.stringParam("mode", std::string("EXACT"));
    if (mode == "EXACT") {
        return floatMapKernel(context, [](float v) { return 0.5f * v * (1.0f + std::erf(v * 0.70710678118654752f)); });
    }
    if (mode == "TANH_APPROXIMATION") {
        return floatMapKernel(context, [](float v) {
            return 0.5f * v * (1.0f + std::tanh(0.79788456080286536f * (v + 0.044715f * v * v * v)));
        });
    }
    if (mode == "SIGMOID_APPROXIMATION") {
        return floatMapKernel(context, [](float v) { return v * sigmoid(1.702f * v); });
    }
    // Any other mode string is rejected while preparing.
    context.fail("unknown gelu mode \"" + mode + "\"");
}

// --- cast and select -------------------------------------------------------------------------------

Kernel prepareCast(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const std::string name = context.stringParam("dtype");
    const auto type = dataTypeFromName(name);
    // Names that map to no type, or to a type of element size 0, are rejected while preparing.
    if (!type || elementSize(*type) == 0) context.fail("cannot cast to \"" + name + "\"");
    const DataType target = *type;
    return [x, target](RunContext& run) {
        const Tensor& value = run.in(x);
        // Direct conversion covers casts to Bool, casts from non-float inputs and casts between
        // float types.
        if (target == DataType::Bool || !isFloatType(value.dtype()) || isFloatType(target)) {
            run.setOutput(0, value.converted(target));
        } else {
            // float to integer: truncation toward zero (saturating), as NumPy's astype does in range.
            run.setOutput(0, asFloat32(value).converted(target));
        }
    };
}

Kernel prepareSelect(const OpContext& context) {
    context.expectOutputs(1);
    const Operand cond = context.input("cond");
    const Operand a = context.input("a");
    const Operand b = context.input("b");
    return [cond, a, b](RunContext& run) {
        // cond is turned to Bool, and any nonzero value selects a.
        const Tensor c = run.in(cond).converted(DataType::Bool);
        Tensor va = run.in(a);
        Tensor vb = run.in(b);
        // Mixed dtypes are both taken to float32 so one element size serves the copy; the result
        // has a's dtype.
        if (va.dtype() != vb.dtype()) {
            va = asFloat32(va);
            vb = asFloat32(vb);
        }
        // All three shapes broadcast together: cond [2,1], a [1,3] and a scalar b give [2,3].
        const Shape shape = broadcastShapes(broadcastShapes(c.shape(), va.shape()), vb.shape());
        Tensor result = Tensor::allocate(va.dtype(), shape);
        const std::size_t size = elementSize(va.dtype());
        const auto* pc = c.data<std::uint8_t>();
        const auto* pa = static_cast<const std::byte*>(va.rawData());
        const auto* pb = static_cast<const std::byte*>(vb.rawData());
        auto* out = static_cast<std::byte*>(result.mutableRawData());
        const std::vector<std::int64_t> strides[3] = {broadcastStrides(c.shape(), shape),
                                                      broadcastStrides(va.shape(), shape),
                                                      broadcastStrides(vb.shape(), shape)};
        // offsets are element indices into c, a and b. Values are copied as raw bytes of the
        // element size, so any dtype works.
        forEachBroadcast(shape, strides, [&](std::int64_t i, const std::int64_t* offsets) {
            const std::byte* from = pc[offsets[0]] ? pa + offsets[1] * static_cast<std::int64_t>(size)
                                                   : pb + offsets[2] * static_cast<std::int64_t>(size);
            std::memcpy(out + i * static_cast<std::int64_t>(size), from, size);
        });
        run.setOutput(0, std::move(result));
    };
}

}  // namespace

void addElementwiseOps(OpTable& table) {
    // Each entry maps an op name to the preparer that builds its kernel.
    table["add"] = prepareBinary<Binary::add>;
    table["sub"] = prepareBinary<Binary::sub>;
    table["mul"] = prepareBinary<Binary::mul>;
    table["real_div"] = prepareBinary<Binary::realDiv>;
    table["floor_div"] = prepareBinary<Binary::floorDiv>;
    table["mod"] = prepareBinary<Binary::mod>;
    table["pow"] = prepareBinary<Binary::pow>;
    table["maximum"] = prepareBinary<Binary::maximum>;
    table["minimum"] = prepareBinary<Binary::minimum>;
    table["equal"] = prepareBinary<Binary::equal>;
    table["not_equal"] = prepareBinary<Binary::notEqual>;
    table["less"] = prepareBinary<Binary::less>;
    table["less_equal"] = prepareBinary<Binary::lessEqual>;
    table["greater"] = prepareBinary<Binary::greater>;
    table["greater_equal"] = prepareBinary<Binary::greaterEqual>;
    table["logical_and"] = prepareBinary<Binary::logicalAnd>;
    table["logical_or"] = prepareBinary<Binary::logicalOr>;
    table["logical_xor"] = prepareBinary<Binary::logicalXor>;
    table["logical_not"] = prepareLogicalNot;

    // These four accept int32 as well as float, unlike the float-only unary ops that follow.
    table["abs"] = prepareIntUnary<IntUnary::abs>;
    table["sign"] = prepareIntUnary<IntUnary::sign>;
    table["square"] = prepareIntUnary<IntUnary::square>;
    table["exp2"] = prepareIntUnary<IntUnary::exp2>;
    table["ceil"] = prepareUnary<Unary::ceil>;
    table["floor"] = prepareUnary<Unary::floor>;
    table["round"] = prepareUnary<Unary::round>;
    table["sqrt"] = prepareUnary<Unary::sqrt>;
    table["exp"] = prepareUnary<Unary::exp>;
    table["sin"] = prepareUnary<Unary::sin>;
    table["cos"] = prepareUnary<Unary::cos>;
    table["tan"] = prepareUnary<Unary::tan>;
    table["asin"] = prepareUnary<Unary::asin>;
    table["acos"] = prepareUnary<Unary::acos>;
    table["atan"] = prepareUnary<Unary::atan>;
    table["sinh"] = prepareUnary<Unary::sinh>;
    table["cosh"] = prepareUnary<Unary::cosh>;
    table["tanh"] = prepareUnary<Unary::tanh>;
    table["atanh"] = prepareUnary<Unary::atanh>;
    table["erf"] = prepareUnary<Unary::erf>;
    table["inverse"] = prepareInverse;
    table["log"] = prepareLog;
    table["rsqrt"] = prepareRsqrt;

    table["relu"] = prepareUnary<Unary::relu>;
    table["relu6"] = prepareUnary<Unary::relu6>;
    table["sigmoid"] = prepareUnary<Unary::sigmoid>;
    table["silu"] = prepareUnary<Unary::silu>;
    table["softplus"] = prepareUnary<Unary::softplus>;
    table["softsign"] = prepareUnary<Unary::softsign>;
    table["clip"] = prepareClip;
    table["threshold"] = prepareThreshold;
    table["leaky_relu"] = prepareLeakyRelu;
    table["elu"] = prepareElu;
    table["clamped_relu"] = prepareClampedRelu;
    table["linear_activation"] = prepareLinearActivation;
    table["scaled_tanh"] = prepareScaledTanh;
    table["sigmoid_hard"] = prepareSigmoidHard;
    table["thresholded_relu"] = prepareThresholdedRelu;
    table["gelu"] = prepareGelu;

    table["cast"] = prepareCast;
    table["select"] = prepareSelect;
}

}  // namespace sonoscribe::mil
