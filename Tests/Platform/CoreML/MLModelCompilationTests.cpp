/*
 * Compiles a hand-built .mlpackage and checks it against the same program written directly as a
 * compiled bundle. The helpers assemble the model protobuf bottom-up: tensorType, named,
 * immediate, byName and byValue feed operation, which programModel stacks into a block, a function
 * and a model. manifest and writePackage lay the package out on disk with the weight file from
 * referenceBundle, so both forms read the same weights. predict runs either form on one fixed
 * input. The second test feeds broken packages to compileModel, expecting an io error and an empty
 * TMPDIR.
 */
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/Runtime/ModelBundle.hpp"
#include "Support/BundleWriter.hpp"
#include "Support/ProtobufWriter.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using test::BundleWriter;
using test::ProtobufWriter;

constexpr std::uint64_t kFloat16 = 10, kFloat32 = 11, kString = 2,
                        kInt32 = 23;  // MIL data types

// The twelve weights fill the 3 by 4 W, and kBias and kOffsets have one entry per output row. The
// package gets W only through the weight file, while b and the offsets are also written inline in
// programModel.
const std::vector<double> kWeights{0.5, -1, 0.25, 2, 1, 1, -0.5, 0, 0.125, 3, -2, 1.5};
const std::vector<double> kBias{0.5, -0.25, 1};
const std::vector<double> kOffsets{10, -20, 0.75};

