#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "EngineCore/ASR/AsrEngine.hpp"
#include "EngineCore/ASR/SingleFlightPreparation.hpp"
#include "EngineCore/ASR/TranscribeQueue.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRResult.hpp"
#include "Sonoscribe/ASR/Parakeet/AsrManager.hpp"
#include "Sonoscribe/ASR/Parakeet/Language.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "Sonoscribe/DownloadProgress.hpp"

namespace tallowin {

// One channel's transducer decoder state, carried from window to window.
class ParakeetContext final : public AsrContext {
public:
    static constexpr int decoderLayers = 2;

    void reset() override;

    sonoscribe::TdtDecoderState copyState();
    void storeState(sonoscribe::TdtDecoderState state);

private:
    std::mutex lock_;
    sonoscribe::TdtDecoderState state_ = sonoscribe::TdtDecoderState::make(decoderLayers);
};

// The default engine: the library's batch Parakeet TDT v3 recogniser (int8 encoder), one per engine and shared
// by both channels, each channel decoding from the state its previous window left.
class ParakeetEngine final : public AsrEngine {
public:
    static constexpr std::string_view engineId = "parakeet-tdt-v3";
    static constexpr std::string_view version = "0.15.2";
    // The recogniser refuses anything shorter than 0.3 s.
    static constexpr std::size_t minimumWindowSamples = 4800;

    // "auto" gives no language hint; so does any text that is not a library language code.
    explicit ParakeetEngine(const std::string& language);

    std::string id() const override { return std::string(engineId); }
    bool isReady() const override { return preparation_.isPrepared(); }
    void prepare(const AsrProgress& progress, std::stop_token stop = {}) override;
    std::shared_ptr<AsrContext> makeContext() override;
    AsrResult transcribe(std::span<const float> window, int sampleRate, AsrContext& context) override;

    std::optional<sonoscribe::Language> language() const { return language_; }

    static std::optional<std::filesystem::path> modelDirectory();
    // The vocabulary first, then the int8 model set.
    static std::vector<std::string> requiredEntries();
    static bool modelsComplete(const std::filesystem::path& folder);
    static bool modelsCached();

    // The library's download and compile reports as engine progress: "compiling" or "downloading".
    static sonoscribe::DownloadProgressHandler progressHandler(const AsrProgress& progress);
    static AsrResult mapResult(const sonoscribe::ASRResult& result);

private:
    void runPreparation(const AsrProgress& progress);
    void warmUp();

    const std::optional<sonoscribe::Language> language_;
    sonoscribe::AsrManager manager_;
    TranscribeQueue queue_;
    SingleFlightPreparation preparation_;  // last: its job uses the members above
};

}  // namespace tallowin
