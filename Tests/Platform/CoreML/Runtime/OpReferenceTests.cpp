/*
 * Turns each case from the fixture JSON files into a bundle holding one op, loads it with MLModel,
 * predicts at each SIMD level the processor supports, and compares every output element with a
 * tolerance. reference parses all fixtures once. caseNames supplies the test parameters, caseNamed
 * looks up the case for each parameter, and check builds the model before compare judges the
 * prediction. Inputs and outputs that a model cannot carry directly are routed through cast ops
 * inside the program.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/Runtime/Kernels/SimdLevel.hpp"
#include "Support/BundleWriter.hpp"
#include "Support/TestSupport.hpp"

// Every op against NumPy results (Fixtures/make_*_reference.py), through real bundles:
// once as a float32 model written in the program(1.3) dialect, and once as a float16 model (fp16 inputs,
// weights and outputs) written in the program(1.0) dialect; each at every instruction-set level the processor has.

using namespace sonoscribe;
using sonoscribe::test::BundleWriter;
using sonoscribe::test::MilVersion;
using nlohmann::json;

namespace {

// The cases of every Fixtures/*Reference.json, one file per family of ops.
const json& reference() {
    // The static lambda runs only on the first call, and every later test reuses the parsed array.
    static const json cases = [] {
        const std::filesystem::path folder =
            std::filesystem::path(TALLOWIN_TESTS_DIR) / "Platform/CoreML/Runtime/Fixtures";
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            // "Reference.json" is 14 characters long, so a file with exactly that name, with
            // nothing before it, is skipped.
            if (name.size() > 14 && name.ends_with("Reference.json")) files.push_back(entry.path());
        }
        // Sorting makes the order of cases, and so the order of the tests, independent of
        // directory order.
        std::sort(files.begin(), files.end());
        json all = json::array();
        for (const auto& file : files) {
            std::ifstream stream(file);
            json parsed = json::parse(stream);
            for (json& entry : parsed["cases"]) all.push_back(std::move(entry));
        }
        return all;
    }();
    return cases;
}

// These names also become the test names through the instantiation below, so each one must be a
// valid gtest name.
std::vector<std::string> caseNames() {
    std::vector<std::string> names;
    for (const json& entry : reference()) names.push_back(entry["name"].get<std::string>());
    return names;
}

// Linear search that returns the first case with the name. An unknown name throws instead of
// returning a missing entry.
const json& caseNamed(const std::string& name) {
    for (const json& entry : reference()) {
        if (entry["name"] == name) return entry;
    }
    throw std::runtime_error("no case " + name);
}

std::vector<std::int64_t> shapeOf(const json& item) { return item["shape"].get<std::vector<std::int64_t>>(); }

class OpReference : public ::testing::TestWithParam<std::string> {
protected:
    void check(bool half) {
        const json& entry = caseNamed(GetParam());
        // Only fp32 changes in half mode; integer and bool types stay as written.
        const auto mapped = [half](const std::string& dtype) { return half && dtype == "fp32" ? "fp16" : dtype; };
        BundleWriter writer(half ? MilVersion::v1_0 : MilVersion::v1_3, half ? "ios16" : "ios18");
        BundleWriter::Arguments arguments;
        MLFeatureDictionary features;
        for (const json& input : entry["inputs"]) {
            const std::string name = input["name"];
            const std::string dtype = input["dtype"];
            const auto shape = shapeOf(input);
            const bool isBool = dtype == "bool";
            // Every non-fp32 dtype, bool included, is fed as int32.
            const MLMultiArrayDataType arrayType = dtype == "fp32" ? (half ? MLMultiArrayDataType::float16
                                                                           : MLMultiArrayDataType::float32)
                                                                   : MLMultiArrayDataType::int32;
            auto array = MLMultiArray::make(shape, arrayType);
            const auto data = input["data"].get<std::vector<double>>();
            // Data is written by flat index, in the order the fixture lists it.
            for (std::size_t i = 0; i < data.size(); ++i) array->setValue(i, data[i]);
            // Models cannot take bool arrays: feed int32 and cast inside, which exercises cast too.
            const std::string fed = isBool ? name + "_i" : name;
            writer.input(fed, {isBool ? "int32" : mapped(dtype), shape});
            if (isBool) {
                writer.op("cast", {{"x", fed}, {"dtype", writer.string("bool")}}, {{name, {"bool", shape}}});
            }
            features.emplace(fed, MLFeatureValue(array));
            arguments.emplace_back(name, name);
        }
        for (const json& param : entry["params"]) {
            const std::string name = param["name"];
            if (param.contains("tuple")) {
                // Members are variable names or literal values.
                std::vector<std::string> members;
                for (const json& member : param["tuple"]) {
                    // String members name variables. Literal members keep their fixture dtype,
                    // which is not switched to fp16 in half mode.
                    members.push_back(member.is_string() ? member.get<std::string>()
                                                         : writer.value({member["dtype"], shapeOf(member)},
                                                                        member["data"].get<std::vector<double>>()));
                }
                arguments.emplace_back(name, BundleWriter::tuple(members));
            } else if (param.contains("string")) {
                arguments.emplace_back(name, writer.string(param["string"].get<std::string>()));
            } else {
                const BundleWriter::Type type{mapped(param["dtype"]), shapeOf(param)};
                const auto data = param["data"].get<std::vector<double>>();
                const bool named = param["const"].get<bool>();
                // A const param becomes a named constant c_<name>; otherwise it is written inline
                // as a value.
                arguments.emplace_back(name, named ? writer.constant(std::string("c_").append(name), type, data)
                                                   : writer.value(type, data));
            }
        }
        std::vector<BundleWriter::Result> results;
        const json& outputs = entry["outputs"];
        // Models cannot return bool or uint16 arrays: those results are cast to int32 inside.
        const auto castOut = [&](std::size_t k) {
            return outputs[k]["dtype"] == "bool" || outputs[k]["dtype"] == "uint16";
        };
        // Results are named r0, r1 and so on in the order of the fixture's outputs.
        for (std::size_t k = 0; k < outputs.size(); ++k) {
            results.push_back(
                {std::string("r").append(std::to_string(k)), {mapped(outputs[k]["dtype"]), shapeOf(outputs[k])}});
        }
        writer.op(entry["op"], arguments, results);
        for (std::size_t k = 0; k < outputs.size(); ++k) {
            const std::string name = std::string("r").append(std::to_string(k));
            // Bool and uint16 results are cast into o<k>, and that cast becomes the model output
            // in place of r<k>.
            if (castOut(k)) {
                const std::string cast = std::string("o").append(std::to_string(k));
                writer.op("cast", {{"x", name}, {"dtype", writer.string("int32")}},
                          {{cast, {"int32", shapeOf(outputs[k])}}});
                writer.output(cast);
            } else {
                writer.output(name);
            }
        }

        tallowin::test::TemporaryDirectory directory;
        const auto model = MLModel::load(writer.write(directory.path() / (GetParam() + ".mlmodelc")));
        // The process-wide level is saved here and set back after the loop, so later tests run at
        // the level they started with.
        const mil::SimdLevel saved = mil::simdLevel();
        for (const mil::SimdLevel level : {mil::SimdLevel::portable, mil::SimdLevel::avx2, mil::SimdLevel::avx512}) {
            if (!mil::simdLevelSupported(level)) continue;
            SCOPED_TRACE(mil::simdLevelName(level));
            mil::setSimdLevel(level);
            // The same model and the same features are used at every level, so any difference
            // between levels comes from the kernels.
            compare(outputs, castOut, half, *model->prediction(MLDictionaryFeatureProvider(features)));
        }
        mil::setSimdLevel(saved);
    }

    template <typename CastOut>
    static void compare(const json& outputs, const CastOut& castOut, bool half, const MLFeatureProvider& result) {
        for (std::size_t k = 0; k < outputs.size(); ++k) {
            // Chooses the same o or r name that check gave this output.
            const std::string name = std::string(castOut(k) ? "o" : "r").append(std::to_string(k));
            const auto array = result.featureValue(name)->multiArrayValue();
            auto expectedShape = shapeOf(outputs[k]);
            // A scalar result comes back as an array of shape {1}.
            if (expectedShape.empty()) expectedShape = {1};
            ASSERT_EQ(array->shape(), expectedShape) << name;
            const auto expected =
                outputs[k][half && outputs[k].contains("data16") ? "data16" : "data"].get<std::vector<double>>();
            // The allowed error is absolute + relative × |expected|. For example, in half mode an
            // expected value of 2 allows 1e-3 + 4e-3 = 5e-3.
            const double relative = half ? 2e-3 : 1e-4;
            const double absolute = half ? 1e-3 : 1e-5;
            for (std::size_t i = 0; i < expected.size(); ++i) {
                EXPECT_NEAR(array->value(i), expected[i], absolute + relative * std::fabs(expected[i]))
                    << name << "[" << i << "]";
            }
        }
    }
};

}  // namespace

TEST_P(OpReference, Float32) { check(false); }

TEST_P(OpReference, Float16) {
    // The fixture flags cases that have a float16 form; every other case is skipped rather than
    // failed.
    if (!caseNamed(GetParam())["fp16"].get<bool>()) GTEST_SKIP() << "integer or bool case";
    check(true);
}

INSTANTIATE_TEST_SUITE_P(Ops, OpReference, ::testing::ValuesIn(caseNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });
