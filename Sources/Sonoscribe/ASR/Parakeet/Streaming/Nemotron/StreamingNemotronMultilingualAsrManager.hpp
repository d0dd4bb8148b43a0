#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Platform/CoreML/MLState.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/SharedNemotronMultilingualModels.hpp"
#include "Sonoscribe/DownloadProgress.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/AudioConverter.hpp"

namespace sonoscribe {

struct StreamingNemotronMultilingualAsrManagerTestAccess;

// The multilingual cache-aware Nemotron streaming recogniser.
//
// Models come either from one variant folder (loadModels(from)) or from a shared, read-only model set
// (preloadShared, then loadFromShared on each recogniser). A load builds the whole new model set and the
// per-stream state first and replaces the old ones only on success, so a failed or partial load never leaves
// models of two folders side by side.
//
// Audio is cut into chunks of config().chunkSamples() samples; each runs through the preprocessor, the
// cache-aware encoder (language prompt included) and greedy transducer decoding, frame by frame or, with the
// batched joint, a window of blank frames at a time. A chunk is atomic: when it fails, the stream (caches, mel
// cache, encoder state, decoder state, token ids, detected language) is as before it and the chunk stays
// buffered, so going on decodes it as if nothing had failed. While a chunk decodes, the next buffered chunk's
// preprocessor and encoder run on a thread of that chunk's own, joined before the chunk returns; a failure there
// only costs the overlap. The partial callback runs on the calling thread with the lock held: it must not call
// back into the recogniser.
//
// Threading: every public operation holds the recogniser's lock for its whole run, so operations of one
// recogniser run one at a time; private operations expect the lock held. The type-level operations touch no
// recogniser and run on the caller's thread. Several recognisers may share one model set and predict at once.
class StreamingNemotronMultilingualAsrManager {
public:
    using PartialCallback = std::function<void(const std::string&)>;
    // Opens a compiled bundle; MLModel::load unless replaced.
    using ModelLoader =
        std::function<std::shared_ptr<MLModel>(const std::filesystem::path&, const MLModelConfiguration&)>;
    // Compiles a model package into a new compiled bundle and returns where it put it; MLModel::compileModel
    // unless replaced.
    using ModelCompiler = std::function<std::filesystem::path(const std::filesystem::path&)>;

    // The statistics of the last finish().
    struct DecodeStats {
        std::int64_t tokenCount = 0;
        std::optional<std::string> detectedLanguage;
        std::int64_t processedChunks = 0;

        bool operator==(const DecodeStats&) const = default;
    };

    // Without a configuration: CPU and Neural Engine with low-precision GPU accumulation allowed.
    explicit StreamingNemotronMultilingualAsrManager(std::optional<MLModelConfiguration> configuration = std::nullopt);
    StreamingNemotronMultilingualAsrManager(const StreamingNemotronMultilingualAsrManager&) = delete;
    StreamingNemotronMultilingualAsrManager& operator=(const StreamingNemotronMultilingualAsrManager&) = delete;

    // MARK: Type-level operations

    // The configuration a model loads with under the compute-unit variable `name` (SONOSCRIBE_ENCODER_CU, ...):
    // `base` when the variable is unset or holds an unknown value (warned), else a new default configuration
    // with only the named compute units ("CPU", "CPU_ONLY", "CPU_AND_GPU", "ALL", "CPU_AND_NE", any case).
    static MLModelConfiguration computeUnitOverride(std::string_view name, const MLModelConfiguration& base,
                                                    const AppLogger& logger);
    // Options whose output backings preallocate every fully shaped multi-array output except the ones fed back
    // as inputs (decoder state, encoder caches, mel cache); none for no model or when nothing is preallocated.
    static std::optional<MLPredictionOptions> makePredictionOptions(const std::shared_ptr<MLModel>& model);

