#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CoreML/MLFeatureValue.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonoscribe {

// Inclusive size range of one dimension; upperBound -1 means unbounded.
struct MLSizeRange {
    std::int64_t lowerBound = 0;
    std::int64_t upperBound = -1;
};

// Which shapes a flexible multi-array feature accepts.
struct MLMultiArrayShapeConstraint {
    enum class Type : std::int32_t { unspecified = 1, enumerated = 2, range = 3 };

    Type type = Type::unspecified;
    std::vector<std::vector<std::int64_t>> enumeratedShapes;  // for enumerated
    std::vector<MLSizeRange> sizeRangeForDimension;           // for range: one per dimension
};

struct MLMultiArrayConstraint {
    std::vector<std::int64_t> shape;  // the default shape; empty when unknown (outputs of flexible models)
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
    MLMultiArrayShapeConstraint shapeConstraint;
};

struct MLStateConstraint {
    std::vector<std::int64_t> bufferShape;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
};

// One input, output or state of a model.
struct MLFeatureDescription {
    std::string name;
    MLFeatureType type = MLFeatureType::invalid;
    bool isOptional = false;
    std::optional<MLMultiArrayConstraint> multiArrayConstraint;  // for multi-array features
    std::optional<MLStateConstraint> stateConstraint;            // for states
};

struct MLModelMetadata {
    std::string author;
    std::string description;
    std::string versionString;
    std::string license;
    std::map<std::string, std::string> creatorDefined;  // the model maker's own entries
};

// What a loaded model takes, returns and keeps.
struct MLModelDescription {
    std::map<std::string, MLFeatureDescription, std::less<>> inputDescriptionsByName;
    std::map<std::string, MLFeatureDescription, std::less<>> outputDescriptionsByName;
    std::map<std::string, MLFeatureDescription, std::less<>> stateDescriptionsByName;
    MLModelMetadata metadata;
};

}  // namespace sonoscribe
