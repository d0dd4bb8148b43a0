#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonoscribe {

// Kinds of model features; the raw values are Core ML's where it has them.
enum class MLFeatureType : std::int32_t {
    invalid = 0,
    int64 = 1,
    double_ = 2,
    string = 3,
    multiArray = 5,
    dictionary = 6,
    state = 8,
};

// One immutable feature: an integer, a number, a text, a multi-array or a text-keyed dictionary of numbers.
// A multi-array is shared, not copied. Accessors of another kind give an empty or zero value, never a conversion.
class MLFeatureValue {
public:
    using Dictionary = std::map<std::string, double>;

    MLFeatureValue() = default;  // an undefined value of type invalid
    explicit MLFeatureValue(std::shared_ptr<MLMultiArray> array);

    static MLFeatureValue ofInt64(std::int64_t value);
    static MLFeatureValue ofDouble(double value);
    static MLFeatureValue ofString(std::string value);
    static MLFeatureValue ofMultiArray(std::shared_ptr<MLMultiArray> array) { return MLFeatureValue(std::move(array)); }
    static MLFeatureValue ofDictionary(Dictionary value);
    // A missing value of an optional feature.
    static MLFeatureValue undefined(MLFeatureType type);

    MLFeatureType type() const noexcept { return type_; }
    bool isUndefined() const noexcept { return std::holds_alternative<std::monostate>(value_); }

    std::int64_t int64Value() const noexcept;
    double doubleValue() const noexcept;
    const std::string& stringValue() const noexcept;
    const std::shared_ptr<MLMultiArray>& multiArrayValue() const noexcept;  // null unless a multi-array
    const Dictionary& dictionaryValue() const noexcept;

private:
    MLFeatureType type_ = MLFeatureType::invalid;
    std::variant<std::monostate, std::int64_t, double, std::string, std::shared_ptr<MLMultiArray>, Dictionary> value_;
};

}  // namespace sonoscribe