    // "latin" for codes beginning with en, es, fr, it, pt or de (any case), else "multilingual".
    static std::string languageDirectory(std::string_view languageCode);
    // base / "nemotron-multilingual" / <group> / "<chunkMs>ms"; base defaults to the models base directory.
    static std::filesystem::path variantDirectory(std::string_view languageCode, std::int64_t chunkMs,
                                                  const std::optional<std::filesystem::path>& to = std::nullopt);
    // Returns the variant folder, downloading the variant's compiled bundles and files from the hub unless the
    // folder already holds a complete variant (metadata, tokenizer, preprocessor, encoder and a decode path);
    // an incomplete folder is completed. Throws the downloader's errors.
    static std::filesystem::path downloadVariant(std::string_view languageCode, std::int64_t chunkMs,
                                                 const std::optional<std::filesystem::path>& to = std::nullopt,
                                                 const DownloadProgressHandler& progressHandler = {});
    // downloadVariant, then preloadShared of the folder.
    static SharedNemotronMultilingualModels downloadAndPreloadShared(
        std::string_view languageCode, std::int64_t chunkMs, const std::optional<std::filesystem::path>& to = {},
        const std::optional<MLModelConfiguration>& configuration = std::nullopt,
        const DownloadProgressHandler& progressHandler = {});
    // Loads a variant folder once into a shared set. Throws ASRError::processingFailed (no metadata.json, no
    // preprocessor or encoder, no decode path, batched joint without the bare pair), the configuration reader's,
    // tokenizer's, compiler's or model layer's errors. Packages are compiled for this load only.
    static SharedNemotronMultilingualModels preloadShared(const std::filesystem::path& directory,
                                                          const std::optional<MLModelConfiguration>& configuration,
                                                          const ModelLoader& loader = {},
                                                          const ModelCompiler& compiler = {});

    // MARK: Loading

    // Takes the shared set's models, configuration and tokenizer and makes this recogniser's own stream state,
    // encoder state, prediction options and step buffers. All or nothing.
    void loadFromShared(const SharedNemotronMultilingualModels& models);
    // Loads one variant folder into this recogniser alone (packages compiled once and kept beside themselves),
    // resets the stream and warms the models up. All or nothing.
    void loadModels(const std::filesystem::path& directory);
    void setModelLoader(ModelLoader loader);
    void setModelCompiler(ModelCompiler compiler);

    // MARK: Readable state

    NemotronMultilingualStreamingConfig config() const;
    MLModelConfiguration mlConfiguration() const;
    bool appendTerminalPunctuation() const;
    void setAppendTerminalPunctuation(bool enabled);
    std::uint64_t prepNanos() const;
    std::uint64_t encNanos() const;
    std::uint64_t decNanos() const;
    std::int64_t chunkCount() const;
    std::int64_t vadSkipCount() const;
    std::int64_t specWindowsTotal() const;
    std::int64_t specWindowsAllBlank() const;
    std::int64_t specWindowsHitNonBlank() const;

    // MARK: Stream (chunk decoding)

    void setPartialCallback(PartialCallback callback);
    void setLanguage(const std::optional<std::string>& languageCode);
    void setForcedPrefix(bool enabled);
    bool forcedPrefixEnabled() const;
    void setPromptId(std::int32_t promptId);
    std::int32_t promptId() const;
    std::optional<std::string> detectedLanguage() const;
    void reset();
    void cleanup() noexcept;
    // Fresh zero caches, encoder state, decoder state and blank last token for the loaded configuration;
    // clears the mel cache and prefetched work. Throws array-creation errors.
    void resetStates();
    void appendAudio(const PCMBuffer& buffer);
    std::string process(const PCMBuffer& audioBuffer);
    std::string process(std::span<const float> samples);
    std::string finish();
    DecodeStats lastDecodeStats() const;
    std::string getPartialTranscript() const;

    // The piece of a token id, or none.
    static std::optional<std::string> tokenizerPiece(std::int64_t id, const NemotronMultilingualTokenizer& tokenizer);
    // The terminal punctuation tidy that finish() applies while appendTerminalPunctuation() is on.
    static std::string tidyTerminalPunctuation(const std::string& text, const std::optional<std::string>& language);

private:
    friend struct StreamingNemotronMultilingualAsrManagerTestAccess;

