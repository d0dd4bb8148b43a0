#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Sonoscribe/Repo.hpp"

namespace sonoscribe {

// The streaming recognition models a caller picks by a stable identifier: three chunk sizes of the Parakeet
// end-of-utterance model and three of the English Nemotron streaming model.
class StreamingModelVariant {
public:
    enum Value : std::uint8_t {
        parakeetEou160ms,
        parakeetEou320ms,
        parakeetEou1280ms,
        nemotron2240ms,
        nemotron1120ms,
        nemotron560ms,
    };

    // The recogniser a variant runs on.
    class EngineFamily {
    public:
        enum Value : std::uint8_t { parakeetEou, nemotron };

        constexpr EngineFamily(Value value) : value_(value) {}  // NOLINT: a family is its case
        constexpr operator Value() const { return value_; }

        // "parakeet-eou" or "nemotron", exactly; none for any other text.
        static std::optional<EngineFamily> fromRawValue(std::string_view rawValue);
        std::string_view rawValue() const;

    private:
        Value value_;
    };

    constexpr StreamingModelVariant(Value value) : value_(value) {}  // NOLINT: a variant is its case
    constexpr operator Value() const { return value_; }

    // The exact identifier ("nemotron-560ms"), case-sensitive and untrimmed; none for any other text.
    static std::optional<StreamingModelVariant> fromRawValue(std::string_view rawValue);
    // The end-of-utterance variants first.
    static const std::array<StreamingModelVariant, 6>& allCases();

    std::string_view rawValue() const;
    // "Parakeet EOU 120M (320ms)", "Nemotron 0.6B (560ms)": fixed per variant, not the recogniser's own name.
    std::string_view displayName() const;
    EngineFamily engineFamily() const;
    Repo repo() const;
    // Exactly one of the two is present.
    std::optional<StreamingChunkSize> eouChunkSize() const;
    std::optional<NemotronChunkSize> nemotronChunkSize() const;

    // An unloaded recogniser of the variant's family and chunk size (end-of-utterance debounce 1280 ms, debug
    // features off). Without a configuration it gets the default model configuration, never its own fallback.
    std::unique_ptr<StreamingAsrManager> createManager(
        std::optional<MLModelConfiguration> configuration = std::nullopt) const;

private:
    Value value_;
};

}  // namespace sonoscribe

template <>
struct std::hash<sonoscribe::StreamingModelVariant> {
    std::size_t operator()(sonoscribe::StreamingModelVariant variant) const noexcept {
        return std::hash<int>{}(static_cast<int>(static_cast<sonoscribe::StreamingModelVariant::Value>(variant)));
    }
};
