#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <thread>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualBuffers.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualDecoding.hpp"

namespace sonoscribe {
namespace {

using Buffers = StreamingNemotronMultilingualBuffers;
using Arrays = std::map<std::string, std::shared_ptr<MLMultiArray>>;

constexpr int kMaxSymbolsPerFrame = 10;
// Consumed audio stays buffered until it passes this many chunks, then goes in one move.
constexpr std::int64_t kCompactionChunks = 16;
const char* const kNoDecodePath = "No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint";

const MLPredictionOptions kDefaultOptions{};

std::uint64_t uptimeNanos() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

bool environmentHas(const char* name) {
    return std::getenv(name) != nullptr;
}

// Off only for "0", "false" or "no" in any letter case.
bool smartSpeculativeEnabled() {
    const char* value = std::getenv("SONOSCRIBE_ENABLE_SMART_SPECULATIVE");
    if (value == nullptr) return true;
    std::string lowered(value);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered != "0" && lowered != "false" && lowered != "no";
}

std::shared_ptr<MLMultiArray> multiArrayOutput(const MLFeatureProvider& result, std::string_view name) {
    const auto value = result.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

std::shared_ptr<MLMultiArray> int32Array(const std::vector<std::int64_t>& shape, std::int32_t value) {
    auto array = MLMultiArray::make(shape, MLMultiArrayDataType::int32);
    array->storage<std::int32_t>()[0] = value;
    return array;
}

const MLPredictionOptions& optionsOr(const std::optional<MLPredictionOptions>& options) {
    return options ? *options : kDefaultOptions;
}

// Root mean square in double, so a chunk exactly at the threshold compares equal to it.
float rootMeanSquare(std::span<const float> samples) {
    double sum = 0.0;
    for (float sample : samples) sum += static_cast<double>(sample) * sample;
    return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

// MARK: - Next-chunk prefetch

// What the prefetch works on: copies of the references taken when it starts, never the recogniser's fields.
struct PrefetchInputs {
    std::span<const float> samples;
    std::shared_ptr<MLModel> preprocessor;
    std::shared_ptr<MLModel> encoder;
    std::shared_ptr<MLMultiArray> cacheChannel;
    std::shared_ptr<MLMultiArray> cacheTime;
    std::shared_ptr<MLMultiArray> cacheLen;
    std::shared_ptr<MLMultiArray> melCache;
    std::shared_ptr<MLMultiArray> audioInputBuf;
    std::shared_ptr<MLMultiArray> audioLenBuf;
    std::int32_t promptId = 0;
    std::int64_t totalMelFrames = 0;
    std::int64_t melFeatures = 0;
    std::int64_t preEncodeCache = 0;
};

// The next chunk's encoder outputs and the stream state after it.
struct PrefetchResult {
    std::shared_ptr<MLMultiArray> encoded;
    std::shared_ptr<MLMultiArray> encoderProj;  // may be null
    std::shared_ptr<MLMultiArray> cacheChannel;
    std::shared_ptr<MLMultiArray> cacheTime;
    std::shared_ptr<MLMultiArray> cacheLen;
    std::shared_ptr<MLMultiArray> melCache;
};

std::optional<PrefetchResult> runPrefetch(const PrefetchInputs& in, const std::atomic<bool>& cancelled) {
    const auto mel = Buffers::runPreprocessorPure(in.samples, *in.preprocessor, in.audioInputBuf, in.audioLenBuf);
    if (!mel || cancelled) return std::nullopt;
    const MLDictionaryFeatureProvider input(Arrays{
        {"mel",
         Buffers::prependMelCachePure(in.melCache.get(), *mel, in.totalMelFrames, in.melFeatures, in.preEncodeCache)},
        {"mel_length", int32Array({1}, static_cast<std::int32_t>(in.totalMelFrames))},
        {"cache_channel", in.cacheChannel},
        {"cache_time", in.cacheTime},
        {"cache_len", in.cacheLen},
        {"prompt_id", int32Array({1}, in.promptId)}});
    // Default options: the outputs must be arrays of their own, not the main encoder call's backings.
    const auto output = in.encoder->prediction(input);
    PrefetchResult result{multiArrayOutput(*output, "encoded"),           multiArrayOutput(*output, "encoder_proj"),
                          multiArrayOutput(*output, "cache_channel_out"), multiArrayOutput(*output, "cache_time_out"),
                          multiArrayOutput(*output, "cache_len_out"),     nullptr};
    if (!result.encoded || !result.cacheChannel || !result.cacheTime || !result.cacheLen) return std::nullopt;
    Buffers::encodedFrameCount(*result.encoded);
    result.melCache = Buffers::extractMelCachePure(*mel, in.melFeatures, in.preEncodeCache);
    return result;
}

// The prefetch's thread: started at construction, always joined (a cancelled one stops at its next check).
class PrefetchTask {
public:
    explicit PrefetchTask(PrefetchInputs inputs)
        : inputs_(std::move(inputs)), thread_([this] {
              try {
                  result_ = runPrefetch(inputs_, cancelled_);
              } catch (...) {
                  error_ = std::current_exception();
              }
          }) {}
    ~PrefetchTask() {
        cancelled_ = true;
        if (thread_.joinable()) thread_.join();
    }
    PrefetchTask(const PrefetchTask&) = delete;
    PrefetchTask& operator=(const PrefetchTask&) = delete;

    // Waits for the work; rethrows its failure.
    std::optional<PrefetchResult> wait() {
        thread_.join();
        if (error_) std::rethrow_exception(error_);
        return std::move(result_);
    }

private:
    PrefetchInputs inputs_;
    std::atomic<bool> cancelled_{false};
    std::optional<PrefetchResult> result_;
    std::exception_ptr error_;
    std::thread thread_;  // last: starts once everything it touches exists
};

}  // namespace

// MARK: - Chunk pipeline

// Everything a chunk may change in the stream, put back unless the chunk completes.
class StreamingNemotronMultilingualAsrManager::Decoding::ChunkRollback {
public:
    explicit ChunkRollback(StreamingNemotronMultilingualAsrManager& manager)
        : manager_(manager),
          cacheChannel_(manager.cacheChannel_),
          cacheTime_(manager.cacheTime_),
          cacheLen_(manager.cacheLen_),
          melCache_(manager.melCache_),
          prefetchedEncoded_(manager.prefetchedEncoded_),
          prefetchedEncoderProj_(manager.prefetchedEncoderProj_),
          hState_(manager.hState_),
          cState_(manager.cState_),
          lastToken_(manager.lastToken_),
          tokenCount_(manager.accumulatedTokenIds_.size()),
          firstDetectedLanguage_(manager.firstDetectedLanguage_),
          vadConsecutiveLowChunks_(manager.vadConsecutiveLowChunks_) {}
    ChunkRollback(const ChunkRollback&) = delete;
    ChunkRollback& operator=(const ChunkRollback&) = delete;

    ~ChunkRollback() {
        if (committed_) return;
        auto& m = manager_;
        m.cacheChannel_ = std::move(cacheChannel_);
        m.cacheTime_ = std::move(cacheTime_);
        m.cacheLen_ = std::move(cacheLen_);
        m.melCache_ = std::move(melCache_);
        m.prefetchedEncoded_ = std::move(prefetchedEncoded_);
        m.prefetchedEncoderProj_ = std::move(prefetchedEncoderProj_);
        m.hState_ = std::move(hState_);
        m.cState_ = std::move(cState_);
        m.lastToken_ = lastToken_;
        m.accumulatedTokenIds_.resize(tokenCount_);
        m.firstDetectedLanguage_ = std::move(firstDetectedLanguage_);
        m.vadConsecutiveLowChunks_ = vadConsecutiveLowChunks_;
        for (auto& [buffer, bytes] : encoderState_) std::memcpy(buffer->dataPointer(), bytes.data(), bytes.size());
    }

    // A stateful encoder advances its state in place: keep its bytes before the encoder runs.
    void saveEncoderState(const MLState& state) {
        for (const std::string& name : state.stateNames()) {
            const auto buffer = state.multiArray(name);
            const auto* bytes = static_cast<const std::byte*>(buffer->dataPointer());
            encoderState_.emplace_back(buffer, std::vector<std::byte>(bytes, bytes + buffer->storageBytes()));
        }
    }
    void commit() { committed_ = true; }

private:
    StreamingNemotronMultilingualAsrManager& manager_;
    std::shared_ptr<MLMultiArray> cacheChannel_;
    std::shared_ptr<MLMultiArray> cacheTime_;
    std::shared_ptr<MLMultiArray> cacheLen_;
    std::shared_ptr<MLMultiArray> melCache_;
    std::shared_ptr<MLMultiArray> prefetchedEncoded_;
    std::shared_ptr<MLMultiArray> prefetchedEncoderProj_;
    std::shared_ptr<MLMultiArray> hState_;
    std::shared_ptr<MLMultiArray> cState_;
    std::int32_t lastToken_;
    std::size_t tokenCount_;
    std::optional<std::string> firstDetectedLanguage_;
    std::int64_t vadConsecutiveLowChunks_;
    std::vector<std::pair<std::shared_ptr<MLMultiArray>, std::vector<std::byte>>> encoderState_;
    bool committed_ = false;
};

void StreamingNemotronMultilingualAsrManager::processChunk(std::span<const float> chunk,
                                                           std::optional<std::span<const float>> nextChunkSamples) {
    if (!preprocessor_ || !encoder_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ || !cState_ ||
        !tokenizer_) {
        throw ASRError::notInitialized();
    }
    Decoding::ChunkRollback rollback(*this);
    Decoding::ChunkState state{lastToken_, hState_, cState_, {}};
    ++chunkCount_;

    // Speech gate: quiet chunks past the hangover cost one RMS pass and no model call.
    if (const float threshold = Buffers::vadRmsThreshold(); threshold > 0.0f) {
        if (chunk.empty() || rootMeanSquare(chunk) < threshold) {
            if (++vadConsecutiveLowChunks_ >= Buffers::vadHangoverChunks()) {
                ++vadSkipCount_;
                rollback.commit();
                return;
            }
        } else {
            vadConsecutiveLowChunks_ = 0;
        }
    }

    const bool stateful = encoderState_ && !encoder_->modelDescription().stateDescriptionsByName.empty();
    const std::uint64_t t0 = uptimeNanos();
    std::shared_ptr<MLMultiArray> encoded;
    std::shared_ptr<MLMultiArray> encoderProj;
    if (prefetchedEncoded_) {
        encoded = std::move(prefetchedEncoded_);
        encoderProj = std::move(prefetchedEncoderProj_);
        prefetchedEncoded_.reset();
        prefetchedEncoderProj_.reset();
        prepNanos_ += uptimeNanos() - t0;
    } else {
        const auto mel = Buffers::runPreprocessorPure(chunk, *preprocessor_, audioInputBuf_, audioLenBuf_);
        if (!mel) throw ASRError::processingFailed("Preprocessor failed to produce mel output");
        prepNanos_ += uptimeNanos() - t0;

        const std::uint64_t tEnc = uptimeNanos();
        Arrays inputs{{"mel", Buffers::prependMelCachePure(melCache_.get(), *mel, config_.totalMelFrames,
                                                           config_.melFeatures, config_.preEncodeCache)},
                      {"mel_length", int32Array({1}, static_cast<std::int32_t>(config_.totalMelFrames))},
                      {"cache_len", cacheLen_},
                      {"prompt_id", int32Array({1}, currentPromptId_)}};
        std::shared_ptr<MLFeatureProvider> output;
        if (stateful) {
            rollback.saveEncoderState(*encoderState_);
            output = encoder_->prediction(MLDictionaryFeatureProvider(inputs), *encoderState_,
                                          optionsOr(encoderPredictionOptions_));
        } else {
            inputs.emplace("cache_channel", cacheChannel_);
            inputs.emplace("cache_time", cacheTime_);
            output = encoder_->prediction(MLDictionaryFeatureProvider(inputs), optionsOr(encoderPredictionOptions_));
            if (auto channel = multiArrayOutput(*output, "cache_channel_out")) cacheChannel_ = std::move(channel);
            if (auto time = multiArrayOutput(*output, "cache_time_out")) cacheTime_ = std::move(time);
        }
        if (auto length = multiArrayOutput(*output, "cache_len_out")) cacheLen_ = std::move(length);
        encoded = multiArrayOutput(*output, "encoded");
        if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
        encoderProj = multiArrayOutput(*output, "encoder_proj");
        encNanos_ += uptimeNanos() - tEnc;
        melCache_ = Buffers::extractMelCachePure(*mel, config_.melFeatures, config_.preEncodeCache);
    }

    // The next chunk's preprocessor and encoder run while this chunk decodes. The environment is read here, not
    // on the prefetch thread.
    std::optional<PrefetchTask> prefetch;
    if (nextChunkSamples && !stateful && !environmentHas("SONOSCRIBE_DISABLE_TRIPLE_STAGE")) {
        const float threshold = Buffers::vadRmsThreshold();
        const bool quiet =
            threshold > 0.0f && (nextChunkSamples->empty() || rootMeanSquare(*nextChunkSamples) < threshold);
        if (!quiet) {
            prefetch.emplace(PrefetchInputs{*nextChunkSamples, preprocessor_, encoder_, cacheChannel_, cacheTime_,
                                            cacheLen_, melCache_, audioInputBuf_, audioLenBuf_, currentPromptId_,
                                            config_.totalMelFrames, config_.melFeatures, config_.preEncodeCache});
        }
    }

    const std::uint64_t tDec = uptimeNanos();
    const std::int64_t frames = Buffers::encodedFrameCount(*encoded);
    if (smartSpeculativeEnabled() && jointNoEncProjBatched_ && decoder_ && encoderProj) {
        Decoding::runSpeculativeBlankDecodeV2(*this, *encoded, *encoderProj, frames, *decoder_, *jointNoEncProjBatched_,
                                              state);
    } else {
        Decoding::decodePerFrame(*this, *encoded, encoderProj.get(), frames, state);
    }
    decNanos_ += uptimeNanos() - tDec;
    lastToken_ = state.currentToken;
    hState_ = std::move(state.currentH);
    cState_ = std::move(state.currentC);
    if (!state.newTokens.empty() && partialCallback_) {
        partialCallback_(tokenizer_->decode(accumulatedTokenIds_).text);
    }

    if (prefetch) {
        // A failed prefetch only costs the overlap: the next chunk then runs its own preprocessor and encoder.
        try {
            if (auto next = prefetch->wait()) {
                prefetchedEncoded_ = std::move(next->encoded);
                prefetchedEncoderProj_ = std::move(next->encoderProj);
                cacheChannel_ = std::move(next->cacheChannel);
                cacheTime_ = std::move(next->cacheTime);
                cacheLen_ = std::move(next->cacheLen);
                melCache_ = std::move(next->melCache);
            }
        } catch (const std::exception& error) {
            logger_.warning(std::string("Next-chunk prefetch failed: ") + error.what() +
                            "; the next chunk runs its own encoder");
        }
    }
    ++processedChunks_;
    rollback.commit();
}

void StreamingNemotronMultilingualAsrManager::Decoding::drainFullChunks(Manager& m) {
    const std::int64_t length = m.config_.chunkSamples();
    const auto available = [&] { return static_cast<std::int64_t>(m.audioBuffer_.size()) - m.audioBufferOffset_; };
    while (available() >= length) {
        const std::span<const float> buffered(m.audioBuffer_);
        const auto chunk =
            buffered.subspan(static_cast<std::size_t>(m.audioBufferOffset_), static_cast<std::size_t>(length));
        std::optional<std::span<const float>> next;
        if (available() >= 2 * length)
            next = buffered.subspan(static_cast<std::size_t>(m.audioBufferOffset_ + length),
                                    static_cast<std::size_t>(length));
        m.processChunk(chunk, next);
        m.audioBufferOffset_ += length;
        if (m.audioBufferOffset_ > kCompactionChunks * length) {
            m.audioBuffer_.erase(m.audioBuffer_.begin(), m.audioBuffer_.begin() + m.audioBufferOffset_);
            m.audioBufferOffset_ = 0;
        }
    }
}

// MARK: - Per-frame decoding

const StreamingNemotronMultilingualAsrManager::Decoding::StepTexts
    StreamingNemotronMultilingualAsrManager::Decoding::perFrameTexts{
        "B3+B1 fused decoder_joint_noencproj failed", "Triple-fused decoder_joint_argmax failed",
        "Fused decoder_joint failed", "Decoder failed", "Joint failed"};

StreamingNemotronMultilingualAsrManager::Decoding::FrameInputs
StreamingNemotronMultilingualAsrManager::Decoding::prepareFrame(Manager& m, const MLMultiArray& encoded,
                                                                const MLMultiArray* encoderProj, std::int64_t frame) {
    FrameInputs inputs;
    if (m.encoderStepBuf_) {
        Buffers::fillEncoderStep(*m.encoderStepBuf_, encoded, frame);
        inputs.encoderStep = m.encoderStepBuf_;
    } else {
        inputs.encoderStep = Buffers::extractEncoderStep(encoded, frame);
    }
    if (encoderProj != nullptr && m.decoderJointNoEncProj_) {
        if (m.encoderProjStepBuf_) {
            Buffers::fillEncoderProjStep(*m.encoderProjStepBuf_, *encoderProj, frame);
            inputs.encoderProjStep = m.encoderProjStepBuf_;
        } else {
            inputs.encoderProjStep = Buffers::extractEncoderProjStep(*encoderProj, frame);
        }
    }
    return inputs;
}

StreamingNemotronMultilingualAsrManager::Decoding::StepResult
StreamingNemotronMultilingualAsrManager::Decoding::symbolStep(Manager& m, const FrameInputs& frame,
                                                              const ChunkState& state, bool useTokenBuffers,
                                                              const StepTexts& texts) {
    std::shared_ptr<MLMultiArray> token;
    if (useTokenBuffers && m.tokenInputBuf_) {
        m.tokenInputBuf_->storage<std::int32_t>()[0] = state.currentToken;
        token = m.tokenInputBuf_;
    } else {
        token = int32Array({1, 1}, state.currentToken);
    }
    const auto tokenLength = useTokenBuffers && m.tokenLenBuf_ ? m.tokenLenBuf_ : int32Array({1}, 1);
    const auto decoderSide = [&](const char* extraName, const std::shared_ptr<MLMultiArray>& extra) {
        Arrays inputs{
            {"token", token}, {"token_length", tokenLength}, {"h_in", state.currentH}, {"c_in", state.currentC}};
        if (extraName != nullptr) inputs.emplace(extraName, extra);
        return MLDictionaryFeatureProvider(inputs);
    };
    const std::int64_t blank = m.config_.blankIdx;
    StepResult step;
    const auto readState = [&](const MLFeatureProvider& output, const char* text) {
        step.h = multiArrayOutput(output, "h_out");
        step.c = multiArrayOutput(output, "c_out");
        if (!step.h || !step.c) throw ASRError::processingFailed(text);
    };
    const auto logitsOf = [&](const MLFeatureProvider& output, const char* text) {
        const auto logits = multiArrayOutput(output, "logits");
        if (!logits) throw ASRError::processingFailed(text);
        return Buffers::findMaxIndex(*logits, blank);
    };

    if (m.decoderJointNoEncProj_ && frame.encoderProjStep) {
        const auto output = m.decoderJointNoEncProj_->prediction(decoderSide("encoder_proj", frame.encoderProjStep),
                                                                 optionsOr(m.decoderJointNoEncProjPredictionOptions_));
        step.token = logitsOf(*output, texts.noEncProj);
        readState(*output, texts.noEncProj);
    } else if (m.decoderJointArgmax_) {
        const auto output = m.decoderJointArgmax_->prediction(decoderSide("encoder", frame.encoderStep),
                                                              optionsOr(m.decoderJointArgmaxPredictionOptions_));
        const auto tokenId = multiArrayOutput(*output, "token_id");
        if (!tokenId || tokenId->count() == 0) throw ASRError::processingFailed(texts.argmax);
        readState(*output, texts.argmax);
        step.token = int32Value(tokenId->value(std::size_t{0}));
    } else if (m.decoderJoint_) {
        const auto output = m.decoderJoint_->prediction(decoderSide("encoder", frame.encoderStep),
                                                        optionsOr(m.decoderJointPredictionOptions_));
        step.token = logitsOf(*output, texts.fused);
        readState(*output, texts.fused);
    } else if (m.decoder_ && m.joint_) {
        const auto decoded =
            m.decoder_->prediction(decoderSide(nullptr, nullptr), optionsOr(m.decoderPredictionOptions_));
        const auto decoderOut = multiArrayOutput(*decoded, "decoder_out");
        if (!decoderOut) throw ASRError::processingFailed(texts.decoder);
        readState(*decoded, texts.decoder);
        const auto joined = m.joint_->prediction(
            MLDictionaryFeatureProvider(
                Arrays{{"encoder", frame.encoderStep}, {"decoder", Buffers::sliceDecoderOutput(*decoderOut)}}),
            optionsOr(m.jointPredictionOptions_));
        step.token = logitsOf(*joined, texts.joint);
    } else {
        throw ASRError::processingFailed(kNoDecodePath);
    }
    return step;
}

void StreamingNemotronMultilingualAsrManager::Decoding::emit(Manager& m, ChunkState& state, StepResult&& step) {
    // The token goes back into the decoder's 32-bit input.
    if (step.token < 0 || step.token > std::numeric_limits<std::int32_t>::max()) {
        throw ASRError::processingFailed("Decoder chose token " + std::to_string(step.token) +
                                         ", outside the token ids");
    }
    state.newTokens.push_back(step.token);
    m.accumulatedTokenIds_.push_back(step.token);
    state.currentToken = static_cast<std::int32_t>(step.token);
    state.currentH = std::move(step.h);
    state.currentC = std::move(step.c);
    if (m.firstDetectedLanguage_ || !m.config_.langTagTokenIds.contains(step.token)) return;
    if (auto piece = tokenizerPiece(step.token, *m.tokenizer_)) {
        if (piece->size() >= 2 && piece->front() == '<' && piece->back() == '>') {
            *piece = piece->substr(1, piece->size() - 2);
        }
        m.firstDetectedLanguage_ = std::move(*piece);
    }
}

void StreamingNemotronMultilingualAsrManager::Decoding::decodePerFrame(Manager& m, const MLMultiArray& encoded,
                                                                       const MLMultiArray* encoderProj,
                                                                       std::int64_t frames, ChunkState& state) {
    for (std::int64_t t = 0; t < frames; ++t) {
        const FrameInputs frame = prepareFrame(m, encoded, encoderProj, t);
        const bool useTokenBuffers = !environmentHas("SONOSCRIBE_DISABLE_TOKEN_PREALLOC");
        for (int symbols = 0; symbols < kMaxSymbolsPerFrame; ++symbols) {
            StepResult step = symbolStep(m, frame, state, useTokenBuffers, perFrameTexts);
            if (step.token == m.config_.blankIdx) break;
            emit(m, state, std::move(step));
        }
    }
}

}  // namespace sonoscribe
