#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "EngineCore/ASR/AsrEngine.hpp"
#include "EngineCore/ASR/SingleFlightPreparation.hpp"
#include "EngineCore/ASR/TranscribeQueue.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

namespace tallowin {

// The cache-aware streaming Nemotron recognisers (2240 ms chunks) used window by window: each window runs
// from a freshly reset stream, so nothing is carried between windows. No confidence, no token timings. The
// multilingual recogniser detects the language itself ("auto").
class NemotronEngine final : public AsrEngine {
public:
    enum class Variant { multilingual, english };

    static constexpr std::string_view multilingualId = "nemotron-streaming-ml";
    static constexpr std::string_view englishId = "nemotron-streaming-en";
    static constexpr std::string_view version = "0.15.2";
    static constexpr int chunkMs = 2240;

    explicit NemotronEngine(Variant variant);

    std::string id() const override;
    bool isReady() const override { return preparation_.isPrepared(); }
    void prepare(const AsrProgress& progress, std::stop_token stop = {}) override;
    std::shared_ptr<AsrContext> makeContext() override { return std::make_shared<StatelessAsrContext>(); }
    AsrResult transcribe(std::span<const float> window, int sampleRate, AsrContext& context) override;

    Variant variant() const { return variant_; }

    static std::optional<Variant> variant(std::string_view id);
    static std::optional<std::filesystem::path> modelDirectory(Variant variant);
    static bool modelsComplete(const std::filesystem::path& folder, Variant variant);
    static bool modelsCached(Variant variant);
    static bool multilingualModelsCached() { return modelsCached(Variant::multilingual); }
    // The language folder of the multilingual models: "latin" for codes of the Latin-script languages
    // (regional forms included), "multilingual" for anything else.
    static std::string languageDirectory(std::string_view languageCode);

    // A one-channel float buffer at the rate holding the samples (room for at least one frame).
    static sonoscribe::PCMBuffer makeBuffer(std::span<const float> samples, double sampleRate);

private:
    void runPreparation(const AsrProgress& progress);

    const Variant variant_;
    std::unique_ptr<sonoscribe::StreamingNemotronAsrManager> english_;
    std::unique_ptr<sonoscribe::StreamingNemotronMultilingualAsrManager> multilingual_;
    TranscribeQueue queue_;
    SingleFlightPreparation preparation_;  // last: its job uses the members above
};

}  // namespace tallowin