// Copies the raw in-memory bytes of the values, so the payload takes the host's byte order; it is
// used for the inline fp16 bias and the fp32 offsets.
template <typename T>
std::string packed(const std::vector<T>& values) {
    std::string bytes(values.size() * sizeof(T), '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Writes the dtype, the rank and one nested message per dimension, then wraps the tensor at field
// 1. The rank comes from dims.size(), so empty dims give the rank-0 type used for strings.
ProtobufWriter tensorType(std::uint64_t dtype, const std::vector<std::int64_t>& dims) {
    ProtobufWriter tensor;
    tensor.varint(1, dtype).varint(2, dims.size());
    for (std::int64_t dim : dims) {
        tensor.message(3, ProtobufWriter().message(1, ProtobufWriter().varint(1, static_cast<std::uint64_t>(dim))));
    }
    return ProtobufWriter().message(1, tensor);
}

// Pairs a name with its type; this is used for the function input and for each op result.
ProtobufWriter named(const std::string& name, const ProtobufWriter& type) {
    return ProtobufWriter().string(1, name).message(2, type);
}

// A Value holding an immediate TensorValue of the given kind (1 floats, 2 ints,
// 4 strings, 7 bytes).
ProtobufWriter immediate(const ProtobufWriter& type, std::uint32_t kind, const std::string& payload) {
    const ProtobufWriter tensor = ProtobufWriter().message(kind, ProtobufWriter().string(1, payload));
    return ProtobufWriter().message(2, type).message(3, ProtobufWriter().message(1, tensor));
}

// Binds an argument to an existing variable by name. byValue instead carries an inline Value, as
// the cast dtype, the offsets and the reshape shape do below.
ProtobufWriter byName(const std::string& var) {
    return ProtobufWriter().message(1, ProtobufWriter().string(1, var));
}

ProtobufWriter byValue(const ProtobufWriter& value) {
    return ProtobufWriter().message(1, ProtobufWriter().message(2, value));
}

// One op with one result; its name attribute is "op_<result>".
ProtobufWriter operation(const std::string& type, const std::vector<std::pair<std::string, ProtobufWriter>>& inputs,
                         const std::string& result, const ProtobufWriter& resultType,
                         const std::vector<std::pair<std::string, ProtobufWriter>>& extra = {}) {
    ProtobufWriter op;
    op.string(1, type);
    for (const auto& [name, argument] : inputs)
        op.entry(2, name, argument);
    op.message(3, named(result, resultType));
    // Every op gets its name attribute before the extras, so a const op lists name and then val.
    op.entry(5, "name", immediate(tensorType(kString, {}), 4, "op_" + result));
    for (const auto& [name, value] : extra)
        op.entry(5, name, value);
    return op;
}

// Builds one feature description with a multi-array type; the shape is passed as raw bytes and the
// data type as the given code.
ProtobufWriter arrayFeature(const std::string& name, std::uint64_t dataType, const std::string& shape) {
    const ProtobufWriter array = ProtobufWriter().string(1, shape).varint(2, dataType);
    return ProtobufWriter().string(1, name).message(3, ProtobufWriter().message(5, array));
}

// x (fp16 [1, 4]) → linear with a weight-file weight and an inline fp16 bias →
// cast to fp32 → add an inline fp32 vector → reshape by an inline int32 shape.
std::string programModel(const std::string& opset = "CoreML7") {
    // The bias is narrowed to fp16 bit patterns with floatToHalf, so the inline bytes match the
    // fp16 type declared for b.
    std::vector<std::uint16_t> bias;
    for (double value : kBias)
        bias.push_back(floatToHalf(static_cast<float>(value)));
    const std::vector<float> offsets(kOffsets.begin(), kOffsets.end());
    // W is not inline: its value points into weights/weight.bin at offset 64, the file that
    // writePackage copies from referenceBundle.
    const ProtobufWriter weight =
        ProtobufWriter()
            .message(2, tensorType(kFloat16, {3, 4}))
            .message(5, ProtobufWriter().string(1, "@model_path/weights/weight.bin").varint(2, 64));
    ProtobufWriter block;
    // Ops refer to earlier results by name, so they are added in dependency order; the block's
    // output is "out", produced by the last op.
    block.string(2, "out")
        .message(3, operation("const", {}, "W", tensorType(kFloat16, {3, 4}), {{"val", weight}}))
        .message(3, operation("const", {}, "b", tensorType(kFloat16, {3}),
                              {{"val", immediate(tensorType(kFloat16, {3}), 7, packed(bias))}}))
        .message(3, operation("linear", {{"x", byName("x")}, {"weight", byName("W")}, {"bias", byName("b")}}, "y",
                              tensorType(kFloat16, {1, 3})))
        .message(3, operation("cast",
                              {{"x", byName("y")}, {"dtype", byValue(immediate(tensorType(kString, {}), 4, "fp32"))}},
                              "y32", tensorType(kFloat32, {1, 3})))
        .message(3, operation("add",
                              {{"x", byName("y32")},
                               {"y", byValue(immediate(tensorType(kFloat32, {3}), 1, packed(offsets)))}},
                              "z", tensorType(kFloat32, {1, 3})))
        .message(3, operation("reshape",
                              {{"x", byName("z")},
                               {"shape", byValue(immediate(tensorType(kInt32, {2}), 2, std::string("\x01\x03")))}},
                              "out", tensorType(kFloat32, {1, 3})));
    // The function lists x as its input and files the block under the opset name. The same string
    // picks the opset, so programModel("CoreML99") yields a program the compiler must refuse.
    const ProtobufWriter function =
        ProtobufWriter().message(1, named("x", tensorType(kFloat16, {1, 4}))).string(2, opset).entry(3, opset, block);
    // Describes input x and output out. The string under field 100 is the author that the first
    // test reads back.
    const ProtobufWriter description = ProtobufWriter()
                                           .message(1, arrayFeature("x", 0x10010, std::string("\x01\x04")))
                                           .message(10, arrayFeature("out", 0x10020, std::string("\x01\x03")))
                                           .message(100, ProtobufWriter().string(3, "Tallowin tests"));
    return ProtobufWriter()
        .varint(1, 8)
        .message(2, description)
        .message(502, ProtobufWriter().varint(1, 1).entry(2, "main", function))
        .data();
}

// The same linear, cast, add and reshape chain, written with BundleWriter as an ios17 program. It
// serves both as the expected model and as the source of the weight file.
BundleWriter referenceBundle() {
    BundleWriter model(test::MilVersion::v1_0, "ios17");
    model.input("x", {"fp16", {1, 4}});
    const std::string w = model.constant("W", {"fp16", {3, 4}}, kWeights);
    const std::string b = model.constant("b", {"fp16", {3}}, kBias);
    model.op("linear", {{"x", "x"}, {"weight", w}, {"bias", b}}, {{"y", {"fp16", {1, 3}}}});
    model.op("cast", {{"x", "y"}, {"dtype", model.string("fp32")}}, {{"y32", {"fp32", {1, 3}}}});
    model.op("add", {{"x", "y32"}, {"y", model.floats(kOffsets)}}, {{"z", {"fp32", {1, 3}}}});
    model.op("reshape", {{"x", "z"}, {"shape", model.ints({1, 3})}}, {{"out", {"fp32", {1, 3}}}});
    model.output("out");
    return model;
}

// Builds the Manifest.json text with the version and root model path spliced in raw, so the
// failure cases can inject any string, including paths that leave the package.
std::string manifest(const std::string& version, const std::string& modelPath) {
    return R"({"fileFormatVersion": ")" + version + R"(", "itemInfoEntries": {
        "A": {"author": "com.apple.CoreML", "description": "CoreML Model Specification", "name": "model.mlmodel",
              "path": ")" +
           modelPath + R"("},
        "B": {"author": "com.apple.CoreML", "description": "CoreML Model Weights", "name": "weights",
              "path": "com.apple.CoreML/weights"}},
        "rootModelIdentifier": "A"})";
}

