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

#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRConfig.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRResult.hpp"
#include "Sonoscribe/ASR/Parakeet/AsrModels.hpp"
#include "Sonoscribe/ASR/Parakeet/Language.hpp"
#include "Sonoscribe/ASR/Parakeet/ProgressEmitter.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/AudioConverter.hpp"
#include "Sonoscribe/Shared/Cancellation.hpp"

namespace sonoscribe {

// The batch Parakeet recogniser: a loaded model set that turns 16 kHz mono audio into an ASRResult. Input of up
// to 240,000 samples runs once through preprocessor, encoder and decoder; longer input and disk-backed files go
// to the chunk processor. The decoder state belongs to the caller, so one recogniser serves several streams.
//
// Thread-safe: the model fields are guarded by one mutex that is held only while they are read or replaced,
// never across a model prediction, so transcriptions with separate decoder states may run at once (the chunk
// workers rely on this). A recogniser and its worker clones run one front end (preprocessor and encoder) at a
// time: those passes already spread over the runtime's threads, and each one running at once would hold a scratch
// set of its own the size of the encoder's activations; the clones' decoding overlaps freely.
class AsrManager {
public:
    explicit AsrManager(ASRConfig config = {}, std::optional<AsrModels> models = std::nullopt);
    AsrManager(const AsrManager&) = delete;
    AsrManager& operator=(const AsrManager&) = delete;

    const ASRConfig& config() const { return config_; }

    std::shared_ptr<MLModel> preprocessorModel() const;
    std::shared_ptr<MLModel> encoderModel() const;
    std::shared_ptr<MLModel> decoderModel() const;
    std::shared_ptr<MLModel> jointModel() const;
    std::optional<AsrModels> asrModels() const;
    void setPreprocessorModel(std::shared_ptr<MLModel> model);
    void setEncoderModel(std::shared_ptr<MLModel> model);
    void setDecoderModel(std::shared_ptr<MLModel> model);
    void setJointModel(std::shared_ptr<MLModel> model);
    void setAsrModels(std::optional<AsrModels> models);

    // 1 for a loaded tdtCtc110m set, else 2: the layer count of a decoder state that fits.
    std::int64_t decoderLayerCount() const;
    std::optional<AsrModelVersion> modelVersion() const;
    std::int64_t parallelChunkConcurrency() const { return config_.parallelChunkConcurrency; }
    bool melChunkContext() const { return config_.melChunkContext; }
    bool dualDecodeArbitration() const { return config_.dualDecodeArbitration; }

    Vocabulary vocabulary() const;
    void setVocabulary(Vocabulary vocabulary);
    const MLPredictionOptions& predictionOptions() const { return predictionOptions_; }

    // A recogniser with this one's configuration and model set (sharing the models), or null when none is loaded.
    std::unique_ptr<AsrManager> makeWorkerClone() const;
    // The open progress stream of long transcriptions, or a newly opened one.
    std::shared_ptr<ProgressStream> transcriptionProgressStream();
    bool isAvailable() const;
    void loadModels(const AsrModels& models);
    // "audio_signal" [1, N] float32 from the shared array cache and "audio_length" [1] int32.
    std::shared_ptr<MLDictionaryFeatureProvider> preparePreprocessorInput(std::span<const float> samples,
                                                                          std::optional<std::int64_t> actualLength);
    // Empties the shared array cache; decoder states belong to their callers.
    void reset();
    // Releases the models; the vocabulary stays, and the recogniser can be loaded again.
    void cleanup();

    // Samples are 16 kHz mono. The decoder state is updated in place. Errors of the converter, the file, the
    // models and the chunk processor pass through unchanged; ASRError for a recogniser without models or audio
    // shorter than 0.3 s. `cancellation` stops the work between model runs with CancellationError.
    ASRResult transcribe(std::span<const float> samples, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, CancellationToken cancellation = {});
    ASRResult transcribe(const PCMBuffer& buffer, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, CancellationToken cancellation = {});
    ASRResult transcribe(const std::filesystem::path& file, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, CancellationToken cancellation = {});
    // Converts the file into a temporary file of samples, removed again whatever the outcome.
    ASRResult transcribeDiskBacked(const std::filesystem::path& file, TdtDecoderState& decoderState,
                                   std::optional<Language> language = std::nullopt,
                                   CancellationToken cancellation = {});
    ASRResult transcribeWithState(std::span<const float> samples, TdtDecoderState& decoderState,
                                  std::optional<Language> language, CancellationToken cancellation = {});

