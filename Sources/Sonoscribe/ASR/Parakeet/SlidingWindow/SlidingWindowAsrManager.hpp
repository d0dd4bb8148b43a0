#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Audio/PCMBuffer.hpp"
#include "Sonoscribe/ASR/Parakeet/AsrManager.hpp"
#include "Sonoscribe/ASR/Parakeet/AsrModels.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/SlidingWindowTranscriptionUpdate.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "Sonoscribe/DownloadProgress.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/AudioConverter.hpp"
#include "Sonoscribe/Shared/AudioSampleSource.hpp"
#include "Sonoscribe/Shared/BlockingStream.hpp"
#include "Sonoscribe/Shared/Cancellation.hpp"

namespace sonoscribe {

// Live recognition over overlapping windows: buffers pushed with streamAudio() are resampled to 16 kHz and cut
// into windows of left context + chunk + right context, each decoded by the Parakeet TDT recogniser with one
// decoder state carried from window to window. Every window yields an update; a window is confirmed when its
// confidence reaches the threshold after the stream has delivered the minimum context, and confirming promotes
// the previous volatile text into the confirmed transcript.
//
// One owned recognition thread consumes the input from startStreaming() until finish() or cancel(); cancel(),
// cleanup() and the destructor join it. Every operation may be called from any thread: state is guarded by one
// mutex that the recognition thread releases while a window decodes, so reads, finish() and cancel() never wait
// for a decode, while reset() waits for the window in flight to be stored first. An object carries one stream of
// audio: after finish() or cancel() it accepts no more.
//
// With vocabulary boosting configured, the text of every confirmed window is rescored against the CTC
// log-probabilities of that window's audio, and words are rewritten into the vocabulary's terms where the CTC
// evidence favours them.
class SlidingWindowAsrManager {
public:
    using UpdateStream = BlockingStream<SlidingWindowTranscriptionUpdate>;

    explicit SlidingWindowAsrManager(SlidingWindowAsrConfig config);
    ~SlidingWindowAsrManager();
    SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
    SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

    const SlidingWindowAsrConfig& config() const { return config_; }

    // Downloads (when missing) and loads the v3 model set with 8-bit encoder, then hands it to loadModels(models).
    void loadModels(const std::optional<std::filesystem::path>& to = std::nullopt,
                    const DownloadProgressHandler& progressHandler = {});
    // A new inner recogniser over an already loaded set; nothing is read from disk. The new recogniser is kept
    // even when taking the set fails.
    void loadModels(const AsrModels& models);

    // Boosts confirmed text towards the vocabulary's terms (which carry CTC token ids) with the CTC model pair,
    // from the next confirmed window on; the rescorer reads "tokenizer.json" from the folder the pair came from.
    // Replaces any earlier boosting only when everything was built: on failure (CtcTokenizer::Error) the previous
    // boosting, or none, stays whole. reset() and cleanup() keep it.
    void configureVocabularyBoosting(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt);

    // Starts the recognition thread. ASRError::notInitialized without models; SlidingWindowAsrError::
    // invalidConfiguration for a chunk under one sample, a negative or non-finite length, or a regular window
    // longer than the recogniser's 240,000-sample input; streamAlreadyExists when a stream was already started.
    // Nothing starts on failure.
    void startStreaming(AudioSource source = AudioSource::microphone);
    // Queues a copy of the buffer and returns at once; buffers queued after finish() or cancel() are dropped.
    void streamAudio(const PCMBuffer& buffer);
    // A new stream of updates that replaces (and finishes) the previous one. Updates made while no stream is
    // open are discarded; a consumer that terminates its stream stops receiving.
    std::shared_ptr<UpdateStream> transcriptionUpdates();

    // Closes the input, waits for the recognition thread to decode what was queued and flush the rest, and returns
    // the text of every decoded token (with vocabulary boosting: the confirmed and volatile text). Rethrows an
    // error that ended the recognition thread. The update stream stays open.
    std::string finish();
    // Back to an empty transcript at sample 0 with a fresh decoder state; the input and the thread go on. Waits
    // for the window being decoded, if any.
    void reset();
    // Closes the input and drops what is queued, cancels the window in flight, finishes the update stream and
    // joins the recognition thread.
    void cancel();
    // cancel(), then releases the inner recogniser.
    void cleanup();

    AudioSource source() const;
    // The text of the latest window.
    std::string volatileTranscript() const;
    // The earlier windows' texts promoted by confirmations, joined with single spaces.
    std::string confirmedTranscript() const;

    // Window-relative encoder frames moved onto the stream's frames: each plus windowStartSample / 1280
    // (truncated).
    static std::vector<std::int64_t> applyGlobalFrameOffset(std::vector<std::int64_t> frames,
                                                            std::int64_t windowStartSample);

private:
    struct Geometry {
        std::int64_t chunkSamples = 0;
        std::int64_t leftSamples = 0;
        std::int64_t rightSamples = 0;
    };
    using Lock = std::unique_lock<std::mutex>;

    Geometry validatedGeometry() const;
    void runRecognitionTask();
    void appendSamplesAndProcess(Lock& lock, std::span<const float> samples);
    void flushRemaining(Lock& lock);
    void trimBuffer();
    // Decodes one window with the lock released during the model runs; never fails.
    void processWindow(Lock& lock, std::vector<float> window, std::int64_t windowStartSample, bool isLastChunk);
    void updateTranscriptionState(const std::string& text, float confidence, bool shouldConfirm);
    // Vocabulary boosting of a confirmed window, its timings in seconds from the window's first sample: the
    // rescorer's output when it changed the text, else none. Never fails; takes the lock only to read the fields.
    std::optional<VocabularyRescorer::RescoreOutput> applyVocabularyRescoring(
        const std::string& text, const std::vector<TokenTiming>& tokenTimings, std::span<const float> windowSamples);
    void attemptErrorRecovery(const std::exception& error);
    void resetDecoderForRecovery();
    double receivedSeconds() const;
    void stopRecognition();
    void joinRecognizer();

    const AppLogger logger_{"SlidingWindowASR"};
    const AudioConverter audioConverter_;
    const SlidingWindowAsrConfig config_;
    BlockingStream<PCMBuffer> input_;
    const CancellationToken cancellation_ = CancellationToken::make();

    std::mutex joinMutex_;  // taken before mutex_ when both are held
    std::thread recognizer_;

    mutable std::mutex mutex_;
    std::condition_variable windowStored_;
    bool windowInFlight_ = false;
    bool started_ = false;
    std::exception_ptr taskError_;
    std::shared_ptr<UpdateStream> updates_;
    std::shared_ptr<AsrManager> asrManager_;
    AudioSource audioSource_ = AudioSource::microphone;
    Geometry geometry_;
    std::optional<TdtDecoderState> decoderState_;
    std::vector<std::int64_t> accumulatedTokens_;
    std::optional<std::int64_t> lastEmittedFrame_;  // the latest stream frame that yielded a token
    std::vector<float> sampleBuffer_;
    std::int64_t bufferStartIndex_ = 0;
    std::int64_t nextWindowCenterStart_ = 0;
    std::string volatileTranscript_;
    std::string confirmedTranscript_;
    std::int64_t processedChunks_ = 0;

    // Vocabulary boosting; all absent until configured.
    std::shared_ptr<const CustomVocabularyContext> customVocabulary_;
    std::shared_ptr<const CtcKeywordSpotter> ctcSpotter_;
    std::shared_ptr<const VocabularyRescorer> vocabularyRescorer_;
    std::optional<ContextBiasingConstants::VocabSizeConfig> vocabSizeConfig_;
};

}  // namespace sonoscribe