    // Everything an adoption replaces, built before anything is replaced (StreamingNemotronMultilingualAdoption.hpp).
    struct Adoption;

    // MARK: Loading (lock held)
    // Reading a variant folder into a model set is NemotronMultilingualModelSetLoader's.
    void commitAdoption(Adoption&& adoption);
    // One prediction of each loaded model on zeros, so the first chunk does not pay for first-call set-up; failures
    // are dropped. Preprocessor: "audio" [1, 16000] float32, "audio_length" [1] int32. Encoder: "mel" [1,
    // melFeatures, totalMelFrames] float32, "mel_length" [1], the caches, "prompt_id" [1] int32. Decode path:
    // "token" [1, 1] and "token_length" [1] int32, "h_in"/"c_in" [decoderLayers, 1, decoderHidden] and
    // "encoder" [1, encoderDim, 1] float32 (bare joint: "decoder" [1, 640, 1]). Batched joint: "encoder_proj"
    // [1, K, 640] and "decoder" [1, 640, 1] float32.
    void warmupModels() const;
    void resetStatesLocked();
    // A copy of one field, read under the lock.
    template <typename T>
    T locked(const T& field) const {
        std::lock_guard lock(mutex_);
        return field;
    }

    // MARK: Chunk decoding (lock held)
    // Stream and chunk-decoding helpers (StreamingNemotronMultilingualDecoding.hpp).
    struct Decoding;
    // Preprocessor, encoder and a decode path are loaded.
    bool readyToStream() const;
    void resetLocked();
    // Runs the decoder once on the language's tag token ("token" [1, 1], "token_length" [1] int32, "h_in"/"c_in"
    // the decoder state) and keeps its "h_out"/"c_out" and the tag as the last token.
    void applyForcedPrefixIfNeeded();
    // One chunk of chunkSamples samples. Preprocessor: "audio" [1, chunkSamples] float32 and "audio_length" [1]
    // int32 give "mel" [1, melFeatures, T]. Encoder: "mel" [1, melFeatures, totalMelFrames] float32 (the mel
    // cache, then the chunk's frames), "mel_length" [1] and "prompt_id" [1] int32, "cache_len" [1] int32 and,
    // unless the encoder holds them as state, "cache_channel" [cacheChannelShape] and "cache_time"
    // [cacheTimeShape]; it gives "encoded" [1, encoderDim, T'] float32, optionally "encoder_proj" [1, T', 640],
    // and the "_out" caches that replace the inputs. Decoding then runs on the encoded frames (Decoding).
    void processChunk(std::span<const float> chunk, std::optional<std::span<const float>> nextChunkSamples);

    // The per-stream fields, grouped by what they are.

