/*
 * Implements prelu and softplus_parametric. Their per-channel parameters are read as constant
 * tensors during preparation, and a shared channelwise helper builds the run-time kernel. That
 * kernel converts x to float32, checks each parameter's length against dim 1, and applies fn to
 * every element together with its channel index.
 */
#include <cmath>

#include "Platform/CoreML/Runtime/Kernels/KernelSupport.hpp"

namespace sonoscribe::mil {

namespace {

// Activations with one constant parameter per channel (axis 1).
Tensor perChannel(const OpContext& context, const char* name) {
    // Parameters must be constants available at prepare time, holding one value per channel.
    const Tensor* values = context.constTensor(name);
    if (!values) context.fail(std::string("missing input '") + name + "'");
    if (values->rank() != 1) context.fail(std::string("input '") + name + "' must be one value per channel");
    return asFloat32(*values);
}

// The parameters are passed only so their lengths can be checked at run time, since the channel
// count comes from x's shape; fn captures its own copies for reading.
template <typename Fn>
Kernel channelwise(const OpContext& context, std::vector<Tensor> parameters, Fn fn) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    return [=](RunContext& run) {
        const Tensor input = asFloat32(run.in(x));
        if (input.rank() < 2) throw RuntimeError("x needs a channel axis (rank 2 or more)");
        const std::int64_t channels = input.dim(1);
        for (const Tensor& parameter : parameters) {
            if (parameter.count() != channels) {
                throw RuntimeError("parameters have " + std::to_string(parameter.count()) + " values for " +
                                   std::to_string(channels) + " channels");
            }
        }
        // inner is the element count per channel slice. For x [2,3,4,5], inner is 20, and i = 70
        // gives 70/20 = 3, then 3 % 3 = 0: channel 0 of the second batch entry.
        const std::int64_t inner = product(input.shape(), 2, input.rank());
        Tensor result = Tensor::allocate(DataType::Float32, input.shape());
        const float* in = input.data<float>();
        float* out = result.mutableData<float>();
        for (std::int64_t i = 0; i < input.count(); ++i) out[i] = fn(in[i], i / inner % channels);
        run.setOutput(0, std::move(result));
    };
}

Kernel preparePrelu(const OpContext& context) {
    const Tensor alpha = perChannel(context, "alpha");
    return channelwise(context, {alpha}, [alpha](float x, std::int64_t c) {
        // Non-negative inputs pass through unchanged; negative ones are scaled by that channel's
        // alpha.
        return x >= 0.0f ? x : alpha.data<float>()[c] * x;
    });
}

Kernel prepareSoftplusParametric(const OpContext& context) {
    const Tensor alpha = perChannel(context, "alpha");
    const Tensor beta = perChannel(context, "beta");
    // Computes alpha·log(1 + e^(beta·x)) per channel; above z = 20, log1p(e^z) equals z to float
    // precision.
    return channelwise(context, {alpha, beta}, [alpha, beta](float x, std::int64_t c) {
        const float z = beta.data<float>()[c] * x;
        // log(1 + e^z) without overflow for large z.
        return alpha.data<float>()[c] * (z > 20.0f ? z : std::log1p(std::exp(z)));
    });
}

}  // namespace

// The ops are registered under their MIL op names.
void addChannelActivationOps(OpTable& table) {
    table["prelu"] = preparePrelu;
    table["softplus_parametric"] = prepareSoftplusParametric;
}

}  // namespace sonoscribe::mil
