#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CoreML/Runtime/MILProgram.hpp"
#include "Platform/CoreML/Runtime/Tensor.hpp"
#include "Platform/CoreML/Runtime/WeightFile.hpp"

namespace sonoscribe::mil {

// One input, output or state as metadata.json describes it.
struct FeatureSchema {
    std::string name;
    std::string type;  // "MultiArray", "State", ...
    bool isOptional = false;
    std::string shortDescription;
    std::string dataType;  // "Float16", "Float32", "Double", "Int32", "Int8"; empty when not an array
    Shape shape;           // default shape; empty when unknown
    std::vector<Shape> enumeratedShapes;
    std::vector<std::pair<std::int64_t, std::int64_t>> shapeRange;  // per dimension; upper -1 = unbounded
};

// The metadata.json key that holds the bundle's model format version. The name is the format's own: bundles
// written by the model converters carry it, so it is read and written exactly so.
inline constexpr std::string_view kFormatVersionKey = "specificationVersion";

struct BundleMetadata {
    int formatVersion = 0;  // metadata.json's version of the model format
    std::string modelType;
    std::string computePrecision;
    std::vector<FeatureSchema> inputs;
    std::vector<FeatureSchema> outputs;
    std::vector<FeatureSchema> states;
    std::string author;
    std::string license;
    std::string version;
    std::string shortDescription;
    std::map<std::string, std::string> userDefined;
};

// A compiled ML Program bundle (<Name>.mlmodelc) read from disk: its description, its parsed program and
// access to its weight files. Anything that is not an ML Program is refused with the bundle's name and why.
class ModelBundle {
public:
    // Throws RuntimeError naming the bundle.
    static ModelBundle open(const std::filesystem::path& folder);

    // Reads only the description; for tests of malformed files.
    static BundleMetadata parseMetadata(const std::string& json, const std::string& bundleName);

    const std::filesystem::path& folder() const { return folder_; }
    const BundleMetadata& metadata() const { return metadata_; }
    const Program& program() const { return program_; }

    // The weight file a BLOBFILE path names ("@model_path/weights/weight.bin"); opened on first use.
    // Paths outside the bundle are refused. Errors name the file but not the bundle.
    std::shared_ptr<const WeightFile> weightFile(const std::string& blobPath) const;

private:
    std::filesystem::path folder_;
    BundleMetadata metadata_;
    Program program_;
    mutable std::map<std::string, std::shared_ptr<const WeightFile>> weightFiles_;
};

}  // namespace sonoscribe::mil
