/*
 * Builds feature values through factories that set the type tag and the variant payload together,
 * and reads them back through accessors that fall back to zero or to a static empty object when
 * the payload is of another kind. The tag and the payload are separate fields, so undefined(type)
 * gives a tagged value whose payload stays monostate.
 */
#include "Platform/CoreML/MLFeatureValue.hpp"

#include "Platform/CoreML/MLModelError.hpp"

namespace sonoscribe {

// type_ is set in the initializer, but a null array throws before value_ is assigned, so a
// multi-array feature never holds a null pointer.
MLFeatureValue::MLFeatureValue(std::shared_ptr<MLMultiArray> array) : type_(MLFeatureType::multiArray) {
    if (!array) {
        throw MLModelError(MLModelError::Code::featureType, "MLFeatureValue: no multi-array given");
    }
    value_ = std::move(array);
}

MLFeatureValue MLFeatureValue::ofInt64(std::int64_t value) {
    MLFeatureValue feature;
    feature.type_ = MLFeatureType::int64;
    feature.value_ = value;
    return feature;
}

MLFeatureValue MLFeatureValue::ofDouble(double value) {
    MLFeatureValue feature;
    feature.type_ = MLFeatureType::double_;
    feature.value_ = value;
    return feature;
}

MLFeatureValue MLFeatureValue::ofString(std::string value) {
    MLFeatureValue feature;
    feature.type_ = MLFeatureType::string;
    feature.value_ = std::move(value);
    return feature;
}

MLFeatureValue MLFeatureValue::ofDictionary(Dictionary value) {
    MLFeatureValue feature;
    feature.type_ = MLFeatureType::dictionary;
    feature.value_ = std::move(value);
    return feature;
}

// Only the tag is set and value_ stays monostate, so isUndefined() is true for the result while
// type() still reports the requested kind.
MLFeatureValue MLFeatureValue::undefined(MLFeatureType type) {
    MLFeatureValue feature;
    feature.type_ = type;
    return feature;
}

std::int64_t MLFeatureValue::int64Value() const noexcept {
    const auto* value = std::get_if<std::int64_t>(&value_);
    return value != nullptr ? *value : 0;
}

double MLFeatureValue::doubleValue() const noexcept {
    const auto* value = std::get_if<double>(&value_);
    return value != nullptr ? *value : 0.0;
}

const std::string& MLFeatureValue::stringValue() const noexcept {
    // The fallbacks are function-local statics so that the returned reference stays valid after
    // the call; a local or temporary would leave it dangling.
    static const std::string empty;
    const auto* value = std::get_if<std::string>(&value_);
    return value != nullptr ? *value : empty;
}

const std::shared_ptr<MLMultiArray>& MLFeatureValue::multiArrayValue() const noexcept {
    static const std::shared_ptr<MLMultiArray> none;
    const auto* value = std::get_if<std::shared_ptr<MLMultiArray>>(&value_);
    return value != nullptr ? *value : none;
}

const MLFeatureValue::Dictionary& MLFeatureValue::dictionaryValue() const noexcept {
    static const Dictionary empty;
    const auto* value = std::get_if<Dictionary>(&value_);
    return value != nullptr ? *value : empty;
}

}  // namespace sonoscribe
