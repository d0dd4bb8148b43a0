/*
 * Drives PreparedProgram directly. It writes programs with BundleWriter, prepares them from a
 * ModelBundle, and runs them with Tensor inputs. The tests pin the exact text of load-time errors,
 * a run-time check that results match their declared types, repeatable results when runs happen
 * concurrently, and the rules RunContext::takeDying follows before a kernel may reuse an input's
 * storage. floats builds fp32 inputs, and loadError turns a failed prepare into its message.
 */
#include "Platform/CoreML/Runtime/PreparedProgram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <thread>

#include "Platform/CoreML/Runtime/RuntimeError.hpp"
#include "Support/BundleWriter.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe::mil;
using sonoscribe::test::BundleWriter;
using sonoscribe::test::MilVersion;

namespace {

// Copies the values in order into a freshly allocated tensor; the number of values is expected to
// equal the shape's element count.
Tensor floats(Shape shape, std::vector<float> values) {
    Tensor tensor = Tensor::allocate(DataType::Float32, std::move(shape));
    std::copy(values.begin(), values.end(), tensor.mutableData<float>());
    return tensor;
}

// Returns the RuntimeError text, or "loaded" if prepare succeeds. Other exception types propagate
// to the test.
std::string loadError(const BundleWriter& writer) {
    tallowin::test::TemporaryDirectory directory;
    try {
        const ModelBundle bundle = ModelBundle::open(writer.write(directory.path() / "Broken.mlmodelc"));
        PreparedProgram::prepare(bundle, "main");
    } catch (const RuntimeError& error) {
        return error.what();
    }
    return "loaded";
}

}  // namespace

TEST(PreparedProgram, RunsALinearLayerFromBlobWeightsInBothDialects) {
    for (MilVersion version : {MilVersion::v1_0, MilVersion::v1_3}) {
        BundleWriter writer(version, version == MilVersion::v1_0 ? "ios16" : "ios18");
        writer.input("x", {"fp32", {2, 4}});
        std::vector<double> weights;
        // The weight rows are -2..-0.5, 0..1.5 and 2..3.5 in steps of 0.5.
        for (int i = 0; i < 12; ++i) weights.push_back(i * 0.5 - 2.0);
        const std::string w = writer.constant("w", {"fp32", {3, 4}}, weights);
        const std::string b = writer.constant("b", {"fp32", {3}}, {1, 2, 3});
        writer.op("linear", {{"x", "x"}, {"weight", w}, {"bias", b}}, {{"y", {"fp32", {2, 3}}}});
        writer.op("relu", {{"x", "y"}}, {{"r", {"fp32", {2, 3}}}});
        writer.output("r");
        tallowin::test::TemporaryDirectory directory;
        const ModelBundle bundle = ModelBundle::open(writer.write(directory.path() / "Linear.mlmodelc"));
        const auto program = PreparedProgram::prepare(bundle, "main");
        const auto outputs = program->run({floats({2, 4}, {1, 0, 0, 0, 0, 1, 1, -1})}, nullptr);
        ASSERT_EQ(outputs.size(), 1u);
        // Row 0 picks weight column 0: -2, 0, 2 plus bias; row 1 gives -2, 0, 2 before the bias.
        const std::vector<float> expected{0, 2, 5, 0, 2, 5};
        // With bias 1, 2, 3, both rows become -1, 2, 5, and relu clips the -1 to 0.
        EXPECT_EQ(outputs[0].toFloats(), expected);
    }
}

TEST(PreparedProgram, RefusesUnsupportedOpsAndBadProgramsWithClearErrors) {
    BundleWriter unsupported;
    unsupported.input("x", {"fp32", {4}});
    unsupported.op("fancy_op", {{"x", "x"}}, {{"y", {"fp32", {4}}}});
    unsupported.output("y");
    EXPECT_EQ(loadError(unsupported),
              "model bundle Broken.mlmodelc: model.mil unsupported operation 'fancy_op' at line 5");

    BundleWriter unknownName;
    unknownName.input("x", {"fp32", {4}});
    unknownName.op("relu", {{"x", "z"}}, {{"y", {"fp32", {4}}}});
    unknownName.output("y");
    EXPECT_EQ(loadError(unknownName), "model bundle Broken.mlmodelc: model.mil line 5: unknown variable 'z'");

    BundleWriter missingInput;
    missingInput.input("x", {"fp32", {4}});
    // clip receives alpha but not beta, so the error names the input that is absent.
    missingInput.op("clip", {{"x", "x"}, {"alpha", missingInput.scalar("fp32", 0)}}, {{"y", {"fp32", {4}}}});
    missingInput.output("y");
    EXPECT_EQ(loadError(missingInput),
              "model bundle Broken.mlmodelc: model.mil operation 'clip' at line 5: missing input 'beta'");
}

