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
          caches_(manager.caches_),
          prefetchedEncoded_(manager.prefetch_.prefetchedEncoded),
          prefetchedEncoderProj_(manager.prefetch_.prefetchedEncoderProj),
          decoderState_(manager.decoderState_),
          tokenCount_(manager.stream_.accumulatedTokenIds.size()),
          firstDetectedLanguage_(manager.stream_.firstDetectedLanguage),
          vadConsecutiveLowChunks_(manager.stream_.vadConsecutiveLowChunks) {}
    ChunkRollback(const ChunkRollback&) = delete;
    ChunkRollback& operator=(const ChunkRollback&) = delete;

    ~ChunkRollback() {
        if (committed_) return;
        auto& m = manager_;
        m.caches_ = std::move(caches_);
        m.prefetch_.prefetchedEncoded = std::move(prefetchedEncoded_);
        m.prefetch_.prefetchedEncoderProj = std::move(prefetchedEncoderProj_);
        m.decoderState_ = std::move(decoderState_);
        m.stream_.accumulatedTokenIds.resize(tokenCount_);
        m.stream_.firstDetectedLanguage = std::move(firstDetectedLanguage_);
        m.stream_.vadConsecutiveLowChunks = vadConsecutiveLowChunks_;
        for (auto& [buffer, bytes] : encoderStateBytes_) {
            std::memcpy(buffer->dataPointer(), bytes.data(), bytes.size());
        }
    }

    // A stateful encoder advances its state in place: keep its bytes before the encoder runs.
    void saveEncoderState(const MLState& state) {
        for (const std::string& name : state.stateNames()) {
            const auto buffer = state.multiArray(name);
            const auto* bytes = static_cast<const std::byte*>(buffer->dataPointer());
            encoderStateBytes_.emplace_back(buffer, std::vector<std::byte>(bytes, bytes + buffer->storageBytes()));
        }
    }
    void commit() { committed_ = true; }

private:
    StreamingNemotronMultilingualAsrManager& manager_;
    // The encoder state's object never changes within a chunk; its bytes are kept apart.
    EncoderCaches caches_;
    std::shared_ptr<MLMultiArray> prefetchedEncoded_;
    std::shared_ptr<MLMultiArray> prefetchedEncoderProj_;
    DecoderState decoderState_;
    std::size_t tokenCount_;
    std::optional<std::string> firstDetectedLanguage_;
    std::int64_t vadConsecutiveLowChunks_;
    std::vector<std::pair<std::shared_ptr<MLMultiArray>, std::vector<std::byte>>> encoderStateBytes_;
    bool committed_ = false;
};

