/*
 * Provides the operations that read and write persistent state. Each prepare function checks that
 * the named input is a state operand and that any value written matches the state's type. It then
 * returns a lambda that goes through run.states(), addressed by the state operand's index.
 * addStateOps registers the three operation names.
 */
#include "Platform/CoreML/Runtime/Kernels/KernelSupport.hpp"

namespace sonoscribe::mil {

namespace {

Operand stateInput(const OpContext& context, const std::string& name) {
    const Operand state = context.input(name);
    // Any operand other than a state is rejected while the operation is being prepared.
    if (state.kind != Operand::Kind::State) context.fail("input '" + name + "' must be a state");
    return state;
}

// The value written must have the state's element type and, where the program knows it, its shape.
void checkWritable(const OpContext& context, const Operand& state, const Operand& value) {
    if (!value.type.isTensor() || value.type.dtype != state.type.dtype) {
        context.fail("cannot write " + value.type.toString() + " into a state of " + state.type.toString());
    }
    // When the value's shape is not fully known, only its type and element type are compared.
    if (value.type.hasUnknownDims()) return;
    if (value.type.dims != state.type.dims) {
        context.fail("cannot write " + value.type.toString() + " into a state of " + state.type.toString());
    }
}

Kernel prepareReadState(const OpContext& context) {
    context.expectOutputs(1);
    const Operand state = stateInput(context, "input");
    // Output 0 receives whatever the state store returns for this index.
    return [state](RunContext& run) { run.setOutput(0, run.states().read(state.index)); };
}

Kernel prepareWriteState(const OpContext& context) {
    const Operand state = stateInput(context, "input");
    const Operand data = context.input("data");
    checkWritable(context, state, data);
    // write_state declares no result and sets no output.
    return [state, data](RunContext& run) { run.states().write(state.index, run.in(data)); };
}

// The converter's own spelling of write_state; its result, when used, is the value written.
Kernel prepareUpdateState(const OpContext& context) {
    // More than one output fails, because expectOutputs(1) does not match. Zero outputs and one
    // output are both accepted.
    if (context.outputCount() > 1) context.expectOutputs(1);
    const Operand state = stateInput(context, "state");
    const Operand value = context.input("value");
    checkWritable(context, state, value);
    // When there is a result, the same input tensor is both stored and passed on as output 0.
    const bool hasResult = context.outputCount() == 1;
    return [state, value, hasResult](RunContext& run) {
        run.states().write(state.index, run.in(value));
        if (hasResult) run.setOutput(0, run.in(value));
    };
}

}  // namespace

void addStateOps(OpTable& table) {
    table["read_state"] = prepareReadState;
    table["write_state"] = prepareWriteState;
    table["coreml_update_state"] = prepareUpdateState;
}

}  // namespace sonoscribe::mil
