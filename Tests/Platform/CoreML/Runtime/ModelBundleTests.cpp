/*
 * Tests ModelBundle::open and ModelBundle::parseMetadata. A bundle written by BundleWriter must
 * read back its metadata (a ranged input shape, enumerated shapes, a state, user-defined keys) and
 * its parsed program. Non-program bundles, missing or empty folders, damaged model.mil files and
 * malformed metadata.json must each give one exact message that names the bundle. weightFile must
 * refuse paths that leave the bundle and files that do not exist.
 */
#include "Platform/CoreML/Runtime/ModelBundle.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "Platform/CoreML/Runtime/RuntimeError.hpp"
#include "Support/BundleWriter.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe::mil;
using sonoscribe::test::BundleWriter;
namespace fs = std::filesystem;

namespace {

// Creates missing parent folders and truncates any existing file, so a later call replaces what
// BundleWriter wrote.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Returns the error text, or "opened" when no error is thrown, so an unexpected success shows up
// in the EXPECT_EQ output.
std::string openError(const fs::path& folder) {
    try {
        ModelBundle::open(folder);
    } catch (const RuntimeError& error) {
        return error.what();
    }
    return "opened";
}

// The audio input's second dimension ranges over 160..4800, and mel has two enumerated shapes. The
// relu result is declared [1, -1] because its length follows audio. Returning the writer lets each
// test write a fresh bundle.
BundleWriter flexibleModel() {
    BundleWriter writer;
    writer.rangeInput("audio", {"fp32", {1, 160}}, {{1, 1}, {160, 4800}});
    writer.enumeratedInput("mel", {"fp16", {1, 3}}, {{1, 3}, {1, 5}});
    writer.state("cache", {"fp16", {2, 4}});
    writer.op("relu", {{"x", "audio"}}, {{"y", {"fp32", {1, -1}}}});
    writer.output("y");
    return writer;
}

}  // namespace

TEST(ModelBundle, ReadsDescriptionsWithFlexibleShapesAndStates) {
    tallowin::test::TemporaryDirectory directory;
    const ModelBundle bundle = ModelBundle::open(flexibleModel().write(directory.path() / "Flex.mlmodelc"));
    const BundleMetadata& metadata = bundle.metadata();
    EXPECT_EQ(metadata.modelType, "MLModelType_mlProgram");
    // These values, and the coremltools version below, are the ones this test expects in the
    // metadata that BundleWriter writes.
    EXPECT_EQ(metadata.formatVersion, 9);
    ASSERT_EQ(metadata.inputs.size(), 2u);
    EXPECT_EQ(metadata.inputs[0].dataType, "Float32");
    EXPECT_EQ(metadata.inputs[0].shape, (Shape{1, 160}));
    // shapeRange holds one [lower, upper] pair per dimension, and index 1 is the flexible audio
    // length.
    EXPECT_EQ(metadata.inputs[0].shapeRange[1], (std::pair<std::int64_t, std::int64_t>{160, 4800}));
    EXPECT_EQ(metadata.inputs[1].enumeratedShapes.size(), 2u);
    ASSERT_EQ(metadata.states.size(), 1u);
    EXPECT_EQ(metadata.states[0].shape, (Shape{2, 4}));
    EXPECT_TRUE(metadata.outputs[0].shape.empty());  // symbolic output shape is unknown
    EXPECT_EQ(metadata.userDefined.at("com.github.apple.coremltools.version"), "8.1");
    // In the program text, the flexible dimension reads as -1, while the metadata's shape holds
    // the default 160.
    EXPECT_EQ(bundle.program().functions[0].inputs[0].type.dims, (std::vector<std::int64_t>{1, -1}));
}