TEST(PreparedProgram, BlobReferencesAndConstantsAreCheckedAtLoad) {
    BundleWriter writer;
    writer.input("x", {"fp32", {12}});
    const std::string w = writer.constant("w", {"fp32", {12}}, std::vector<double>(12, 1.0));
    writer.op("add", {{"x", "x"}, {"y", w}}, {{"y", {"fp32", {12}}}});
    writer.output("y");
    tallowin::test::TemporaryDirectory directory;
    const auto folder = writer.write(directory.path() / "Blob.mlmodelc");
    const std::string mil = writer.milText();
    // Every rewrite starts again from the unmodified text, so the cases do not stack. It
    // overwrites model.mil in the written folder and reopens the bundle. The from text must occur
    // in the program text.
    const auto rewrite = [&](const std::string& from, const std::string& to) {
        std::string text = mil;
        text.replace(text.find(from), from.size(), to);
        std::ofstream(folder / "model.mil", std::ios::trunc) << text;
        try {
            PreparedProgram::prepare(ModelBundle::open(folder), "main");
        } catch (const RuntimeError& error) {
            return std::string(error.what());
        }
        return std::string("loaded");
    };
    // The weight file is 176 bytes, and no blob record starts at offset 128.
    EXPECT_EQ(rewrite("uint64(64)", "uint64(128)"),
              "model bundle Blob.mlmodelc: model.mil operation 'const' at line 5: weight file " +
                  (folder / "weights/weight.bin").string() + " offset 128: no blob record there (file size 176)");
    // The blob still holds fp32 data while the declaration now says fp16.
    EXPECT_EQ(rewrite("tensor<fp32, [12]>(BLOBFILE", "tensor<fp16, [12]>(BLOBFILE"),
              "model bundle Blob.mlmodelc: model.mil operation 'const' at line 5: declared tensor<fp32, [12]> but the "
              "value is tensor<fp16, [12]>");
    EXPECT_EQ(rewrite("weights/weight.bin", "weights/other.bin"),
              "model bundle Blob.mlmodelc: model.mil operation 'const' at line 5: cannot open weight file " +
                  (folder / "weights/other.bin").string() + ": No such file or directory");
    // A relative path that climbs out of the bundle is refused before any file is opened.
    EXPECT_EQ(rewrite("@model_path/weights/weight.bin", "@model_path/../../weight.bin"),
              "model bundle Blob.mlmodelc: model.mil operation 'const' at line 5: weight path "
              "\"@model_path/../../weight.bin\" is not inside the bundle");
}

TEST(PreparedProgram, ResultsThatContradictTheirDeclarationFailThePrediction) {
    BundleWriter writer;
    writer.input("x", {"fp32", {2, 3}});
    // perm [1, 0] turns [2, 3] into [3, 2], against the declared [2, 3]. prepare accepts the
    // program, and the mismatch only surfaces in run.
    writer.op("transpose", {{"x", "x"}, {"perm", writer.ints({1, 0})}}, {{"y", {"fp32", {2, 3}}}});
    writer.output("y");
    tallowin::test::TemporaryDirectory directory;
    const auto program = PreparedProgram::prepare(ModelBundle::open(writer.write(directory.path() / "T.mlmodelc")), "main");
    try {
        program->run({floats({2, 3}, {1, 2, 3, 4, 5, 6})}, nullptr);
        ADD_FAILURE() << "accepted a result of the wrong shape";
    } catch (const RuntimeError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "operation 'transpose' at line 5: result 'y' has shape [3, 2] but is declared tensor<fp32, [2, 3]>");
    }
}

