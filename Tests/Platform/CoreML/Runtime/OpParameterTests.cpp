/*
 * Builds one-op programs whose parameters cannot fit their fp32 input, and checks that the failure
 * names the op and the line that defines its result. Each case is written by its own BundleWriter
 * into a temporary bundle, reopened with ModelBundle::open and handed to PreparedProgram::prepare,
 * which must throw a RuntimeError. lineDefining reads the writer's program text to find the line
 * number the message has to cite. A second test declares an input whose length is open, so the
 * same kind of check can only happen when a prediction supplies the real shape.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "Platform/CoreML/Runtime/PreparedProgram.hpp"
#include "Platform/CoreML/Runtime/RuntimeError.hpp"
#include "Support/BundleWriter.hpp"
#include "Support/TestSupport.hpp"

// Parameters that cannot fit their input fail the load with the op's name and line, before any
// prediction could read or write out of bounds.

using namespace sonoscribe::mil;
using sonoscribe::test::BundleWriter;

namespace {

// One failing case. The arguments callback receives the writer that builds the case, so the
// literals and values it makes come from the same writer the op is added to. message is a fragment
// that must appear somewhere in the error text.
struct BadOp {
    std::string op;
    std::vector<std::int64_t> x;  // declared input shape, fp32
    std::function<BundleWriter::Arguments(BundleWriter&)> arguments;
    std::string message;
};

// 1-based line of the statement defining `name` in the program text.
int lineDefining(const std::string& text, const std::string& name) {
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        if (line.find(" " + name + " = ") != std::string::npos) return number;
    }
    return 0;
}

}  // namespace

TEST(OpParameters, ParametersThatCannotFitTheInputFailTheLoad) {
    // Each case breaks exactly one rule. The expected fragment carries the numbers the runtime
    // should report for that rule.
    const std::vector<BadOp> cases{
        {"max_pool", {1, 2, 6}, [](BundleWriter& w) {
             return BundleWriter::Arguments{{"kernel_sizes", w.ints({2})}, {"strides", w.ints({0})},
                                            {"pad_type", w.string("valid")}};
         }, "strides must be positive"},
        {"avg_pool", {1, 2, 3}, [](BundleWriter& w) {
             // With custom pad 0, 0 the padded length stays 3, so a kernel of 4 has no place to
             // fit.
             return BundleWriter::Arguments{{"kernel_sizes", w.ints({4})}, {"pad_type", w.string("custom")},
                                            {"pad", w.ints({0, 0})}};
         }, "kernel 4 is larger than the padded input 3"},
        {"l2_pool", {1, 2, 6}, [](BundleWriter& w) {
             // Two kernel sizes mean two spatial axes, which needs a rank-4 x [N, C, H, W]; the
             // declared x has rank 3.
             return BundleWriter::Arguments{{"kernel_sizes", w.ints({2, 2})}, {"pad_type", w.string("valid")}};
         }, "needs x [N, C, *D] of rank 4"},
        {"max_pool", {1, 2, 6}, [](BundleWriter& w) {
             return BundleWriter::Arguments{{"kernel_sizes", w.ints({2})}, {"pad_type", w.string("reflect")}};
         }, "unknown pad_type \"reflect\""},
        {"conv_transpose", {1, 4, 5}, [](BundleWriter& w) {
             // x has 4 channels, which do not split into 3 groups.
             return BundleWriter::Arguments{{"weight", w.value({"fp32", {4, 3, 3}}, std::vector<double>(36, 0.5))},
                                            {"groups", w.scalar("int32", 3)}};
         }, "conv_transpose channels do not fit"},
        {"conv_transpose", {1, 3, 5}, [](BundleWriter& w) {
             // x has 3 channels but the weight's first axis holds 4.
             return BundleWriter::Arguments{{"weight", w.value({"fp32", {4, 2, 3}}, std::vector<double>(24, 0.5))}};
         }, "conv_transpose channels do not fit"},
        {"conv_transpose", {1, 1, 5}, [](BundleWriter& w) {
             return BundleWriter::Arguments{{"weight", w.value({"fp32", {1, 1, 2}}, {1, 2})}, {"strides", w.ints({0})}};
         }, "strides and dilations must be positive"},
        {"conv_transpose", {1, 1, 2}, [](BundleWriter& w) {
             // Pad 2 + 2 removes four positions, more than a length-2 input and a length-2 kernel
             // produce.
             return BundleWriter::Arguments{{"weight", w.value({"fp32", {1, 1, 2}}, {1, 2})},
                                            {"pad_type", w.string("custom")}, {"pad", w.ints({2, 2})}};
         }, "padding leaves no output"},
        {"conv_transpose", {1, 1, 2}, [](BundleWriter& w) {
             // The weight [1, 1, 2] gives one output channel, but the bias holds two values.
             return BundleWriter::Arguments{{"weight", w.value({"fp32", {1, 1, 2}}, {1, 2})},
                                            {"bias", w.value({"fp32", {2}}, {1, 2})}};
         }, "bias holds 2 values for 1 output channels"},
        {"pixel_shuffle", {1, 3, 2, 2}, [](BundleWriter& w) {
             // An upscale factor of 2 needs the channels to divide by 2 × 2 = 4; here there are 3.
             return BundleWriter::Arguments{{"upscale_factor", w.scalar("int32", 2)}};
         }, "do not divide by 4"},
        {"pixel_unshuffle", {1, 1, 3, 4}, [](BundleWriter& w) {
             // Height 3 is not a multiple of 2, although width 4 is.
             return BundleWriter::Arguments{{"downscale_factor", w.scalar("uint32", 2)}};
         }, "height and width of x [1, 1, 3, 4] do not divide by 2"},
        {"space_to_depth", {1, 1, 4, 4}, [](BundleWriter& w) {
             return BundleWriter::Arguments{{"block_size", w.scalar("int32", 0)}};
         }, "block_size must be positive"},
        {"instance_norm", {1, 3, 4}, [](BundleWriter& w) {
             // gamma holds 2 values while x [1, 3, 4] has 3 channels.
             return BundleWriter::Arguments{{"gamma", w.value({"fp32", {2}}, {1, 1})}};
         }, "parameters hold 2 values for 3 channels"},
        {"local_response_norm", {1, 3, 4}, [](BundleWriter& w) {
             return BundleWriter::Arguments{{"size", w.scalar("int32", 0)}};
         }, "size must be positive"},
        {"upsample_bilinear", {1, 2, 3}, [](BundleWriter& w) {
             return BundleWriter::Arguments{{"align_corners", w.boolean(true)},
                                            {"half_pixel_centers", w.boolean(true)}};
         }, "cannot both be set"},
        {"upsample_nearest_neighbor", {1, 2, 3}, [](BundleWriter& w) {
             return BundleWriter::Arguments{{"scale_factor_height", w.scalar("fp32", 0)}};
         }, "scale factors must be positive"},
        {"resize_bilinear", {1, 2, 3}, [](BundleWriter& w) {
             return BundleWriter::Arguments{{"target_size_height", w.scalar("int32", 4)},
                                            {"sampling_mode", w.string("CORNERS")}};
         }, "unknown sampling_mode \"CORNERS\""},
        {"resize", {1, 2, 3}, [](BundleWriter& w) {
             return BundleWriter::Arguments{{"shape", w.ints({4, 4, 4})}, {"resized_dims", w.scalar("uint32", 3)}};
         }, "resized_dims must be 1 or 2"},
        {"crop", {1, 2, 3}, [](BundleWriter& w) {
             // crop_height removes 2 + 1 = 3 rows from a height of 2.
             return BundleWriter::Arguments{{"crop_height", w.ints({2, 1})}, {"crop_width", w.ints({0, 0})}};
         }, "crop removes more than x [1, 2, 3] holds"},
    };
    for (const BadOp& bad : cases) {
        // Tags any failure with the case, because one test walks every case.
        SCOPED_TRACE(bad.op + ": " + bad.message);
        BundleWriter writer;
        writer.input("x", {"fp32", bad.x});
        // x always comes first; the case's own arguments are appended after it.
        BundleWriter::Arguments arguments{{"x", "x"}};
        for (auto& argument : bad.arguments(writer)) arguments.push_back(argument);
        // Declaring every result dimension as -1 leaves the result declaration nothing to
        // contradict, so the parameter check is the only thing that can fail.
        writer.op(bad.op, arguments, {{"y", {"fp32", {-1, -1, -1}}}});
        writer.output("y");
        // The prefix ties the error to this op's own statement, not only to the right message.
        const std::string expected =
            "operation '" + bad.op + "' at line " + std::to_string(lineDefining(writer.milText(), "y")) + ": ";
        tallowin::test::TemporaryDirectory directory;
        try {
            // Reaching the next line means the load succeeded. Exceptions other than RuntimeError
            // are not caught, and gtest reports them as failures.
            PreparedProgram::prepare(ModelBundle::open(writer.write(directory.path() / "Bad.mlmodelc")), "main");
            ADD_FAILURE() << "loaded";
        } catch (const RuntimeError& error) {
            const std::string what = error.what();
            // Both checks look for substrings, because the full text also carries the bundle and
            // file context.
            EXPECT_NE(what.find(expected), std::string::npos) << what;
            EXPECT_NE(what.find(bad.message), std::string::npos) << what;
        }
    }
}

TEST(OpParameters, InputsOfUnknownShapeAreCheckedWhenTheyArrive) {
    // The declared input leaves the length open; a prediction with too short an input fails cleanly.
    BundleWriter writer;
    // The last axis ranges from 1 to 100 with a default of 5, so at load the input is long enough
    // and the op is accepted.
    writer.rangeInput("x", {"fp32", {1, 2, 5}}, {{1, 1}, {2, 2}, {1, 100}});
    writer.op("max_pool", {{"x", "x"}, {"kernel_sizes", writer.ints({4})}, {"pad_type", writer.string("valid")}},
              {{"y", {"fp32", {1, 2, -1}}}});
    writer.output("y");
    tallowin::test::TemporaryDirectory directory;
    const auto program =
        PreparedProgram::prepare(ModelBundle::open(writer.write(directory.path() / "Open.mlmodelc")), "main");
    // A length of 5 with kernel 4 gives 5 - 4 + 1 = 2 outputs under valid padding, which matches a
    // stride of 1.
    EXPECT_EQ(program->run({Tensor::zeros(DataType::Float32, {1, 2, 5})}, nullptr)[0].shape(), (Shape{1, 2, 2}));
    try {
        // A length of 3 is shorter than the kernel, and the same message as a load-time failure
        // must now come from run.
        program->run({Tensor::zeros(DataType::Float32, {1, 2, 3})}, nullptr);
        ADD_FAILURE() << "ran";
    } catch (const RuntimeError& error) {
        EXPECT_NE(std::string(error.what()).find("operation 'max_pool' at line"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("kernel 4 is larger than the padded input 3"), std::string::npos);
    }
}