TEST(ModelBundle, RefusesBundlesThatAreNotMLPrograms) {
    tallowin::test::TemporaryDirectory directory;
    const fs::path espresso = directory.path() / "Old.mlmodelc";
    // An Espresso-style bundle has a network file and coremldata.bin but no model.mil.
    writeFile(espresso / "model.espresso.net", "{}");
    writeFile(espresso / "coremldata.bin", "x");
    EXPECT_EQ(openError(espresso),
              "model bundle Old.mlmodelc is a neural-network bundle (Espresso format), not an ML Program; reconvert it "
              "as an ML Program");

    const fs::path pipeline = flexibleModel().write(directory.path() / "Pipe.mlmodelc");
    // Only metadata.json is replaced, so the model type alone makes the bundle fail.
    writeFile(pipeline / "metadata.json", R"([{"modelType": {"name": "MLModelType_pipeline"}}])");
    EXPECT_EQ(openError(pipeline),
              "model bundle Pipe.mlmodelc is of model type \"MLModelType_pipeline\"; only ML Programs "
              "(MLModelType_mlProgram) can be loaded");

    const fs::path encrypted = flexibleModel().write(directory.path() / "Secret.mlmodelc");
    // The explicit length of 10 keeps all of the non-text bytes, so model.mil does not read as
    // program text.
    writeFile(encrypted / "model.mil", std::string("\x8f\x01\x02garbage", 10));
    EXPECT_EQ(openError(encrypted),
              "model bundle Secret.mlmodelc: model.mil is not an ML Program text (encrypted or damaged?)");

    // This folder is never created.
    EXPECT_EQ(openError(directory.path() / "Missing.mlmodelc"),
              "model bundle Missing.mlmodelc is not a folder: " + (directory.path() / "Missing.mlmodelc").string());
    const fs::path empty = directory.path() / "Empty.mlmodelc";
    fs::create_directories(empty);
    // An existing folder without model.mil is refused with its own message.
    EXPECT_EQ(openError(empty), "model bundle Empty.mlmodelc has no model.mil; only ML Program bundles can be loaded");
}

TEST(ModelBundle, MalformedMetadataAndWeightPathsGiveClearErrors) {
    struct Case {
        std::string json;
        std::string message;
    };
    const std::string versionKey(kFormatVersionKey);  // the format's own key, as bundles spell it
    // "M" is the bundle name that prefixes each message. The depth case opens 601 arrays. Byte 516
    // is the bracket that opens level 513: 4 bytes of "[1, " plus 512 inner brackets. -2147483649
    // is one below the smallest 32-bit signed value, and 4294967303 lies beyond the 32-bit
    // unsigned range.
    const Case cases[] = {
        {"[{", "model bundle M: metadata.json is not valid JSON: parse error at line 1, column 3: syntax error while "
               "parsing object key - unexpected end of input; expected string literal"},
        {"[1, " + std::string(600, '[') + std::string(600, ']') + "]",
         "model bundle M: metadata.json is not valid JSON: parse error at byte 516: model bundle M: metadata.json: "
         "arrays and objects nested deeper than 512 levels"},
        {"[]", "model bundle M: metadata.json is an empty list"},
        {R"([{"modelType": {"name": "MLModelType_mlProgram"}, "inputSchema": {}}])",
         "model bundle M: metadata.json: \"inputSchema\" is not a list"},
        {R"([{"inputSchema": [{"name": "x", "shape": "[1, oops]"}]}])",
         "model bundle M: metadata.json, feature \"x\": \"shape\" is not a shape: [1, oops]"},
        {R"([{"inputSchema": [{"name": "x", "shape": "[1, -3]"}]}])",
         "model bundle M: metadata.json, feature \"x\": negative dimension in its shape"},
        {R"([{"inputSchema": [{"shape": "[1]"}]}])", "model bundle M: metadata.json: feature without a name"},
        {R"([{"inputSchema": [{"name": "x", "shapeRange": "[[1]]"}]}])",
         "model bundle M: metadata.json, feature \"x\": shape ranges must be [lower, upper] pairs"},
        {"[{\"" + versionKey + "\": 4294967303}]",
         "model bundle M: metadata.json: \"" + versionKey + "\" is out of range: 4294967303"},
        {"[{\"" + versionKey + "\": -2147483649}]",
         "model bundle M: metadata.json: \"" + versionKey + "\" is out of range: -2147483649"},
    };
    // Each JSON text must be refused with exactly its message. An accepted text is reported as a
    // failure.
    for (const Case& c : cases) {
        try {
            ModelBundle::parseMetadata(c.json, "M");
            ADD_FAILURE() << "accepted " << c.json;
        } catch (const RuntimeError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }

    tallowin::test::TemporaryDirectory directory;
    const ModelBundle bundle = ModelBundle::open(flexibleModel().write(directory.path() / "W.mlmodelc"));
    // An "@model_path" path that climbs out with ".." and an absolute path are both refused. The
    // third path stays inside the bundle, but no weight file was written there.
    EXPECT_THROW(bundle.weightFile("@model_path/../../etc/passwd"), RuntimeError);
    EXPECT_THROW(bundle.weightFile("/etc/passwd"), RuntimeError);
    EXPECT_THROW(bundle.weightFile("@model_path/weights/weight.bin"), RuntimeError);  // none written
}
