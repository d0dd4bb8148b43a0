/*
 * Tests parseProgram, which turns MIL program text into a Program of functions, typed inputs,
 * operations with inputs, attributes, results and nested blocks, and literals. The tests cover a
 * version 1.0 program, version 1.3 forms, number spellings and nested cond blocks. They also check
 * exact syntax error messages with 1-based line and column, and that very deep bracket nesting
 * raises a RuntimeError.
 */
#include "Platform/CoreML/Runtime/MILParser.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "Platform/CoreML/Runtime/RuntimeError.hpp"

using namespace sonoscribe::mil;

namespace {

// The reference bundle's program as the compiler prints it for ios16.
constexpr const char* kProgram10 = R"(program(1.0)
[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{"coremlc-component-MIL", "3402.3.2"}, {"coremlc-version", "3402.4.1"}})]
{
    func main<ios16>(tensor<fp16, [1, 10]> x, tensor<fp16, [1, 10]> y) {
            tensor<fp16, [1, 10]> var_3 = mul(x = x, y = y)[name = tensor<string, []>("op_3_cast_fp16")];
        } -> (var_3);
}
)";

// Packs several 1.3 forms into one function: an unknown dimension "?", a state input,
// flexible-shape attributes on the function, a BLOBFILE constant, a hex-float scalar, a nested
// integer list, a split with two results, a tuple input to concat, and write_state with no result.
constexpr const char* kProgram13 = R"(program(1.3)
[buildInfo = dict<string, string>({{"coremlc-version", "3505.4.1"}})]
{
    func main<ios18>(tensor<fp32, [1, ?]> x, state<tensor<fp16, [2, 3]>> cache) [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>>((("DefaultShapes", {{"x", [1, 1]}}),))] {
            tensor<fp16, [12]> w = const()[name = string("w"), val = tensor<fp16, [12]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64)))];
            fp16 s = const()[name = string("s"), val = fp16(0x1p-1)];
            tensor<int32, [2, 3]> m = const()[name = string("m"), val = tensor<int32, [2, 3]>([[1, 2, 3], [-4, 5, 6]])];
            tensor<fp32, [1, ?]> a, tensor<fp32, [1, ?]> b = split(x = x, num_splits = int32(2), axis = int32(-1))[name = string("split")];
            tensor<fp32, [1, ?]> c = concat(values = (b, a), axis = int32(1), interleave = bool(false))[name = string("c")];
            write_state(data = w, input = cache)[name = string("ws")];
        } -> (c, m);
}
)";

}  // namespace

TEST(MILParser, ReadsTheReferenceProgramOfVersion10) {
    const Program program = parseProgram(kProgram10);
    EXPECT_EQ(program.majorVersion, 1);
    EXPECT_EQ(program.minorVersion, 0);
    ASSERT_EQ(program.functions.size(), 1u);
    const Function& main = program.functions[0];
    EXPECT_EQ(main.name, "main");
    EXPECT_EQ(main.opset, "ios16");
    ASSERT_EQ(main.inputs.size(), 2u);
    EXPECT_EQ(main.inputs[1].name, "y");
    EXPECT_EQ(main.inputs[1].type.dtype, DataType::Float16);
    EXPECT_EQ(main.inputs[1].type.dims, (std::vector<std::int64_t>{1, 10}));
    ASSERT_EQ(main.body.operations.size(), 1u);
    const Operation& mul = main.body.operations[0];
    EXPECT_EQ(mul.type, "mul");
    EXPECT_EQ(mul.location.line, 5);
    ASSERT_NE(mul.input("y"), nullptr);
    // A named input is stored as a reference by name, not as a literal.
    EXPECT_EQ(mul.input("y")->values[0].name, "y");
    ASSERT_NE(mul.attribute("name"), nullptr);
    EXPECT_EQ(mul.attribute("name")->literal->strings, std::vector<std::string>{"op_3_cast_fp16"});
    EXPECT_EQ(main.body.outputs, std::vector<std::string>{"var_3"});
}

TEST(MILParser, ReadsVersion13FormsStatesTuplesAndMultipleResults) {
    const Program program = parseProgram(kProgram13);
    EXPECT_EQ(program.minorVersion, 3);
    const Function& main = *program.function("main");
    // A "?" dimension is parsed as -1.
    EXPECT_EQ(main.inputs[0].type.dims, (std::vector<std::int64_t>{1, -1}));
    // state<tensor<...>> becomes a State kind, with the wrapped tensor type in elements[0].
    EXPECT_EQ(main.inputs[1].type.kind, TypeSpec::Kind::State);
    EXPECT_EQ(main.inputs[1].type.elements[0].dtype, DataType::Float16);
    const auto& ops = main.body.operations;
    ASSERT_EQ(ops.size(), 6u);
    // A BLOBFILE literal keeps only its path and byte offset. The weights themselves are not read
    // here.
    const Literal& blob = *ops[0].attribute("val")->literal;
    EXPECT_EQ(blob.kind, Literal::Kind::Blob);
    EXPECT_EQ(blob.blobPath, "@model_path/weights/weight.bin");
    EXPECT_EQ(blob.blobOffset, 64u);
    // The fp16 scalar has rank 0, and 0x1p-1 is 1 × 2^-1 = 0.5.
    EXPECT_EQ(ops[1].results[0].type.dims.size(), 0u);
    EXPECT_EQ(ops[1].attribute("val")->literal->numbers, std::vector<double>{0.5});
    // Nested lists are flattened row-major into one number list.
    EXPECT_EQ(ops[2].attribute("val")->literal->numbers, (std::vector<double>{1, 2, 3, -4, 5, 6}));
    ASSERT_EQ(ops[3].results.size(), 2u);
    EXPECT_EQ(ops[3].results[1].name, "b");
    // int32(-1) written inline becomes a literal value of the input, not a name.
    EXPECT_EQ(ops[3].input("axis")->values[0].literal->numbers, std::vector<double>{-1});
    // A parenthesised argument list is marked as a tuple and keeps its two names in order.
    EXPECT_TRUE(ops[4].input("values")->isTuple);
    EXPECT_EQ(ops[4].input("values")->values.size(), 2u);
    // An operation without a left-hand side has no results.
    EXPECT_TRUE(ops[5].results.empty());
    EXPECT_EQ(main.body.outputs, (std::vector<std::string>{"c", "m"}));
}