// Products split over the pool, parallel elementwise kernels and reused buffers: runs from several threads
// at once give exactly what runs one at a time give.
TEST(PreparedProgram, ConcurrentRunsOfALargeProgramMatchSerialRuns) {
    BundleWriter writer;
    writer.input("x", {"fp32", {64, 256}});
    std::vector<double> weights, taps;
    // These are fixed patterns, so every run sees the same weights: the weights lie in [-0.05,
    // 0.05) and the taps in [-0.5, 0.5).
    for (int i = 0; i < 512 * 256; ++i) weights.push_back(((i * 37) % 101) / 1010.0 - 0.05);
    for (int i = 0; i < 512 * 9; ++i) taps.push_back(((i * 13) % 17) / 17.0 - 0.5);
    writer.op("linear", {{"x", "x"}, {"weight", writer.constant("w", {"fp32", {512, 256}}, weights)}},
              {{"h", {"fp32", {64, 512}}}});
    writer.op("silu", {{"x", "h"}}, {{"s", {"fp32", {64, 512}}}});
    writer.op("layer_norm", {{"x", "s"}, {"axes", writer.ints({-1})}}, {{"n", {"fp32", {64, 512}}}});
    // The reshape and transpose turn [64, 512] into [1, 512, 64], so the conv sees 512 channels of
    // length 64.
    writer.op("reshape", {{"x", "n"}, {"shape", writer.ints({1, 64, 512})}}, {{"r", {"fp32", {1, 64, 512}}}});
    writer.op("transpose", {{"x", "r"}, {"perm", writer.ints({0, 2, 1})}}, {{"t", {"fp32", {1, 512, 64}}}});
    // With groups equal to the 512 channels and a weight of [512, 1, 9], each channel is filtered
    // alone; same padding keeps the length at 64.
    writer.op("conv",
              {{"x", "t"}, {"weight", writer.constant("k", {"fp32", {512, 1, 9}}, taps)},
               {"pad_type", writer.string("same")}, {"groups", writer.scalar("int32", 512)}},
              {{"c", {"fp32", {1, 512, 64}}}});
    writer.op("softmax", {{"x", "c"}, {"axis", writer.scalar("int32", -1)}}, {{"y", {"fp32", {1, 512, 64}}}});
    writer.output("y");
    tallowin::test::TemporaryDirectory directory;
    const ModelBundle bundle = ModelBundle::open(writer.write(directory.path() / "Large.mlmodelc"));
    const auto program = PreparedProgram::prepare(bundle, "main");
    const auto input = [](int seed) {
        Tensor x = Tensor::allocate(DataType::Float32, {64, 256});
        for (std::int64_t i = 0; i < x.count(); ++i) {
            // Seed s gives element i the value ((i × s) mod 23) / 23.
            x.mutableData<float>()[i] = static_cast<float>((i * seed) % 23) / 23.0f;
        }
        return x;
    };
    std::vector<std::vector<float>> expected;
    for (int seed = 1; seed <= 4; ++seed) expected.push_back(program->run({input(seed)}, nullptr).at(0).toFloats());
    // Seeds must give different results; otherwise a run that returned another thread's output
    // could not be told apart.
    EXPECT_NE(expected[0], expected[1]);
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread runs its own seed 8 times and counts only into its own element, so the
        // counters are not shared between threads.
        threads.emplace_back([&, t] {
            for (int k = 0; k < 8; ++k) {
                if (program->run({input(t + 1)}, nullptr).at(0).toFloats() != expected[static_cast<std::size_t>(t)]) {
                    ++mismatches[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches, (std::vector<int>{0, 0, 0, 0}));
}

// A kernel may write its result over an input only when this step reads it for the last time, the runtime
// allocated it and nothing else holds its storage (another value sharing it, a caller's array, a constant).
TEST(PreparedProgram, AStepTakesOnlyInputsThatDieThereAndThatNothingElseHolds) {
    // The constants vector is a second source of operands, to check that constants are never
    // taken.
    std::vector<ConstantValue> constants(1);
    constants[0].tensor = floats({2}, {1, 2});
    const std::vector<float> caller{-1, 1};
    std::vector<Tensor> slots(5);
    for (std::size_t i = 0; i < 3; ++i) slots[i] = floats({2}, {-1, 1});
    // Keeps a second tensor on slot 1's storage, so that storage has another holder.
    const Tensor sharing = slots[1].reshaped({1, 2});
    // Slot 3 is a view over the caller's vector rather than storage the runtime allocated. Slot 4
    // stays empty.
    slots[3] = Tensor::view(DataType::Float32, {2}, std::make_shared<int>(0), caller.data());
    RunContext run(slots, constants, nullptr);
    // Slots 0, 1, 3 and 4 die at this step; slot 2 is still read later.
    const std::vector<std::size_t> dying{0, 1, 3, 4};
    run.dyingSlots = &dying;
    const auto operand = [](Operand::Kind kind, std::size_t index) {
        Operand result;
        result.kind = kind;
        result.index = index;
        return result;
    };
    // Slot 0 meets every rule, so its tensor is handed over and the slot is cleared.
    const Tensor taken = run.takeDying(operand(Operand::Kind::Slot, 0));
    ASSERT_TRUE(taken.valid());
    EXPECT_EQ(taken.toFloats(), (std::vector<float>{-1, 1}));
    EXPECT_FALSE(slots[0].valid());
    for (const Operand& kept : {operand(Operand::Kind::Slot, 1), operand(Operand::Kind::Slot, 2),
                                operand(Operand::Kind::Slot, 3), operand(Operand::Kind::Slot, 4),
                                operand(Operand::Kind::Constant, 0)}) {
        // Slot 1 is shared, slot 2 is still read later, slot 3 is the caller's view, slot 4 is
        // empty, and constants are never taken.
        EXPECT_FALSE(run.takeDying(kept).valid()) << kept.index;
    }
    for (std::size_t i = 1; i < 4; ++i) EXPECT_TRUE(slots[i].valid()) << i;
    run.dyingSlots = nullptr;
    // Without a list of dying slots, nothing counts as dying and nothing is taken.
    EXPECT_FALSE(run.takeDying(operand(Operand::Kind::Slot, 1)).valid());
}

// Unary ops whose input dies with them write over it; values read later, shared with another value, returned
// or given by the caller keep theirs.
TEST(PreparedProgram, UnaryOpsLeaveEveryValueStillReadIntact) {
    BundleWriter writer;
    writer.input("x", {"fp32", {4}});
    const auto shifted = [&](const std::string& name, double by) {
        writer.op("add", {{"x", "x"}, {"y", writer.constant(name + "_by", {"fp32", {4}}, {by, by, by, by})}},
                  {{name, {"fp32", {4}}}});
    };
    shifted("a", 0.5);  // dies at its relu
    writer.op("relu", {{"x", "a"}}, {{"ra", {"fp32", {4}}}});
    writer.op("sigmoid", {{"x", "ra"}}, {{"sa", {"fp32", {4}}}});
    shifted("b", -0.5);  // read again after its relu
    writer.op("relu", {{"x", "b"}}, {{"rb", {"fp32", {4}}}});
    writer.op("sub", {{"x", "b"}, {"y", "rb"}}, {{"db", {"fp32", {4}}}});
    shifted("c", 1.0);  // shares its storage with a reshape of it
    writer.op("reshape", {{"x", "c"}, {"shape", writer.ints({2, 2})}}, {{"c2", {"fp32", {2, 2}}}});
    writer.op("tanh", {{"x", "c"}}, {{"tc", {"fp32", {4}}}});
    shifted("d", -1.0);  // also a result of the program
    writer.op("relu", {{"x", "d"}}, {{"rd", {"fp32", {4}}}});
    writer.op("relu", {{"x", "x"}}, {{"rx", {"fp32", {4}}}});  // the caller's input
    for (const char* name : {"sa", "db", "c2", "tc", "d", "rd", "rx"}) writer.output(name);
    tallowin::test::TemporaryDirectory directory;
    const ModelBundle bundle = ModelBundle::open(writer.write(directory.path() / "Unary.mlmodelc"));
    const auto program = PreparedProgram::prepare(bundle, "main");
    const std::vector<float> x{-2, -0.25f, 0.25f, 2};
    const Tensor input = floats({4}, x);
    for (int round = 0; round < 2; ++round) {  // the second run reuses the first run's buffers
        const auto outputs = program->run({input}, nullptr);
        ASSERT_EQ(outputs.size(), 7u);
        for (std::size_t i = 0; i < 4; ++i) {
            // Example for x = -2: a = max(-1.5, 0) = 0, so sa = 0.5.
            const float a = std::max(x[i] + 0.5f, 0.0f);
            EXPECT_NEAR(outputs[0].toFloats()[i], 1.0f / (1.0f + std::exp(-a)), 1e-6) << i;
            // db = b - relu(b) = min(b, 0); for x = -2 that gives -2.5. This holds only if relu
            // left b untouched.
            EXPECT_EQ(outputs[1].toFloats()[i], std::min(x[i] - 0.5f, 0.0f)) << i;
            // c2 still equal to x + 1 shows that tanh did not overwrite the storage c shares with
            // it.
            EXPECT_EQ(outputs[2].toFloats()[i], x[i] + 1.0f) << i;
            EXPECT_NEAR(outputs[3].toFloats()[i], std::tanh(x[i] + 1.0f), 1e-6) << i;
            // d is itself an output, so relu over it must leave d as x - 1.
            EXPECT_EQ(outputs[4].toFloats()[i], x[i] - 1.0f) << i;
            EXPECT_EQ(outputs[5].toFloats()[i], std::max(x[i] - 1.0f, 0.0f)) << i;
            EXPECT_EQ(outputs[6].toFloats()[i], std::max(x[i], 0.0f)) << i;
        }
        // The caller's tensor comes back unchanged even though rx applied relu to it.
        EXPECT_EQ(input.toFloats(), x);
    }
}
