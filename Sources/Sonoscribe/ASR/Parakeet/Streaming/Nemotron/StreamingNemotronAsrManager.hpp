#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Sonoscribe/DownloadProgress.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/AudioConverter.hpp"

namespace sonoscribe {

// The English cache-aware Nemotron 0.6B streaming recogniser.
//
// Audio is converted to 16 kHz mono and buffered; every full chunk (config().chunkSamples() samples) runs
// through the preprocessor, the cache-aware encoder (three caches carried from chunk to chunk, with the last
// mel frames of the previous chunk joined in front) and a greedy transducer decoder, at most 10 symbols per
// encoder frame, through the fused decoder-joint model when the folder has one. A chunk is atomic: the stream
// state (caches, mel cache, decoder state, tokens, counters) changes only when the whole chunk has decoded, so a
// failed chunk stays buffered and a retry decodes it exactly as if nothing had failed.
//
// Every operation holds the recogniser's lock (see StreamingAsrManager for the callback rule).
class StreamingNemotronAsrManager final : public StreamingAsrManager {
public:
    using ModelLoader =
        std::function<std::shared_ptr<MLModel>(const std::filesystem::path&, const MLModelConfiguration&)>;

    // Without a configuration: CPU and Neural Engine with low-precision GPU accumulation allowed. Without a chunk
    // size the 2240 ms model is used.
    explicit StreamingNemotronAsrManager(std::optional<MLModelConfiguration> configuration = std::nullopt,
                                         std::optional<NemotronChunkSize> requestedChunkSize = std::nullopt);

    NemotronStreamingConfig config() const;
    MLModelConfiguration mlConfiguration() const;
    std::optional<NemotronChunkSize> requestedChunkSize() const;
    std::int64_t processedChunks() const;
    std::size_t bufferedSampleCount() const;

    // How model bundles are opened: MLModel::load unless replaced.
    void setModelLoader(ModelLoader loader);

    void setPartialCallback(PartialTranscriptCallback callback);

    // Loads one model folder: optional "metadata.json", "preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc",
    // "decoder.mlmodelc", "joint.mlmodelc", optional "decoder_joint.mlmodelc", "tokenizer.json"; then resets the
    // stream state. All or nothing: on failure the recogniser keeps what it had.
    void loadModels(const std::filesystem::path& directory);
    // Locates the chunk size's folder under `to` (default: the models base directory), downloads it when its
    // required files are incomplete and loads it; a failed attempt deletes the folder and downloads once more
    // (not in offline mode). `configuration` replaces the model configuration for this and later loads.
    void loadModels(const std::optional<std::filesystem::path>& to,
                    const std::optional<MLModelConfiguration>& configuration,
                    const DownloadProgressHandler& progressHandler);

    // Converts and decodes every full chunk; returns "" (text arrives through the callback and finish()).
    // Throws ASRError::notInitialized without models (nothing appended), the converter's error (nothing
    // appended), or a chunk's error (that chunk and the rest stay buffered).
    std::string process(const PCMBuffer& audioBuffer);

    // StreamingAsrManager
    std::string displayName() const override;
    void loadModels() override;
    void appendAudio(const PCMBuffer& buffer) override;
    void processBufferedAudio() override;
    std::string finish() override;
    void reset() override;
    void cleanup() noexcept override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    std::string getPartialTranscript() const override;

private:
    struct Models {
        std::shared_ptr<MLModel> preprocessor;
        std::shared_ptr<MLModel> encoder;
        std::shared_ptr<MLModel> decoder;
        std::shared_ptr<MLModel> joint;
        std::shared_ptr<MLModel> decoderJoint;  // optional
    };
    // What one chunk moves forward.
    struct StreamState {
        std::shared_ptr<MLMultiArray> cacheChannel;
        std::shared_ptr<MLMultiArray> cacheTime;
        std::shared_ptr<MLMultiArray> cacheLen;
        std::shared_ptr<MLMultiArray> melCache;
        std::shared_ptr<MLMultiArray> hState;
        std::shared_ptr<MLMultiArray> cState;
        std::int32_t lastToken = 1024;
    };
    // One decoder step's result.
    struct StepOutput {
        std::shared_ptr<MLMultiArray> logits;
        std::shared_ptr<MLMultiArray> h;
        std::shared_ptr<MLMultiArray> c;
    };

    bool modelsReady() const;
    void requireModels() const;
    void loadFolder(const std::filesystem::path& directory);
    StreamState freshState(const NemotronStreamingConfig& config) const;
    void resetStates();
    void resetLocked();
    void drainFullChunks();
    // Decodes one chunk and commits its state; returns whether it produced tokens.
    bool decodeChunk(std::span<const float> chunk);
    void reportPartial();
    StepOutput runDecoderStep(const Models& models, std::int32_t token, const StreamState& state,
                              const std::shared_ptr<MLMultiArray>& encoderStep) const;

    std::shared_ptr<MLMultiArray> createAudioArray(std::span<const float> samples) const;
    std::shared_ptr<MLMultiArray> prependMelCache(const MLMultiArray& mel, const MLMultiArray* melCache) const;
    std::shared_ptr<MLMultiArray> extractMelCache(const MLMultiArray& mel) const;
    static std::shared_ptr<MLMultiArray> extractEncoderStep(const MLMultiArray& encoded, std::int64_t timeIndex);
    static std::shared_ptr<MLMultiArray> sliceDecoderOutput(const MLMultiArray& decoderOutput);

    mutable std::mutex mutex_;
    AppLogger logger_{"NemotronStreaming"};
    AudioConverter audioConverter_;
    ModelLoader modelLoader_;
    Models models_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    NemotronStreamingConfig config_;
    std::vector<float> audioBuffer_;
    std::vector<std::int64_t> accumulatedTokenIds_;
    StreamState state_;
    bool hasState_ = false;
    PartialTranscriptCallback partialCallback_;
    std::optional<NemotronChunkSize> requestedChunkSize_;
    std::int64_t processedChunks_ = 0;
    MLModelConfiguration mlConfiguration_;
};

}  // namespace sonoscribe
