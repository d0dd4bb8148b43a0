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
#include "Sonoscribe/ASR/Parakeet/Streaming/EOU/RnntDecoder.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Sonoscribe/DownloadProgress.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/AudioConverter.hpp"
#include "Sonoscribe/Shared/AudioMelSpectrogram.hpp"

namespace sonoscribe {

// The Parakeet realtime end-of-utterance 120M streaming recogniser.
//
// 16 kHz samples are buffered and cut into chunks of the chunk size (overlapping for 160 ms and 320 ms); each
// chunk runs through the log-mel front end, the cache-aware streaming encoder (four caches carried from chunk to
// chunk) and the greedy RNN-T decoder. Tokens are recorded with their times in milliseconds and raw pieces; the
// decoder's end-of-utterance token becomes a confirmed end of utterance once it has ended every chunk, without
// tokens, for the debounce time of processed audio.
//
// A chunk is atomic: caches, decoder state, tokens, counters and debug features change only when the whole chunk
// has decoded, so a failed chunk stays buffered and a retry decodes it as if nothing had failed.
//
// Every operation holds the recogniser's lock (see StreamingAsrManager for the callback rule).
class StreamingEouAsrManager final : public StreamingAsrManager,
                                     public StreamingAsrTokenTimestampProvider,
                                     public StreamingAsrRawTokenProvider,
                                     public StreamingAsrEouProvider {
public:
    using EouCallback = std::function<void(const std::string&)>;
    using ModelLoader =
        std::function<std::shared_ptr<MLModel>(const std::filesystem::path&, const MLModelConfiguration&)>;

    // The mel hop in samples.
    static constexpr std::int64_t hopLength = 160;

    StreamingEouAsrManager(MLModelConfiguration configuration, StreamingChunkSize chunkSize,
                           std::int64_t eouDebounceMs, bool debugFeatures);

    StreamingChunkSize chunkSize() const { return chunkSize_; }
    bool debugFeatures() const { return debugFeatures_; }
    MLModelConfiguration configuration() const;
    // True from the first confirmed end of utterance until reset().
    bool eouDetected() const;
    std::int64_t eouDebounceMs() const;
    // Applies from the next chunk on.
    void setEouDebounceMs(std::int64_t milliseconds);
    std::int64_t processedChunks() const;
    std::int64_t totalSamplesProcessed() const;
    std::size_t bufferedSampleCount() const;

    // How model bundles are opened: MLModel::load unless replaced.
    void setModelLoader(ModelLoader loader);

    // The folder `to` (default: the models base directory's "parakeet-eou-streaming") / the chunk size's
    // repository folder; downloads the repository first unless the folder holds the four required names, then
    // loads it. `configuration` replaces the model configuration for this and later loads.
    void loadModels(const std::optional<std::filesystem::path>& to,
                    const std::optional<MLModelConfiguration>& configuration,
                    const DownloadProgressHandler& progressHandler);
    // Loads "streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc" and "vocab.json" from the
    // folder without any download, resets the caches and decoder and discards buffered audio. All or nothing: on
    // failure the recogniser keeps what it had.
    void loadModels(const std::filesystem::path& folder);

    // Converts, buffers and decodes every complete chunk; returns "" (text arrives through the callbacks, the
    // reads and finish()).
    std::string process(const PCMBuffer& audioBuffer);
    // Appends floor(seconds * 16000) zero samples; decodes nothing. A negative, non-finite or too large duration
    // appends nothing and logs a warning.
    void injectSilence(double seconds);

    // Called with the whole transcript when an end of utterance is confirmed.
    void setEouCallback(EouCallback callback);
    void setPartialCallback(PartialTranscriptCallback callback);

    // Writes {"mel_features": [...], "count": n} (pretty-printed JSON) with every mel value decoded since the last
    // reset while debug features are on. Throws the file's error.
    void saveDebugFeatures(const std::filesystem::path& path) const;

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

    // Companion contracts
    std::vector<std::int64_t> getTokenTimestampsMs() const override;
    std::vector<std::string> getRawTokenStrings() const override;
    std::vector<std::int64_t> getEouTimestampsMs() const override;

private:
    struct Caches {
        std::shared_ptr<MLMultiArray> preCache;
        std::shared_ptr<MLMultiArray> cacheLastChannel;
        std::shared_ptr<MLMultiArray> cacheLastTime;
        std::shared_ptr<MLMultiArray> cacheLastChannelLen;

        bool complete() const { return preCache && cacheLastChannel && cacheLastTime && cacheLastChannelLen; }
    };
    // What a decoded chunk has to tell the callbacks once it is committed.
    struct ChunkOutcome {
        bool producedTokens = false;
        bool eouConfirmed = false;
    };

    static std::filesystem::path defaultCacheDirectory();
    Caches initialCaches() const;
    void resetStates();
    void resetLocked() noexcept;
    void loadFolder(const std::filesystem::path& folder);
    void drainFullChunks();
    // The streaming encoder takes "audio_signal" [1, 128, F] float32 (the chunk's mel frames), "audio_length"
    // [1] int32, "pre_cache" [1, 128, preCacheSize], "cache_last_channel" [17, 1, 70, 512] and
    // "cache_last_time" [17, 1, 512, 8] float32 and "cache_last_channel_len" [1] int32; it gives "encoded_output"
    // [1, D, T] float32, decoded by RnntDecoder, and the "new_"-prefixed caches of the same shapes, which replace
    // the old ones only when the chunk has decoded (a missing one keeps the old).
    ChunkOutcome processChunkAndDecode(std::span<const float> chunk);
    void notify(const ChunkOutcome& outcome);
    static std::vector<std::int64_t> computeTokenTimestampsMs(std::int64_t baseFrame,
                                                              const std::vector<std::int64_t>& tokenFrames,
                                                              std::int64_t frameDurationMs);

    mutable std::mutex mutex_;
    AppLogger logger_{"StreamingEOU"};
    std::int64_t processedChunks_ = 0;
    std::shared_ptr<MLModel> streamingEncoder_;
    std::shared_ptr<MLModel> decoder_;
    std::shared_ptr<MLModel> joint_;
    std::unique_ptr<RnntDecoder> rnntDecoder_;
    AudioConverter audioConverter_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    AudioMelSpectrogram melProcessor_;
    const StreamingChunkSize chunkSize_;
    std::vector<float> audioBuffer_;
    std::vector<std::int64_t> accumulatedTokenIds_;
    std::vector<std::int64_t> accumulatedTokenTimestampsMs_;
    std::vector<std::string> accumulatedRawTokenStrings_;
    std::vector<std::int64_t> accumulatedEouTimestampsMs_;
    bool eouDetected_ = false;
    EouCallback eouCallback_;
    PartialTranscriptCallback partialCallback_;
    std::int64_t eouDebounceMs_;
    std::optional<std::int64_t> eouFirstDetectedAt_;
    std::int64_t totalSamplesProcessed_ = 0;
    MLModelConfiguration configuration_;
    const bool debugFeatures_;
    std::vector<float> debugFeatureBuffer_;
    Caches caches_;
    ModelLoader modelLoader_;
};

}  // namespace sonoscribe
