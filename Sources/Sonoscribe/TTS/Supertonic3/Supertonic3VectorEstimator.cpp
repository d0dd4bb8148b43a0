/*
 * Maps quantizations to and from their raw names through one table indexed by the case. It also
 * builds the estimator's download variant from its kind and quantization.
 */
#include "Sonoscribe/TTS/Supertonic3/Supertonic3VectorEstimator.hpp"

namespace sonoscribe {

namespace {

// Indexed by Case, so the entries must follow the enumerators' order.
constexpr std::array<std::string_view, 3> kQuantizationRawValues{"int8", "int6", "int4"};

}  // namespace

std::optional<Supertonic3Quantization> Supertonic3Quantization::fromRawValue(std::string_view rawValue) noexcept {
    for (Case quantization : allCases) {
        if (kQuantizationRawValues[quantization] == rawValue) return Supertonic3Quantization(quantization);
    }
    return std::nullopt;
}

std::string_view Supertonic3Quantization::rawValue() const noexcept {
    return kQuantizationRawValues[value_];
}

// An fp16Dynamic estimator reports no quantization, even though quantization_ holds a value.
std::optional<Supertonic3Quantization> Supertonic3VectorEstimator::quantization() const noexcept {
    if (kind_ == Kind::fp16Dynamic) return std::nullopt;
    return quantization_;
}

// E.g. a dynamic int4 estimator gives "dyn-int4" and an aneBucketed int8 one gives "ane-int8";
// fp16Dynamic has no variant.
std::optional<std::string> Supertonic3VectorEstimator::downloadVariant() const {
    switch (kind_) {
        case Kind::dynamic:
            return "dyn-" + std::string(quantization_.rawValue());
        case Kind::aneBucketed:
            return "ane-" + std::string(quantization_.rawValue());
        case Kind::fp16Dynamic:
            break;
    }
    return std::nullopt;
}

}  // namespace sonoscribe