// The weight file always comes from referenceBundle, so packages differ only in their manifest
// text and model bytes.
fs::path writePackage(const fs::path& folder, const std::string& manifestText, const std::string& model) {
    const fs::path package = folder / "Tiny.mlpackage";
    fs::create_directories(package / "Data/com.apple.CoreML/weights");
    tallowin::test::writeFile(package / "Manifest.json", manifestText);
    tallowin::test::writeFile(package / "Data/com.apple.CoreML/model.mlmodel", model);
    const std::vector<std::uint8_t> weights = referenceBundle().weightFile();
    tallowin::test::writeFile(package / "Data/com.apple.CoreML/weights/weight.bin",
                              std::string(weights.begin(), weights.end()));
    return package;
}

// Input x is 0.5*i - 0.75, giving -0.75, -0.25, 0.25 and 0.75, all exact in fp16, so any
// difference between two bundles comes from the models and not from rounding the input.
std::vector<double> predict(const fs::path& bundle) {
    const auto model = MLModel::load(bundle);
    auto x = MLMultiArray::make({1, 4}, MLMultiArrayDataType::float16);
    for (std::size_t i = 0; i < 4; ++i)
        x->setValue(i, 0.5 * static_cast<double>(i) - 0.75);
    const MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", x}});
    const auto out = model->prediction(input)->featureValue("out")->multiArrayValue();
    std::vector<double> values;
    for (std::size_t i = 0; i < out->count(); ++i)
        values.push_back(out->value(i));
    return values;
}

