/*
 * Registers the cond and while_loop ops in an OpTable. Each preparer first checks that the op's
 * blocks and values agree in count and element type. It then returns a Kernel closure that holds
 * shared pointers to its blocks. At run time, cond reads its predicate and runs one of its two
 * blocks. while_loop passes the loop variables through the cond block and, while that yields true,
 * through the body block. The block outputs become the op's outputs in order.
 */
#include "Platform/CoreML/Runtime/Kernels/KernelSupport.hpp"

namespace sonoscribe::mil {

namespace {

// A condition is one bool: a scalar or a tensor of a single element.
void checkCondition(const OpContext& context, const TypeSpec& type, const std::string& what) {
    // A dim below zero is unknown here, so [-1] passes at prepare time and conditionValue checks
    // the real count at run time. A scalar with no dims passes; [2] fails.
    bool single = type.isTensor() && type.dtype == DataType::Bool;
    for (std::int64_t dim : type.dims) single = single && (dim == 1 || dim < 0);
    if (!single) context.fail(what + " must be one bool, not " + type.toString());
}

bool conditionValue(const Tensor& value, const std::string& what) {
    if (value.dtype() != DataType::Bool || value.count() != 1) {
        throw RuntimeError(what + " must be one bool, got " + std::string(dataTypeName(value.dtype())) + " " +
                           shapeString(value.shape()));
    }
    // Any nonzero stored value counts as true.
    return value.valueAt(0) != 0.0;
}

void checkSameType(const OpContext& context, const TypeSpec& value, const TypeSpec& expected, const std::string& what) {
    // Only the element type is compared, not the dims, so a block value or loop variable may
    // differ in shape from the op's result.
    if (!value.isTensor() || value.dtype != expected.dtype) {
        context.fail(what + " is " + value.toString() + " where " + expected.toString() + " is expected");
    }
}

// Each block returns one value per result of the op, of the result's element type.
void checkBlockOutputs(const OpContext& context, const PreparedBlock& block, const std::string& blockName) {
    if (block.outputs.size() != context.outputCount()) {
        context.fail("the " + blockName + " block returns " + std::to_string(block.outputs.size()) +
                     " value(s) for " + std::to_string(context.outputCount()) + " result(s)");
    }
    for (std::size_t k = 0; k < block.outputs.size(); ++k) {
        checkSameType(context, block.outputs[k].type, context.outputType(k),
                      "output " + std::to_string(k) + " of the " + blockName + " block");
    }
}

Kernel prepareCond(const OpContext& context) {
    const Operand predicate = context.input("pred");
    checkCondition(context, predicate.type, "input 'pred'");
    const auto& blocks = context.blocks();
    if (blocks.size() != 2) {
        context.fail("needs two blocks (then, else), found " + std::to_string(blocks.size()));
    }
    // Block 0 runs when pred is true and block 1 when it is false; neither may take inputs.
    const char* names[2] = {"then", "else"};
    for (std::size_t b = 0; b < 2; ++b) {
        if (!blocks[b]->inputs.empty()) context.fail(std::string("the ") + names[b] + " block takes no inputs");
        checkBlockOutputs(context, *blocks[b], names[b]);
    }
    // Held as shared pointers captured by value, so the returned kernel keeps both blocks alive
    // after preparation.
    const std::shared_ptr<const PreparedBlock> thenBlock = blocks[0];
    const std::shared_ptr<const PreparedBlock> elseBlock = blocks[1];
    return [=](RunContext& run) {
        const bool taken = conditionValue(run.in(predicate), "pred");
        // Only the chosen block runs. Its value count matches the op's outputs by the check above,
        // so each value goes to the result of the same index.
        std::vector<Tensor> values = run.run(taken ? *thenBlock : *elseBlock);
        for (std::size_t k = 0; k < values.size(); ++k) run.setOutput(k, std::move(values[k]));
    };
}

// while cond(vars): vars = body(vars). Both blocks take the loop variables as inputs; a variable may change
// its shape between iterations where the block inputs leave dims unknown.
Kernel prepareWhileLoop(const OpContext& context) {
    const std::vector<Operand> loopVars = context.tupleInput("loop_vars");
    if (loopVars.empty()) context.fail("needs at least one loop variable");
    // There is exactly one result per loop variable, and result k's type is the reference for
    // variable k in both blocks and in the op's input.
    context.expectOutputs(loopVars.size());
    const auto& blocks = context.blocks();
    if (blocks.size() != 2) {
        context.fail("needs two blocks (cond, body), found " + std::to_string(blocks.size()));
    }
    const std::shared_ptr<const PreparedBlock> condition = blocks[0];
    const std::shared_ptr<const PreparedBlock> body = blocks[1];
    const char* names[2] = {"cond", "body"};
    for (std::size_t b = 0; b < 2; ++b) {
        const PreparedBlock& block = *blocks[b];
        if (block.inputs.size() != loopVars.size()) {
            context.fail(std::string("the ") + names[b] + " block takes " + std::to_string(block.inputs.size()) +
                         " input(s) for " + std::to_string(loopVars.size()) + " loop variable(s)");
        }
        for (std::size_t k = 0; k < loopVars.size(); ++k) {
            checkSameType(context, block.inputs[k].type, context.outputType(k),
                          std::string("input '") + block.inputs[k].name + "' of the " + names[b] + " block");
        }
    }
    for (std::size_t k = 0; k < loopVars.size(); ++k) {
        checkSameType(context, loopVars[k].type, context.outputType(k), "loop variable " + std::to_string(k));
    }
    if (condition->outputs.size() != 1) {
        context.fail("the cond block must return one bool, not " + std::to_string(condition->outputs.size()) +
                     " values");
    }
    checkCondition(context, condition->outputs[0].type, "the value of the cond block");
    checkBlockOutputs(context, *body, "body");
    return [=](RunContext& run) {
        std::vector<Tensor> values;
        values.reserve(loopVars.size());
        // values holds the current loop state, starting from the op's inputs.
        for (const Operand& operand : loopVars) values.push_back(run.in(operand));
        while (true) {
            // The cond block gets the values bound before the body takes them by move. Reversing
            // the two binds would hand cond moved-from tensors.
            for (std::size_t k = 0; k < values.size(); ++k) run.bindBlockInput(*condition, k, values[k]);
            // The loop ends only when cond yields false; if it is false at once, the outputs are
            // the initial inputs. Example: with i starting at 0, cond i < 3 and body i + 1, cond
            // runs four times and body three times, yielding 3.
            if (!conditionValue(run.run(*condition)[0], "the value of the cond block")) break;
            for (std::size_t k = 0; k < values.size(); ++k) run.bindBlockInput(*body, k, std::move(values[k]));
            // The body's outputs become the next state. Their dtypes match the results, while
            // their shapes may change between iterations.
            values = run.run(*body);
        }
        for (std::size_t k = 0; k < values.size(); ++k) run.setOutput(k, std::move(values[k]));
    };
}

}  // namespace

// Adds both preparers under the op names used to look them up.
void addControlFlowOps(OpTable& table) {
    table["cond"] = prepareCond;
    table["while_loop"] = prepareWhileLoop;
}

}  // namespace sonoscribe::mil
