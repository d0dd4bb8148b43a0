#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonoscribe {

// Weight quantisation of the optional estimator models. Converts to its case like an enumeration.
class Supertonic3Quantization {
public:
    enum Case : std::uint8_t { int8, int6, int4 };

    constexpr Supertonic3Quantization(Case value) noexcept : value_(value) {}
    constexpr operator Case() const noexcept { return value_; }

    static constexpr std::array<Case, 3> allCases{int8, int6, int4};

    // Exact match of "int8", "int6" or "int4".
    static std::optional<Supertonic3Quantization> fromRawValue(std::string_view rawValue) noexcept;
    std::string_view rawValue() const noexcept;

private:
    Case value_;
};

// Which vector-estimator model the engine loads: one quantised model for any latent length (`dynamic`), three
// quantised models for the latent lengths 128, 256 and 512 (`aneBucketed`), or the half-precision model for any
// length (`fp16Dynamic`, the default).
class Supertonic3VectorEstimator {
public:
    enum class Kind : std::uint8_t { dynamic, aneBucketed, fp16Dynamic };

    static constexpr Supertonic3VectorEstimator dynamic(Supertonic3Quantization quantization) noexcept {
        return {Kind::dynamic, quantization};
    }
    static constexpr Supertonic3VectorEstimator aneBucketed(Supertonic3Quantization quantization) noexcept {
        return {Kind::aneBucketed, quantization};
    }
    static constexpr Supertonic3VectorEstimator fp16Dynamic() noexcept {
        return {Kind::fp16Dynamic, Supertonic3Quantization::int8};
    }
    // `default` is a keyword.
    static constexpr Supertonic3VectorEstimator default_() noexcept { return fp16Dynamic(); }

    Kind kind() const noexcept { return kind_; }
    // The quantisation of dynamic and aneBucketed; none for fp16Dynamic.
    std::optional<Supertonic3Quantization> quantization() const noexcept;
    // "dyn-" or "ane-" + the quantisation's raw value; none for fp16Dynamic.
    std::optional<std::string> downloadVariant() const;

    // Same case and, for the first two, the same quantisation.
    bool operator==(const Supertonic3VectorEstimator& other) const noexcept {
        return kind_ == other.kind_ && (kind_ == Kind::fp16Dynamic || quantization_ == other.quantization_);
    }

private:
    constexpr Supertonic3VectorEstimator(Kind kind, Supertonic3Quantization quantization) noexcept
        : kind_(kind), quantization_(quantization) {}

    Kind kind_;
    Supertonic3Quantization quantization_;
};

}  // namespace sonoscribe