TEST(MLModelCompilationTest, compiledPackagePredictsLikeTheSameProgramWrittenAsABundle) {
    const tallowin::test::TemporaryDirectory folder;
    // Pointing TMPDIR at the test folder lets the test check that compileModel places its output
    // there.
    const tallowin::test::ScopedEnvironment temporary("TMPDIR", folder.path().c_str());
    const fs::path package =
        writePackage(folder.path(), manifest("1.0.0", "com.apple.CoreML/model.mlmodel"), programModel());
    const fs::path compiled = MLModel::compileModel(package);
    EXPECT_EQ(compiled.parent_path(), folder.path());
    EXPECT_EQ(compiled.extension(), ".mlmodelc");

    // The reference bundle is written beside the compiled one, and the two must give equal
    // predictions for all three outputs.
    const std::vector<double> expected = predict(referenceBundle().write(folder.path() / "Reference.mlmodelc"));
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(predict(compiled), expected);
    const auto bundle = mil::ModelBundle::open(compiled);
    // The metadata carries over: the author from the description, the Float16 input type, and the
    // CoreML7 opset recorded as ios17.
    EXPECT_EQ(bundle.metadata().author, "Tallowin tests");
    EXPECT_EQ(bundle.metadata().inputs.at(0).dataType, "Float16");
    EXPECT_EQ(bundle.program().functions.at(0).opset, "ios17");

    // The binary description sits where the platform compiler puts it, so the bundle counts as complete.
    const std::string data = tallowin::test::readFile(compiled / "coremldata.bin");
    // The reads below reach offset 0x53 and the last 16 bytes, so the size is checked first;
    // ASSERT stops the test before any out-of-range read.
    ASSERT_GE(data.size(), 0x53u + 16u);
    // Assembles width bytes starting at at, last byte first, so the byte at the lowest offset
    // lands in the low bits: bytes 0x34 then 0x12 with width 2 give 0x1234.
    const auto little = [&data](std::size_t at, int width) {
        std::uint64_t value = 0;
        for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(data[at + i]);
        return value;
    };
    // The 8-byte value ending at 0x53 must equal the number of bytes between it and the trailing
    // 16. The 4-byte value at the start must repeat at the start of those trailing 16.
    EXPECT_EQ(little(0, 4), 0x1F6u);
    EXPECT_EQ(data.substr(0x24, 7), "generic");
    EXPECT_EQ(little(0x4B, 8), data.size() - 0x53 - 16);
    EXPECT_EQ(little(data.size() - 16, 4), 0x1F6u);
}

TEST(MLModelCompilationTest, malformedPackagesAreRefusedNamingThePackageAndLeaveNothingBehind) {
    const std::string good = programModel();
    const std::string goodManifest = manifest("1.0.0", "com.apple.CoreML/model.mlmodel");
    // A model whose body sits in field 500 instead of the program's field 502; the expected
    // message refuses it as a neural network.
    const std::string neuralNetwork = ProtobufWriter().varint(1, 4).message(500, ProtobufWriter().varint(1, 1)).data();
    // Each case pairs manifest text and model bytes with a phrase the error must contain. The
    // cases are: newer and malformed versions, paths escaping by .. or as absolute paths, an entry
    // without a name, a model cut by 3 bytes, a stray trailing byte, a neural network and an
    // unknown opset.
    const struct {
        std::string manifest;
        std::string model;
        std::string message;
    } cases[] = {
        {manifest("1.1.0", "com.apple.CoreML/model.mlmodel"), good, "newer than 1.0.0"},
        {manifest("1.0", "com.apple.CoreML/model.mlmodel"), good, "malformed fileFormatVersion"},
        {manifest("1.0.0", "../../outside/model.mlmodel"), good, "outside the package"},
        {manifest("1.0.0", "/etc/passwd"), good, "outside the package"},
        {R"({"fileFormatVersion": "1.0.0", "itemInfoEntries": {"A": {"path": "x"}}, "rootModelIdentifier": "A"})", good,
         "has no \"name\""},
        {goodManifest, good.substr(0, good.size() - 3), "truncated"},
        {goodManifest, good + "\x0f", "malformed"},
        {goodManifest, neuralNetwork, "neural-network"},
        {goodManifest, programModel("CoreML99"), "newer than this runtime"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const tallowin::test::TemporaryDirectory folder;
        const tallowin::test::TemporaryDirectory scratch;
        // Fresh folders are made per case, and the package lives apart from scratch, so the
        // emptiness check sees only what compileModel left in TMPDIR.
        const tallowin::test::ScopedEnvironment temporary("TMPDIR", scratch.path().c_str());
        const fs::path package = writePackage(folder.path(), c.manifest, c.model);
        try {
            MLModel::compileModel(package);
            ADD_FAILURE() << "compiled";
        } catch (const MLModelError& error) {
            // Each case fails with the io code, whether the fault is in the manifest or in the
            // protobuf, and the message names the package.
            EXPECT_EQ(error.code(), MLModelError::Code::io);
            EXPECT_NE(std::string(error.what()).find("Tiny.mlpackage"), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
        // This check also runs when compiling unexpectedly succeeds, so a compiled leftover fails
        // the case too.
        EXPECT_TRUE(fs::is_empty(scratch.path()));
    }
}

}  // namespace
}  // namespace sonoscribe