// 0x1.4p+3 is 1.25 × 8 = 10. -0x1.388p+13 is -1.220703125 × 8192 = -10000. The program also covers
// inf, -inf, a cond with then and else blocks, and a trailing // comment that must be skipped.
TEST(MILParser, ReadsNumberSpellingsAndNestedBlocks) {
    const Program program = parseProgram(R"(program(1.3)
{
    func main<ios17>(tensor<fp32, [4]> x) {
        tensor<fp32, [6]> v = const()[name = string("v"), val = tensor<fp32, [6]>([0x1.4p+3, -0x1.388p+13, 1e-5, 0.125, inf, -inf])];
        (tensor<fp32, [4]> y) = cond(pred = bool(true))[name = string("c")];
        then() {
            tensor<fp32, [4]> t = relu(x = x)[name = string("t")];
        } -> (t);
        else() {
        } -> (x);
        // a trailing comment
    } -> (y);
}
)");
    const Function& main = program.functions[0];
    const std::vector<double>& numbers = main.body.operations[0].attribute("val")->literal->numbers;
    // Exact equality holds for the hex values and 0.125 because they are exactly representable.
    // 1e-5 is not, so that check uses EXPECT_DOUBLE_EQ.
    EXPECT_EQ(numbers[0], 10.0);
    EXPECT_EQ(numbers[1], -10000.0);
    EXPECT_DOUBLE_EQ(numbers[2], 1e-5);
    EXPECT_EQ(numbers[3], 0.125);
    EXPECT_TRUE(std::isinf(numbers[4]) && numbers[4] > 0);
    EXPECT_TRUE(std::isinf(numbers[5]) && numbers[5] < 0);
    const Operation& cond = main.body.operations[1];
    // The else block has no operations yet still yields x as its output.
    ASSERT_EQ(cond.blocks.size(), 2u);
    EXPECT_EQ(cond.blocks[0].operations[0].type, "relu");
    EXPECT_EQ(cond.blocks[1].outputs, std::vector<std::string>{"x"});
}

TEST(MILParser, SyntaxErrorsNameLineAndColumn) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"program(1.0)\n{\n    func main<ios16>(tensor<fp32, [1]> x) {\n        tensor<fp32, [1]> y = relu(x = x)[name = string(\"y\")]\n    } -> (y);\n}\n",
         "line 5, column 5: expected ';', found '}'"},
        {"program(1.0)\n{\n  func main<ios16>(tensor<fq32, [1]> x) {\n  } -> (x);\n}\n",
         "line 3, column 27: unknown data type 'fq32'"},
        {"program(1.3)\n{\n  func main<ios18>(tensor<fp32, [2]> x) {\n    tensor<fp32, [2]> c = const()[name = string(\"c\"), val = tensor<fp32, [2]>([1, 2, 3])];\n  } -> (c);\n}\n",
         "line 4, column 61: literal has 3 values where tensor<fp32, [2]> needs 2"},
        {"program(1.3)\n{\n  func main<ios18>() {\n    tensor<fp32, [2, 2]> c = const()[name = string(\"c\"), val = tensor<fp32, [2, 2]>([[1, 2, 3], [4]])];\n  } -> (c);\n}\n",
         "line 4, column 86: list has 3 entries where tensor<fp32, [2, 2]> declares 2"},
        {"program(1.3)\n{\n  func main<ios18>() {\n    string s = const()[name = string(\"unterminated)];\n  } -> (s);\n}\n",
         "line 4, column 38: unterminated string"},
        {"program(1.3)\n{\n  func main<ios18>() {\n", "line 4, column 1: expected '}', found end of text"},
        {"model {}", "line 1, column 1: expected 'program', found 'model'"},
        {"program(1.3) { func main<ios18>() { } -> (x); } trailing", "line 1, column 49: unexpected text after the program"},
        {"program(1.3) { func main<ios18>() { fp32 x = const()[val = fp32(0x1q)]; } -> (x); }",
         "line 1, column 65: malformed number '0x1q'"},
        {"program(1.3) { func main<ios18>(tensor<fp32, [1]> x) { tensor<fp32, [1]> y = relu(x = $x); } -> (y); }",
         "line 1, column 87: unexpected character '$'"},
    };
    // Only RuntimeError is caught. A parse that succeeds is reported with ADD_FAILURE, and any
    // other exception type fails the test.
    for (const Case& c : cases) {
        try {
            parseProgram(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const RuntimeError& error) {
            EXPECT_EQ(std::string(error.what()), c.message) << c.text;
        }
    }
}

TEST(MILParser, RefusesDeepNestingWithoutExhaustingTheStack) {
    // The text stops after 100000 unclosed '[' characters. Parsing must end in a RuntimeError
    // rather than a crash.
    std::string text = "program(1.3) { func main<ios18>() { tensor<fp32, [1]> c = const()[val = tensor<fp32, [1]>(";
    text += std::string(100000, '[');
    EXPECT_THROW(parseProgram(text), RuntimeError);
}