void StreamingNemotronMultilingualAsrManager::processChunk(std::span<const float> chunk,
                                                           std::optional<std::span<const float>> nextChunkSamples) {
    if (!models_.preprocessor || !models_.encoder || !caches_.cacheChannel || !caches_.cacheTime || !caches_.cacheLen ||
        !decoderState_.hState || !decoderState_.cState || !models_.tokenizer) {
        throw ASRError::notInitialized();
    }
    Decoding::ChunkRollback rollback(*this);
    Decoding::ChunkState state{decoderState_.lastToken, decoderState_.hState, decoderState_.cState, {}};
    ++stats_.chunkCount;

    // Speech gate: quiet chunks past the hangover cost one RMS pass and no model call.
    if (const float threshold = Buffers::vadRmsThreshold(); threshold > 0.0f) {
        if (chunk.empty() || rootMeanSquare(chunk) < threshold) {
            if (++stream_.vadConsecutiveLowChunks >= Buffers::vadHangoverChunks()) {
                ++stats_.vadSkipCount;
                rollback.commit();
                return;
            }
        } else {
            stream_.vadConsecutiveLowChunks = 0;
        }
    }

    const bool stateful = caches_.encoderState && !models_.encoder->modelDescription().stateDescriptionsByName.empty();
    const std::uint64_t t0 = uptimeNanos();
    std::shared_ptr<MLMultiArray> encoded;
    std::shared_ptr<MLMultiArray> encoderProj;
    if (prefetch_.prefetchedEncoded) {
        encoded = std::move(prefetch_.prefetchedEncoded);
        encoderProj = std::move(prefetch_.prefetchedEncoderProj);
        prefetch_.prefetchedEncoded.reset();
        prefetch_.prefetchedEncoderProj.reset();
        stats_.prepNanos += uptimeNanos() - t0;
    } else {
        const auto mel = Buffers::runPreprocessorPure(chunk, *models_.preprocessor, stepBuffers_.audioInputBuf,
                                                      stepBuffers_.audioLenBuf);
        if (!mel) throw ASRError::processingFailed("Preprocessor failed to produce mel output");
        stats_.prepNanos += uptimeNanos() - t0;

        const std::uint64_t tEnc = uptimeNanos();
        Arrays inputs{{"mel", Buffers::prependMelCachePure(caches_.melCache.get(), *mel, config_.totalMelFrames,
                                                           config_.melFeatures, config_.preEncodeCache)},
                      {"mel_length", int32Array({1}, static_cast<std::int32_t>(config_.totalMelFrames))},
                      {"cache_len", caches_.cacheLen},
                      {"prompt_id", int32Array({1}, language_.currentPromptId)}};
        std::shared_ptr<MLFeatureProvider> output;
        if (stateful) {
            rollback.saveEncoderState(*caches_.encoderState);
            output = models_.encoder->prediction(MLDictionaryFeatureProvider(inputs), *caches_.encoderState,
                                                 optionsOr(options_.encoderPredictionOptions));
        } else {
            inputs.emplace("cache_channel", caches_.cacheChannel);
            inputs.emplace("cache_time", caches_.cacheTime);
            output = models_.encoder->prediction(MLDictionaryFeatureProvider(inputs),
                                                 optionsOr(options_.encoderPredictionOptions));
            if (auto channel = multiArrayOutput(*output, "cache_channel_out")) {
                caches_.cacheChannel = std::move(channel);
            }
            if (auto time = multiArrayOutput(*output, "cache_time_out")) caches_.cacheTime = std::move(time);
        }
        if (auto length = multiArrayOutput(*output, "cache_len_out")) caches_.cacheLen = std::move(length);
        encoded = multiArrayOutput(*output, "encoded");
        if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
        encoderProj = multiArrayOutput(*output, "encoder_proj");
        stats_.encNanos += uptimeNanos() - tEnc;
        caches_.melCache = Buffers::extractMelCachePure(*mel, config_.melFeatures, config_.preEncodeCache);
    }

    // The next chunk's preprocessor and encoder run while this chunk decodes. The environment is read here, not
    // on the prefetch thread.
    std::optional<PrefetchTask> prefetch;
    if (nextChunkSamples && !stateful && !environmentHas("SONOSCRIBE_DISABLE_TRIPLE_STAGE")) {
        const float threshold = Buffers::vadRmsThreshold();
        const bool quiet =
            threshold > 0.0f && (nextChunkSamples->empty() || rootMeanSquare(*nextChunkSamples) < threshold);
        if (!quiet) {
            prefetch.emplace(PrefetchInputs{
                *nextChunkSamples, models_.preprocessor, models_.encoder, caches_.cacheChannel, caches_.cacheTime,
                caches_.cacheLen, caches_.melCache, stepBuffers_.audioInputBuf, stepBuffers_.audioLenBuf,
                language_.currentPromptId, config_.totalMelFrames, config_.melFeatures, config_.preEncodeCache});
        }
    }

    const std::uint64_t tDec = uptimeNanos();
    const std::int64_t frames = Buffers::encodedFrameCount(*encoded);
    if (smartSpeculativeEnabled() && models_.jointNoEncProjBatched && models_.decoder && encoderProj) {
        Decoding::runSpeculativeBlankDecodeV2(*this, *encoded, *encoderProj, frames, *models_.decoder,
                                              *models_.jointNoEncProjBatched, state);
    } else {
        Decoding::decodePerFrame(*this, *encoded, encoderProj.get(), frames, state);
    }
    stats_.decNanos += uptimeNanos() - tDec;
    decoderState_.lastToken = state.currentToken;
    decoderState_.hState = std::move(state.currentH);
    decoderState_.cState = std::move(state.currentC);
    if (!state.newTokens.empty() && partialCallback_) {
        partialCallback_(models_.tokenizer->decode(stream_.accumulatedTokenIds).text);
    }

    if (prefetch) {
        // A failed prefetch only costs the overlap: the next chunk then runs its own preprocessor and encoder.
        try {
            if (auto next = prefetch->wait()) {
                prefetch_.prefetchedEncoded = std::move(next->encoded);
                prefetch_.prefetchedEncoderProj = std::move(next->encoderProj);
                caches_.cacheChannel = std::move(next->cacheChannel);
                caches_.cacheTime = std::move(next->cacheTime);
                caches_.cacheLen = std::move(next->cacheLen);
                caches_.melCache = std::move(next->melCache);
            }
        } catch (const std::exception& error) {
            logger_.warning(std::string("Next-chunk prefetch failed: ") + error.what() +
                            "; the next chunk runs its own encoder");
        }
    }
    ++stream_.processedChunks;
    rollback.commit();
}

