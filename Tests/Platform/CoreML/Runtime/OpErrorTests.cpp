/*
 * Checks that ops given bad indices or parameters fail with a RuntimeError whose message names the
 * op, its line and the fault. Each ErrorCase lists input tensors with values and a lambda that
 * adds the op under test. failure() writes the bundle, prepares "main", runs it on the inputs, and
 * returns the first error message. The test asserts on that message by substring.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "Platform/CoreML/Runtime/PreparedProgram.hpp"
#include "Platform/CoreML/Runtime/RuntimeError.hpp"
#include "Support/BundleWriter.hpp"
#include "Support/TestSupport.hpp"

// Bad parameters and out-of-range indices fail with a message naming the op and its line, at load when the
// fault is in a constant and at prediction otherwise; never with a read or write outside a tensor.

using namespace sonoscribe::mil;
using sonoscribe::test::BundleWriter;
using ::testing::HasSubstr;

namespace {

// One program input with its values written as doubles, one per element in row-major order.
// makeTensor converts them to type.
struct Input {
    std::string name;
    DataType type;
    Shape shape;
    std::vector<double> values;
};

// op is the op type expected in the message's "operation '...' at line" prefix. message is a
// fragment that must appear after it.
struct ErrorCase {
    const char* name;
    std::vector<Input> inputs;
    // Adds the op under test (reading the inputs above) and declares its result "y".
    std::function<void(BundleWriter&)> body;
    const char* op;
    const char* message;
};

// Gives the data type's name as used for the input's declared type in the bundle.
std::string typeName(DataType type) { return std::string(dataTypeName(type)); }

// Allocating as Float64 lets the doubles be copied straight in. The tensor is then converted to
// the declared type, for example Int32 for the index inputs.
Tensor makeTensor(const Input& input) {
    Tensor values = Tensor::allocate(DataType::Float64, input.shape);
    std::copy(input.values.begin(), input.values.end(), values.mutableData<double>());
    return values.converted(input.type);
}

// Loads and runs the case; returns the first error.
std::string failure(const ErrorCase& entry) {
    BundleWriter writer;
    // Inputs are declared in the same order in which they are later passed to run.
    for (const Input& input : entry.inputs) writer.input(input.name, {typeName(input.type), input.shape});
    entry.body(writer);
    writer.output("y");
    tallowin::test::TemporaryDirectory directory;
    // The try covers both prepare and run, so a fault found at load and one found at prediction
    // are caught the same way.
    try {
        const auto program =
            PreparedProgram::prepare(ModelBundle::open(writer.write(directory.path() / "Bad.mlmodelc")), "main");
        std::vector<Tensor> inputs;
        for (const Input& input : entry.inputs) inputs.push_back(makeTensor(input));
        program->run(std::move(inputs), nullptr);
    } catch (const RuntimeError& error) {
        return error.what();
    }
    // "ran" contains neither expected substring, so a case that does not fail is reported.
    return "ran";
}

// A 3×4 tensor of ones, used as the data in most cases.
const Input x34{"x", DataType::Float32, {3, 4}, std::vector<double>(12, 1.0)};

std::vector<ErrorCase> cases() {
    // Index inputs are always named "i" and typed Int32.
    const auto indices = [](std::vector<std::int64_t> shape, std::vector<double> values) {
        return Input{"i", DataType::Int32, std::move(shape), std::move(values)};
    };
    // A single row of four updates. It fits one index into x34's first axis.
    const Input updates{"u", DataType::Float32, {1, 4}, {1, 2, 3, 4}};
    // In the first gather_nd case, row (0, 4) has 4 past x's second axis of 4. In the second, rows
    // of 3 indices are longer than x's rank of 2.
    return {
        {"gather_nd row past the end", {x34, indices({1, 2}, {0, 4})},
         [](BundleWriter& w) { w.op("gather_nd", {{"x", "x"}, {"indices", "i"}}, {{"y", {"fp32", {1}}}}); },
         "gather_nd", "index 4 is out of range for a dimension of 4"},
        {"gather_nd rows longer than the rank", {x34, indices({1, 3}, {0, 0, 0})},
         [](BundleWriter& w) { w.op("gather_nd", {{"x", "x"}, {"indices", "i"}}, {{"y", {"fp32", {1}}}}); },
         "gather_nd", "indices [1, 3] with batch_dims 0 do not fit x [3, 4]"},
        {"scatter index past the end", {x34, indices({1}, {3}), updates},
         [](BundleWriter& w) {
             // Index 3 addresses x34's first axis, whose valid indices are 0 to 2.
             w.op("scatter", {{"data", "x"}, {"indices", "i"}, {"updates", "u"}}, {{"y", {"fp32", {3, 4}}}});
         },
         "scatter", "index 3 is out of range for a dimension of 3"},
        {"scatter negative index when validated", {x34, indices({1}, {-1}), updates},
         [](BundleWriter& w) {
             // With validate_indices true, the negative index -1 is refused.
             w.op("scatter", {{"data", "x"}, {"indices", "i"}, {"updates", "u"}, {"validate_indices", w.boolean(true)}},
                  {{"y", {"fp32", {3, 4}}}});
         },
         "scatter", "index -1 is out of range for a dimension of 3"},
        {"scatter updates of the wrong shape", {x34, indices({2}, {0, 1}), updates},
         [](BundleWriter& w) {
             // Two indices need updates of [2, 4], one row of x's trailing 4 per index, but u is
             // [1, 4].
             w.op("scatter", {{"data", "x"}, {"indices", "i"}, {"updates", "u"}}, {{"y", {"fp32", {3, 4}}}});
         },
         "scatter", "updates have shape [1, 4], expected [2, 4]"},
        {"scatter unknown mode", {x34, indices({1}, {0}), updates},
         [](BundleWriter& w) {
             // "xor" is not one of the scatter modes the op accepts.
             w.op("scatter", {{"data", "x"}, {"indices", "i"}, {"updates", "u"}, {"mode", w.string("xor")}},
                  {{"y", {"fp32", {3, 4}}}});
         },
         "scatter", "unknown scatter mode \"xor\""},
        {"scatter_along_axis index below the start", {x34, indices({1, 4}, {0, -4, 1, 2}), updates},
         [](BundleWriter& w) {
             // The indices are [1, 4] like u, and their values run along an axis of 3. -4 lies
             // below -3, so it is out of range even when negatives count from the end.
             w.op("scatter_along_axis", {{"data", "x"}, {"indices", "i"}, {"updates", "u"}},
                  {{"y", {"fp32", {3, 4}}}});
         },
         "scatter_along_axis", "index -4 is out of range for a dimension of 3"},
        {"scatter_nd index past the end", {x34, indices({1, 2}, {2, 9}), {"u", DataType::Float32, {1}, {1}}},
         [](BundleWriter& w) {
             // Index row (2, 9) fits the first axis of 3, but 9 is past the second axis of 4. One
             // row gives one scalar update, hence u of [1].
             w.op("scatter_nd", {{"data", "x"}, {"indices", "i"}, {"updates", "u"}}, {{"y", {"fp32", {3, 4}}}});
         },
         "scatter_nd", "index 9 is out of range for a dimension of 4"},
        {"topk k of zero", {x34},
         [](BundleWriter& w) {
             // k of 0 is refused. Only positive k or -1 for all is accepted.
             w.op("topk", {{"x", "x"}, {"k", w.scalar("int32", 0)}},
                  {{"y", {"fp32", {3, 0}}}, {"j", {"int32", {3, 0}}}});
         },
         "topk", "k must be positive or -1 (all), not 0"},
        {"topk k beyond the axis", {x34},
         [](BundleWriter& w) {
             // k of 5 exceeds the 4 entries of x34's last axis.
             w.op("topk", {{"x", "x"}, {"k", w.scalar("int32", 5)}},
                  {{"y", {"fp32", {3, 5}}}, {"j", {"int32", {3, 5}}}});
         },
         "topk", "k 5 exceeds the axis of 4"},
        {"sliding_windows wider than the axis", {x34},
         [](BundleWriter& w) {
             // A window of 4 cannot fit along axis 0, which has only 3 entries.
             w.op("sliding_windows", {{"x", "x"}, {"axis", w.scalar("int32", 0)}, {"size", w.scalar("int32", 4)}},
                  {{"y", {"fp32", {1, 4, 4}}}});
         },
         "sliding_windows", "window size 4 exceeds the axis of 3"},
        {"reverse_sequence length beyond the sequence", {x34, indices({3}, {1, 5, 0})},
         [](BundleWriter& w) {
             // There is one length per batch row along axis 0. 5 exceeds the 4 entries of seq_axis
             // 1.
             w.op("reverse_sequence",
                  {{"x", "x"},
                   {"lengths", "i"},
                   {"seq_axis", w.scalar("int32", 1)},
                   {"batch_axis", w.scalar("int32", 0)}},
                  {{"y", {"fp32", {3, 4}}}});
         },
         "reverse_sequence", "length 5 is outside the sequence of 4"},
        {"gather negative index when validated", {x34, indices({1}, {-1})},
         [](BundleWriter& w) {
             // gather with validate_indices true also refuses -1 on an axis of 3.
             w.op("gather", {{"x", "x"}, {"indices", "i"}, {"validate_indices", w.boolean(true)}},
                  {{"y", {"fp32", {1, 4}}}});
         },
         "gather", "index -1 is out of range for a dimension of 3"},
        {"one_hot negative size", {indices({2}, {0, 1}), {"n", DataType::Int32, {}, {-2}}},
         [](BundleWriter& w) {
             // The size comes from a rank-0 Int32 input holding -2, so the fault is found only
             // when the program runs.
             w.op("one_hot", {{"indices", "i"}, {"one_hot_vector_size", "n"}}, {{"y", {"int32", {2, -1}}}});
         },
         "one_hot", "one_hot_vector_size must be one value >= 0"},
        {"einsum summing within one operand", {x34, {"b", DataType::Float32, {4, 2}, std::vector<double>(8, 1.0)}},
         [](BundleWriter& w) {
             // 'i' appears only in x and not in the output, so it would have to be summed inside
             // one operand, which is refused.
             w.op("einsum", {{"values", BundleWriter::tuple({"x", "b"})}, {"equation", w.string("ij,jk->k")}},
                  {{"y", {"fp32", {2}}}});
         },
         "einsum", "einsum equation \"ij,jk->k\" is not supported: letter 'i' is summed within one operand"},
        {"einsum without an output", {x34, {"b", DataType::Float32, {4, 2}, std::vector<double>(8, 1.0)}},
         [](BundleWriter& w) {
             // Without "->", the equation does not have the required form.
             w.op("einsum", {{"values", BundleWriter::tuple({"x", "b"})}, {"equation", w.string("ij,jk")}},
                  {{"y", {"fp32", {3, 2}}}});
         },
         "einsum", "expected \"<a>,<b>-><output>\""},
        {"einsum operand of another rank", {x34, {"b", DataType::Float32, {4}, std::vector<double>(4, 1.0)}},
         [](BundleWriter& w) {
             // "jk" needs a rank-2 second operand, but b is [4].
             w.op("einsum", {{"values", BundleWriter::tuple({"x", "b"})}, {"equation", w.string("ij,jk->ik")}},
                  {{"y", {"fp32", {3, -1}}}});
         },
         "einsum", "einsum operands [3, 4] and [4] do not match the equation's ranks"},
        {"attention mask that does not broadcast",
         {{"q", DataType::Float32, {1, 2, 4}, std::vector<double>(8, 1.0)}, {"m", DataType::Float32, {3}, {0, 0, 0}}},
         [](BundleWriter& w) {
             // q serves as query, key and value, so the scores are [1, 2, 2]. The mask's last
             // dimension of 3 is neither 2 nor 1, so it cannot broadcast.
             w.op("scaled_dot_product_attention", {{"query", "q"}, {"key", "q"}, {"value", "q"}, {"attn_mask", "m"}},
                  {{"y", {"fp32", {1, 2, 4}}}});
         },
         "scaled_dot_product_attention", "attn_mask [3] does not broadcast to the scores [1, 2, 2]"},
        {"band_part of a vector", {{"v", DataType::Float32, {4}, {1, 2, 3, 4}}},
         [](BundleWriter& w) { w.op("band_part", {{"x", "v"}}, {{"y", {"fp32", {4}}}}); },
         "band_part", "band_part needs rank 2 or more"},
    };
}

}  // namespace

TEST(OpErrors, BadIndicesAndParametersNameTheOp) {
    for (const ErrorCase& entry : cases()) {
        const std::string message = failure(entry);
        // Every message must begin its location part with the op type and "at line", whichever op
        // raised it.
        EXPECT_THAT(message, HasSubstr("operation '" + std::string(entry.op) + "' at line ")) << entry.name;
        EXPECT_THAT(message, HasSubstr(entry.message)) << entry.name;
    }
}