    std::string convertTokensToText(std::span<const std::int64_t> ids) const;
    static std::string normalizedTimingToken(std::string_view piece);

    // One model pass. Arguments beyond the samples default to the single-window pass.
    struct PassArguments {
        std::optional<std::int64_t> originalLength;     // effective sample count; none: the list's length
        std::optional<std::int64_t> actualAudioFrames;  // frames of real audio; none: from the effective count
        std::int64_t contextFrameAdjustment = 0;
        bool isLastChunk = true;
        std::int64_t globalFrameOffset = 0;
        std::optional<Language> language;
        std::optional<std::int64_t> emitTokensAfterGlobalFrame;
        std::optional<std::int64_t> initialTimeIndexOverride;
        CancellationToken cancellation;
    };
    struct PassResult {
        TdtHypothesis hypothesis;
        std::int64_t encoderSequenceLength = 0;
    };
    // The preprocessor takes "audio_signal" [1, N] float32 (the samples) and "audio_length" [1] int32 (the
    // effective count); it gives the features, or with a fused front end the encoder's outputs directly. A
    // separate encoder takes its inputs by name from the preprocessor's outputs (else from the preprocessor's
    // inputs) and gives "encoder" [1, hidden, T] or [1, T, hidden] float32 with "encoder_length" [1], the
    // valid frame count. The decoder and joint run as the version's TDT decoder describes.
    PassResult executeMLInferenceWithTimings(std::span<const float> samples, TdtDecoderState& decoderState,
                                             const PassArguments& arguments);

    // The named feature as a multi-array; ASRError::processingFailed(errorMessage) when missing or another type.
    static std::shared_ptr<MLMultiArray> extractFeatureValue(const MLFeatureProvider& provider, std::string_view key,
                                                             const std::string& errorMessage);
    // The encoder's inputs by name from the preprocessor's output, else its input; the output itself when it
    // already holds every one.
    static std::shared_ptr<const MLFeatureProvider> prepareEncoderInput(
        const MLModel& encoder, const std::shared_ptr<const MLFeatureProvider>& preprocessorOutput,
        const MLFeatureProvider& originalInput);

    struct FrameAligned {
        std::vector<float> samples;
        std::int64_t frameAlignedLength = 0;
    };
    // Zero-pads to whole encoder frames when allowed and the result still fits the model window.
    static FrameAligned frameAlignedAudio(std::vector<float> samples, bool allowAlignment);

    // Reports a chunked transcription's progress on the open stream.
    void reportProgress(double fraction) { progressEmitter_.report(fraction); }

private:
    struct LoadedSet {
        std::shared_ptr<MLModel> preprocessor;
        std::shared_ptr<MLModel> encoder;
        std::shared_ptr<MLModel> decoder;
        std::shared_ptr<MLModel> joint;
        std::optional<AsrModelVersion> version;
        std::shared_ptr<const Vocabulary> vocabulary;
    };
    LoadedSet snapshot() const;
    void storeModels(const AsrModels& models);
    TdtHypothesis tdtDecodeWithTimings(const LoadedSet& set, const std::shared_ptr<MLMultiArray>& encoderOutput,
                                       std::int64_t encoderSequenceLength, std::int64_t actualAudioFrames,
                                       TdtDecoderState& decoderState, const PassArguments& arguments) const;
    template <typename Body>
    ASRResult withProgressSession(bool isLong, Body&& body);

    AppLogger logger_{"ASR"};
    const ASRConfig config_;
    AudioConverter audioConverter_;
    ProgressEmitter progressEmitter_;
    MLPredictionOptions predictionOptions_;

    mutable std::mutex mutex_;
    std::shared_ptr<MLModel> preprocessorModel_;
    std::shared_ptr<MLModel> encoderModel_;
    std::shared_ptr<MLModel> decoderModel_;
    std::shared_ptr<MLModel> jointModel_;
    std::optional<AsrModels> asrModels_;
    std::shared_ptr<const Vocabulary> vocabulary_ = std::make_shared<const Vocabulary>();
    // Shared with the worker clones.
    std::shared_ptr<std::mutex> frontEndTurn_ = std::make_shared<std::mutex>();
};

}  // namespace sonoscribe