void StreamingNemotronMultilingualAsrManager::Decoding::drainFullChunks(Manager& m) {
    const std::int64_t length = m.config_.chunkSamples();
    const auto available = [&] {
        return static_cast<std::int64_t>(m.stream_.audioBuffer.size()) - m.stream_.audioBufferOffset;
    };
    while (available() >= length) {
        const std::span<const float> buffered(m.stream_.audioBuffer);
        const auto chunk =
            buffered.subspan(static_cast<std::size_t>(m.stream_.audioBufferOffset), static_cast<std::size_t>(length));
        std::optional<std::span<const float>> next;
        if (available() >= 2 * length)
            next = buffered.subspan(static_cast<std::size_t>(m.stream_.audioBufferOffset + length),
                                    static_cast<std::size_t>(length));
        m.processChunk(chunk, next);
        m.stream_.audioBufferOffset += length;
        if (m.stream_.audioBufferOffset > kCompactionChunks * length) {
            m.stream_.audioBuffer.erase(m.stream_.audioBuffer.begin(),
                                        m.stream_.audioBuffer.begin() + m.stream_.audioBufferOffset);
            m.stream_.audioBufferOffset = 0;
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
    if (m.stepBuffers_.encoderStepBuf) {
        Buffers::fillEncoderStep(*m.stepBuffers_.encoderStepBuf, encoded, frame);
        inputs.encoderStep = m.stepBuffers_.encoderStepBuf;
    } else {
        inputs.encoderStep = Buffers::extractEncoderStep(encoded, frame);
    }
    if (encoderProj != nullptr && m.models_.decoderJointNoEncProj) {
        if (m.stepBuffers_.encoderProjStepBuf) {
            Buffers::fillEncoderProjStep(*m.stepBuffers_.encoderProjStepBuf, *encoderProj, frame);
            inputs.encoderProjStep = m.stepBuffers_.encoderProjStepBuf;
        } else {
            inputs.encoderProjStep = Buffers::extractEncoderProjStep(*encoderProj, frame);
        }
    }
    return inputs;
}

StreamingNemotronMultilingualAsrManager::Decoding::StepResult
StreamingNemotronMultilingualAsrManager::Decoding::symbolStep(Manager& m, const FrameInputs& frame,
                                                              const ChunkState& state, TokenInputs tokenInputs,
                                                              const StepTexts& texts) {
    const bool useTokenBuffers = tokenInputs == TokenInputs::preallocated;
    std::shared_ptr<MLMultiArray> token;
    if (useTokenBuffers && m.stepBuffers_.tokenInputBuf) {
        m.stepBuffers_.tokenInputBuf->storage<std::int32_t>()[0] = state.currentToken;
        token = m.stepBuffers_.tokenInputBuf;
    } else {
        token = int32Array({1, 1}, state.currentToken);
    }
    const auto tokenLength =
        useTokenBuffers && m.stepBuffers_.tokenLenBuf ? m.stepBuffers_.tokenLenBuf : int32Array({1}, 1);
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

    if (m.models_.decoderJointNoEncProj && frame.encoderProjStep) {
        const auto output =
            m.models_.decoderJointNoEncProj->prediction(decoderSide("encoder_proj", frame.encoderProjStep),
                                                        optionsOr(m.options_.decoderJointNoEncProjPredictionOptions));
        step.token = logitsOf(*output, texts.noEncProj);
        readState(*output, texts.noEncProj);
    } else if (m.models_.decoderJointArgmax) {
        const auto output = m.models_.decoderJointArgmax->prediction(
            decoderSide("encoder", frame.encoderStep), optionsOr(m.options_.decoderJointArgmaxPredictionOptions));
        const auto tokenId = multiArrayOutput(*output, "token_id");
        if (!tokenId || tokenId->count() == 0) throw ASRError::processingFailed(texts.argmax);
        readState(*output, texts.argmax);
        step.token = int32Value(tokenId->value(std::size_t{0}));
    } else if (m.models_.decoderJoint) {
        const auto output = m.models_.decoderJoint->prediction(decoderSide("encoder", frame.encoderStep),
                                                               optionsOr(m.options_.decoderJointPredictionOptions));
        step.token = logitsOf(*output, texts.fused);
        readState(*output, texts.fused);
    } else if (m.models_.decoder && m.models_.joint) {
        const auto decoded = m.models_.decoder->prediction(decoderSide(nullptr, nullptr),
                                                           optionsOr(m.options_.decoderPredictionOptions));
        const auto decoderOut = multiArrayOutput(*decoded, "decoder_out");
        if (!decoderOut) throw ASRError::processingFailed(texts.decoder);
        readState(*decoded, texts.decoder);
        const auto joined = m.models_.joint->prediction(
            MLDictionaryFeatureProvider(
                Arrays{{"encoder", frame.encoderStep}, {"decoder", Buffers::sliceDecoderOutput(*decoderOut)}}),
            optionsOr(m.options_.jointPredictionOptions));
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
    m.stream_.accumulatedTokenIds.push_back(step.token);
    state.currentToken = static_cast<std::int32_t>(step.token);
    state.currentH = std::move(step.h);
    state.currentC = std::move(step.c);
    if (m.stream_.firstDetectedLanguage || !m.config_.langTagTokenIds.contains(step.token)) return;
    if (auto piece = tokenizerPiece(step.token, *m.models_.tokenizer)) {
        if (piece->size() >= 2 && piece->front() == '<' && piece->back() == '>') {
            *piece = piece->substr(1, piece->size() - 2);
        }
        m.stream_.firstDetectedLanguage = std::move(*piece);
    }
}

void StreamingNemotronMultilingualAsrManager::Decoding::decodePerFrame(Manager& m, const MLMultiArray& encoded,
                                                                       const MLMultiArray* encoderProj,
                                                                       std::int64_t frames, ChunkState& state) {
    for (std::int64_t t = 0; t < frames; ++t) {
        const FrameInputs frame = prepareFrame(m, encoded, encoderProj, t);
        const TokenInputs tokenInputs =
            environmentHas("SONOSCRIBE_DISABLE_TOKEN_PREALLOC") ? TokenInputs::own : TokenInputs::preallocated;
        for (int symbols = 0; symbols < kMaxSymbolsPerFrame; ++symbols) {
            StepResult step = symbolStep(m, frame, state, tokenInputs, perFrameTexts);
            if (step.token == m.config_.blankIdx) break;
            emit(m, state, std::move(step));
        }
    }
}

}  // namespace sonoscribe