    // The adopted models (shared read-only with other recognisers when they came from a shared set).
    struct Models {
        std::shared_ptr<MLModel> preprocessor;
        std::shared_ptr<MLModel> encoder;
        std::shared_ptr<MLModel> decoder;
        std::shared_ptr<MLModel> joint;
        std::shared_ptr<MLModel> decoderJoint;
        std::shared_ptr<MLModel> decoderJointArgmax;
        std::shared_ptr<MLModel> decoderJointNoEncProj;
        std::shared_ptr<MLModel> jointNoEncProjBatched;
        // Frames per batched-joint window.
        std::int64_t jointNoEncProjBatchedK = 8;
        std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    };
    // This recogniser's own output backings, one set per model (none: the model allocates its outputs).
    struct PredictionOptions {
        std::optional<MLPredictionOptions> encoderPredictionOptions;
        std::optional<MLPredictionOptions> decoderPredictionOptions;
        std::optional<MLPredictionOptions> jointPredictionOptions;
        std::optional<MLPredictionOptions> decoderJointPredictionOptions;
        std::optional<MLPredictionOptions> decoderJointArgmaxPredictionOptions;
        std::optional<MLPredictionOptions> decoderJointNoEncProjPredictionOptions;
        std::optional<MLPredictionOptions> jointNoEncProjBatchedPredictionOptions;
    };
    // What the encoder carries from chunk to chunk: its caches (or, for a stateful encoder, its state) and the
    // last mel frames, which the next chunk's features are prepended with.
    struct EncoderCaches {
        std::shared_ptr<MLMultiArray> cacheChannel;
        std::shared_ptr<MLMultiArray> cacheTime;
        std::shared_ptr<MLMultiArray> cacheLen;
        std::shared_ptr<MLState> encoderState;
        std::shared_ptr<MLMultiArray> melCache;
    };
    // The prediction network's recurrent state and the token it last took, carried from chunk to chunk.
    struct DecoderState {
        std::shared_ptr<MLMultiArray> hState;
        std::shared_ptr<MLMultiArray> cState;
        std::int32_t lastToken = 0;
    };
    // Inputs preallocated once and refilled by every step (null: not made; the step makes its own).
    struct StepBuffers {
        std::shared_ptr<MLMultiArray> encoderStepBuf;
        std::shared_ptr<MLMultiArray> encoderProjStepBuf;
        std::shared_ptr<MLMultiArray> encProjReusable;
        std::shared_ptr<MLMultiArray> encProjBatchReusable;
        std::shared_ptr<MLMultiArray> tokenInputBuf;
        std::shared_ptr<MLMultiArray> tokenLenBuf;
        std::shared_ptr<MLMultiArray> audioInputBuf;
        std::shared_ptr<MLMultiArray> audioLenBuf;
    };
    // The next chunk's encoder outputs, computed while the current chunk decoded.
    struct Prefetch {
        std::shared_ptr<MLMultiArray> prefetchedMel;
        std::shared_ptr<MLMultiArray> prefetchedEncoded;
        std::shared_ptr<MLMultiArray> prefetchedEncoderProj;
        std::shared_ptr<MLMultiArray> prefetchedCacheChannel;
        std::shared_ptr<MLMultiArray> prefetchedCacheTime;
        std::shared_ptr<MLMultiArray> prefetchedCacheLen;
    };
    // The stream's audio and what decoding it has produced so far.
    struct Stream {
        std::vector<float> audioBuffer;
        // Samples of audioBuffer already decoded; compacted away now and then.
        std::int64_t audioBufferOffset = 0;
        std::vector<std::int64_t> accumulatedTokenIds;
        std::optional<std::string> firstDetectedLanguage;
        std::int64_t processedChunks = 0;
        // Quiet chunks in a row, for the speech gate's hangover.
        std::int64_t vadConsecutiveLowChunks = 0;
    };
    // The language prompt and forced prefix the encoder and decoder are given.
    struct LanguageSettings {
        std::int32_t currentPromptId = 0;
        std::optional<std::string> currentLanguageCode;
        bool useForcedPrefix = false;
    };
    // Stage times and counts since the recogniser was made.
    struct Statistics {
        std::uint64_t prepNanos = 0;
        std::uint64_t encNanos = 0;
        std::uint64_t decNanos = 0;
        std::int64_t chunkCount = 0;
        std::int64_t vadSkipCount = 0;
        std::int64_t specWindowsTotal = 0;
        std::int64_t specWindowsAllBlank = 0;
        std::int64_t specWindowsHitNonBlank = 0;
    };

    mutable std::mutex mutex_;
    ModelLoader modelLoader_;
    ModelCompiler modelCompiler_;

    const AppLogger logger_{"NemotronMultilingualStreaming"};
    const AudioConverter audioConverter_;
    NemotronMultilingualStreamingConfig config_;
    MLModelConfiguration mlConfiguration_;
    bool appendTerminalPunctuation_ = false;
    PartialCallback partialCallback_;

    Models models_;
    PredictionOptions options_;
    EncoderCaches caches_;
    DecoderState decoderState_;
    StepBuffers stepBuffers_;
    Prefetch prefetch_;
    Stream stream_;
    LanguageSettings language_;
    Statistics stats_;
    // What the last finish() decoded.
    DecodeStats lastFinish_;
};

}  // namespace sonoscribe
