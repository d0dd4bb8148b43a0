/*
 * Runs Cohere speech recognition on Core ML models. loadModels loads the encoder, the
 * cache-external decoder and the vocabulary. transcribe and transcribeLong cut the audio into 35 s
 * windows that start 30 s apart, turn each window into mel features and encode them, then decode
 * tokens greedily one step at a time, feeding the decoder's updated key and value caches back in
 * as inputs. The token streams of successive windows are stitched at the longest run they share
 * near the seam. Ids become text, with byte-fallback pieces reassembled as UTF-8. mutex_
 * serialises whole transcriptions, so one CoherePipeline handles one call at a time.
 */
#include "Sonoscribe/ASR/Cohere/CoherePipeline.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/Foundation/FileContents.hpp"
#include "Platform/Foundation/JSONDocument.hpp"
#include "Sonoscribe/ASR/Cohere/CohereAsrError.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"
#include "Sonoscribe/Shared/StringUtils.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using Tokens = std::vector<std::int64_t>;

// A function-local static, so every call shares one logger, built on first use.
const AppLogger& pipelineLogger() {
    static const AppLogger logger("CoherePipeline");
    return logger;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Additive mask value for positions the decoder must not attend to; 0 leaves a position open.
constexpr float maskedScore = -10000.0f;
// Far below any ordinary logit, so a banned token loses to every unbanned score that is a number.
constexpr float bannedScore = -1e9f;
// The prompt from Language::promptSequence is ten tokens long. The decoder's choice at step 9,
// made after it reads the last prompt token, is the first generated token.
constexpr std::int64_t promptLength = 10;
constexpr std::int64_t lastPromptStep = promptLength - 1;
// The shape of every key and value cache: batch 1, 8 heads, 108 positions, 128 values per head.
const std::vector<std::int64_t> cacheShape{1, CohereAsrConfig::numDecoderHeads, CohereAsrConfig::maxSeqLen,
                                           CohereAsrConfig::headDim};

void checkBudget(int maxNewTokens) {
    if (maxNewTokens < 0) {
        throw CohereAsrError::invalidInput("maxNewTokens must not be negative (got " + std::to_string(maxNewTokens) +
                                           ")");
    }
}

// Element 1 of the encoder output's shape: its sequence length.
std::int64_t encoderSequenceLength(const MLMultiArray& hidden) {
    // Rejects an output of rank below 2 or with zero frames, because callers size the cross mask
    // from element 1.
    if (hidden.rank() < 2 || hidden.shape()[1] < 1) {
        throw CohereAsrError::encodingFailed("Encoder output 'hidden_states' has shape " +
                                             describeShape(hidden.shape()) +
                                             "; expected rank 2 or more with at least one frame");
    }
    return hidden.shape()[1];
}

// Writes only element 0, so the shapes passed here must hold exactly one element, as {1} and {1,
// 1} do.
std::shared_ptr<MLMultiArray> scalarInt32(std::int64_t value, std::vector<std::int64_t> shape) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
    array->storage<std::int32_t>()[0] = static_cast<std::int32_t>(value);
    return array;
}

// Writes value at every flat index from `from` to the end.
void fill(MLMultiArray& mask, std::int64_t from, float value) {
    for (auto i = static_cast<std::size_t>(from); i < mask.count(); ++i) mask.setValue(i, value);
}

// Null when the output has no feature of that name.
std::shared_ptr<MLMultiArray> outputArray(const MLFeatureProvider& output, const std::string& name) {
    const std::optional<MLFeatureValue> value = output.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

// Lowest index of the largest score that is a number; none when every score is NaN.
std::optional<std::int64_t> argmax(std::span<const float> scores) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        if (std::isnan(scores[i])) continue;
        // Strict > keeps the lowest index among equal scores.
        if (!best || scores[i] > scores[*best]) best = i;
    }
    if (!best) return std::nullopt;
    return static_cast<std::int64_t>(*best);
}

// The cast happens only after the sign check, so the comparison with an unsigned count is well
// defined.
bool validIndex(std::int64_t id, std::size_t count) { return id >= 0 && static_cast<std::uint64_t>(id) < count; }

}  // namespace

// MARK: - Decoder variants

std::string_view CoherePipeline::DecoderVariant::name() const { return value_ == v1 ? "v1" : "v2"; }

std::string_view CoherePipeline::DecoderVariant::compiledFileName() const {
    return value_ == v1 ? "cohere_decoder_cache_external.mlmodelc" : "cohere_decoder_cache_external_v2.mlmodelc";
}

// MARK: - Pipeline

CoherePipeline::CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> mel) : melExtractor_(std::move(mel)) {
    // The encoder copies exactly the first 128 mel rows, so an extractor with more bands is
    // accepted and the extra rows are ignored.
    if (!melExtractor_) throw std::invalid_argument("CoherePipeline: no mel extractor");
    if (melExtractor_->config().nMels < CohereAsrConfig::numMelBins) {
        throw std::invalid_argument("CoherePipeline: the encoder takes 128 mel bands; the extractor makes " +
                                    std::to_string(melExtractor_->config().nMels));
    }
}

// The decoder's existence is checked before either model loads, so a missing variant gets a clear
// modelNotFound error. The encoder path is not checked beforehand.
CoherePipeline::LoadedModels CoherePipeline::loadModels(const fs::path& encoderDir, const fs::path& decoderDir,
                                                        const fs::path& vocabDir, DecoderVariant decoderVariant,
                                                        MLComputeUnits computeUnits) {
    MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    const fs::path encoderPath = encoderDir / "cohere_encoder.mlmodelc";
    const fs::path decoderPath = decoderDir / decoderVariant.compiledFileName();

    std::error_code ignored;
    if (!fs::exists(decoderPath, ignored)) {
        throw CohereAsrError::modelNotFound("Decoder not found at " + decoderPath.string() +
                                            " (variant: " + std::string(decoderVariant.name()) + ").");
    }
    pipelineLogger().info("Loading encoder from " + encoderPath.string());
    std::shared_ptr<MLModel> encoder = MLModel::load(encoderPath, configuration);
    pipelineLogger().info("Loading decoder from " + decoderPath.string());
    std::shared_ptr<MLModel> decoder = MLModel::load(decoderPath, configuration);
    // Only a decoder that takes k_cache_0, the first of the sixteen cache inputs
    // decodeCacheExternal feeds, is accepted.
    if (!decoder->modelDescription().inputDescriptionsByName.contains("k_cache_0")) {
        throw CohereAsrError::decodingFailed("Decoder at " + decoderPath.string() +
                                             " is not cache-external (missing k_cache_0).");
    }
    return {std::move(encoder), std::move(decoder), loadVocabulary(vocabDir), decoderVariant};
}

CoherePipeline::Vocabulary CoherePipeline::loadVocabulary(const fs::path& vocabDir) {
    const fs::path file = vocabDir / "vocab.json";
    const nlohmann::json document = JSONDocument::parse(readFileContents(file), file.string());
    // Every value must be a string; an empty object passes and yields an empty vocabulary.
    const bool textObject = document.is_object() && std::all_of(document.begin(), document.end(),
                                                                [](const nlohmann::json& v) { return v.is_string(); });
    if (!textObject) throw CohereAsrError::modelNotFound("Invalid vocab.json format");
    Vocabulary vocabulary;
    for (const auto& [key, piece] : document.items()) {
        // Keys that Tokenizer::parseTokenId rejects are skipped. When two keys give the same id,
        // the later one in iteration order wins.
        if (const auto id = Tokenizer::parseTokenId(key)) vocabulary.insert_or_assign(*id, piece.get<std::string>());
    }
    pipelineLogger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens");
    return vocabulary;
}

// transcribe and transcribeLong behave identically: both lock mutex_ and run transcribeLocked.
CoherePipeline::TranscriptionResult CoherePipeline::transcribe(std::span<const float> audio, const LoadedModels& models,
                                                               Language language, int maxNewTokens,
                                                               float repetitionPenalty, int noRepeatNgram) {
    const std::lock_guard lock(mutex_);
    return transcribeLocked(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeLong(std::span<const float> audio,
                                                                   const LoadedModels& models, Language language,
                                                                   int maxNewTokens, float repetitionPenalty,
                                                                   int noRepeatNgram) {
    const std::lock_guard lock(mutex_);
    return transcribeLocked(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
}

// One path for both calls: a window of at most 35 s runs alone, so nothing beyond it is ever dropped.
CoherePipeline::TranscriptionResult CoherePipeline::transcribeLocked(std::span<const float> audio,
                                                                     const LoadedModels& models, Language language,
                                                                     int maxNewTokens, float repetitionPenalty,
                                                                     int noRepeatNgram) const {
    const Clock::time_point start = Clock::now();
    // The budget is validated before any window is processed.
    checkBudget(maxNewTokens);
    constexpr auto window = static_cast<std::size_t>(CohereAsrConfig::maxSamples);
    // The hop is 16,000 × 30 = 480,000 samples, so consecutive 560,000-sample windows overlap by
    // 80,000 samples, or 5 s.
    constexpr auto hop = static_cast<std::size_t>(CohereAsrConfig::sampleRate * CohereAsrConfig::chunkHopSeconds);

    TranscriptionResult result;
    // For example, 1,000,000 samples give windows 0–560,000 and 480,000–1,000,000, and the loop
    // stops once a window reaches the end. Empty audio still runs one empty window, which
    // recogniseWindow rejects as too short.
    for (std::size_t offset = 0;; offset += hop) {
        const std::size_t end = std::min(audio.size(), offset + window);
        WindowTokens part = recogniseWindow(audio.subspan(offset, end - offset), models, language, maxNewTokens,
                                            repetitionPenalty, noRepeatNgram);
        result.encoderSeconds += part.encoderSeconds;
        result.decoderSeconds += part.decoderSeconds;
        // Each window's tokens are merged into the running stream. mergeWindowTokens bounds how
        // far the seam search looks, and mergeMinMatch sets the shortest overlap that is trusted.
        result.tokenIds = mergeTokenStreams(result.tokenIds, part.tokens, mergeWindowTokens, mergeMinMatch);
        if (offset + window >= audio.size()) break;
    }
    // Text is built once, from the merged ids, so byte-fallback sequences that span a seam can
    // still reassemble.
    result.text = convertTokensToText(result.tokenIds, models.vocabulary);
    result.totalSeconds = secondsSince(start);
    return result;
}

CoherePipeline::WindowTokens CoherePipeline::recogniseWindow(std::span<const float> audio, const LoadedModels& models,
                                                             Language language, int maxNewTokens,
                                                             float repetitionPenalty, int noRepeatNgram) const {
    if (!models.encoder || !models.decoder) throw std::invalid_argument("CoherePipeline: models are not loaded");
    // Features are padded with zeros or cut to encoderMelFrames, and featureLength tells the
    // encoder how many leading frames are real.
    CohereMelSpectrogram::Output mel = melExtractor_->compute(audio);
    const CohereMelSpectrogram::PaddedMel padded =
        CohereMelSpectrogram::padOrTruncate(std::move(mel.mel), mel.validFrames, encoderMelFrames);
    // Audio shorter than one hop has no valid frame and is rejected here.
    if (padded.featureLength < 1) throw CohereAsrError::invalidInput("Audio too short to extract mel features");

    WindowTokens result;
    const Clock::time_point encoderStart = Clock::now();
    const EncoderOutput encoded = runEncoder(padded.mel, padded.featureLength, *models.encoder);
    result.encoderSeconds = secondsSince(encoderStart);

    const Clock::time_point decoderStart = Clock::now();
    result.tokens =
        decodeCacheExternal(encoded.hidden, encoded.encoderValidFrames, language, maxNewTokens, repetitionPenalty,
                            noRepeatNgram, *models.decoder, models.decoderVariant.usesStaticSelfMask());
    result.decoderSeconds = secondsSince(decoderStart);
    return result;
}

// MARK: - Encoder

CoherePipeline::EncoderOutput CoherePipeline::runEncoder(const std::vector<std::vector<float>>& paddedMel,
                                                         int featureLength, const MLModel& encoder) {
    constexpr auto bands = static_cast<std::size_t>(CohereAsrConfig::numMelBins);
    constexpr auto frames = static_cast<std::size_t>(encoderMelFrames);
    // Only the first 128 rows and their first encoderMelFrames values are read; anything beyond
    // that is ignored.
    const bool fits = paddedMel.size() >= bands && std::all_of(paddedMel.begin(), paddedMel.begin() + bands,
                                                               [](const auto& row) { return row.size() >= frames; });
    if (!fits) throw CohereAsrError::invalidInput("The encoder takes 128 mel rows of 3500 frames");

    auto features = MLMultiArray::make({1, static_cast<std::int64_t>(bands), static_cast<std::int64_t>(frames)},
                                       MLMultiArrayDataType::float32);
    const std::span<float> values = features->storage<float>();
    // Row-major copy: band m fills values[m·frames, (m+1)·frames), matching the 1 × 128 × frames
    // input shape.
    for (std::size_t m = 0; m < bands; ++m) std::copy_n(paddedMel[m].begin(), frames, values.begin() + m * frames);

    MLFeatureDictionary inputs;
    inputs.emplace("input_features", MLFeatureValue(std::move(features)));
    inputs.emplace("feature_length", MLFeatureValue(scalarInt32(featureLength, {1})));
    const std::shared_ptr<MLFeatureProvider> output =
        encoder.prediction(MLDictionaryFeatureProvider(std::move(inputs)));

    std::shared_ptr<MLMultiArray> hidden = outputArray(*output, "hidden_states");
    if (!hidden) throw CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");
    const std::int64_t sequenceLength = encoderSequenceLength(*hidden);
    return {std::move(hidden), encoderValidFrames(featureLength, sequenceLength, encoderMelFrames, encoderFrames)};
}

// Scales the valid mel length to the encoder's time axis, rounding up, caps it at the real
// sequence length and returns at least 1. For example, with melFrames 3,500, encoderFrames 350 and
// featureLength 1,001, ceil(350,350 / 3,500) = ceil(100.1) = 101.
int CoherePipeline::encoderValidFrames(int featureLength, std::int64_t encoderSeqLen, int melFrames,
                                       int encoderFrames) {
    if (melFrames <= 0) throw std::invalid_argument("CoherePipeline: melFrames must be positive");
    // The product is formed in 64 bits so large inputs cannot overflow int.
    const auto product = static_cast<std::int64_t>(featureLength) * encoderFrames;
    auto valid = static_cast<std::int64_t>(std::ceil(static_cast<double>(product) / static_cast<double>(melFrames)));
    valid = std::min(valid, encoderSeqLen);
    return static_cast<int>(std::max<std::int64_t>(valid, 1));
}

// MARK: - Greedy decoding

MLMultiArrayDataType CoherePipeline::cacheDataType(const MLModel& decoder) {
    // Caches and masks take the element type the decoder declares for k_cache_0, and float16 when
    // it declares none.
    const auto& inputs = decoder.modelDescription().inputDescriptionsByName;
    const auto found = inputs.find("k_cache_0");
    if (found != inputs.end() && found->second.type == MLFeatureType::multiArray &&
        found->second.multiArrayConstraint) {
        return found->second.multiArrayConstraint->dataType;
    }
    return MLMultiArrayDataType::float16;
}

std::vector<std::int64_t> CoherePipeline::decodeCacheExternal(const std::shared_ptr<MLMultiArray>& encoderHidden,
                                                              int encoderValidFrames, Language language,
                                                              int maxNewTokens, float repetitionPenalty,
                                                              int noRepeatNgram, const MLModel& decoder,
                                                              bool useStaticSelfMask) {
    checkBudget(maxNewTokens);
    if (!encoderHidden) throw std::invalid_argument("CoherePipeline: no encoder output");
    // Generated tokens are the choices of steps 9 onwards, so this limit yields at most maxNewTokens of them.
    const std::int64_t stepLimit =
        std::min<std::int64_t>(lastPromptStep + static_cast<std::int64_t>(maxNewTokens), CohereAsrConfig::maxSeqLen);
    // With maxNewTokens 0 the decoder never runs. The cap at maxSeqLen 108, the number of
    // positions the caches hold, allows at most 99 generated tokens.
    if (stepLimit <= lastPromptStep) return {};

    const MLMultiArrayDataType cacheType = cacheDataType(decoder);
    constexpr auto layers = static_cast<std::size_t>(CohereAsrConfig::numDecoderLayers);
    std::vector<std::string> cacheNames;
    std::vector<std::string> cacheOutputNames;
    // Names run k_cache_0 to k_cache_7, then v_cache_0 to v_cache_7, so index i belongs to layer i
    // % 8; each output name adds "_out".
    for (const char* kind : {"k", "v"}) {
        for (std::size_t i = 0; i < layers; ++i) {
            cacheNames.push_back(std::string(kind) + "_cache_" + std::to_string(i));
            cacheOutputNames.push_back(cacheNames.back() + "_out");
        }
    }

    MLFeatureDictionary inputs;
    // Each window starts from fresh zeroed caches.
    for (const std::string& name : cacheNames) {
        auto cache = MLMultiArray::make(cacheShape, cacheType);
        zeroFill(*cache);
        inputs.insert_or_assign(name, MLFeatureValue(std::move(cache)));
    }
    inputs.emplace("encoder_hidden_states", MLFeatureValue(encoderHidden));
    // The cross mask opens the encoder frames that hold audio and masks the padded ones.
    inputs.emplace("cross_attention_mask", MLFeatureValue(buildCrossAttentionMask(encoderSequenceLength(*encoderHidden),
                                                                                  encoderValidFrames, cacheType)));

    const Tokens prompt = language.promptSequence();
    Tokens history;
    Tokens generated;
    // Steps 0–9 feed the prompt tokens; later steps feed the previous step's choice.
    std::int64_t token = prompt[0];
    for (std::int64_t step = 0; step < stepLimit; ++step) {
        // insert_or_assign swaps in this step's token, position and mask, while the cache entries
        // carry over by name.
        inputs.insert_or_assign("input_id", MLFeatureValue(scalarInt32(token, {1, 1})));
        inputs.insert_or_assign("position_id", MLFeatureValue(scalarInt32(step, {1, 1})));
        inputs.insert_or_assign("attention_mask", MLFeatureValue(buildSelfAttentionMask(static_cast<int>(step),
                                                                                        useStaticSelfMask, cacheType)));
        const std::shared_ptr<MLFeatureProvider> output = decoder.prediction(MLDictionaryFeatureProvider(inputs));

        const std::shared_ptr<MLMultiArray> logits = outputArray(*output, "logits");
        if (!logits) throw CohereAsrError::decodingFailed("Decoder output missing 'logits'");
        std::vector<float> scores = copyLogitsFloat32(*logits);
        // At this point history holds the tokens fed at earlier steps, prompt tokens included. The
        // token fed at this step is appended only after the choice.
        applyRepetitionPenalty(scores, history, repetitionPenalty);
        applyNoRepeatNgram(scores, history, noRepeatNgram);
        const std::optional<std::int64_t> next = argmax(scores);
        if (!next) {
            throw CohereAsrError::decodingFailed("Decoder logits hold no number at step " + std::to_string(step));
        }
        history.push_back(token);

        // Choices at prompt steps 0–8 are discarded. From step 9 on, end-of-sequence returns the
        // tokens so far without the eos itself.
        if (step >= lastPromptStep) {
            if (*next == CohereAsrConfig::SpecialTokens::eosToken) return generated;
            generated.push_back(*next);
        }
        for (std::size_t i = 0; i < cacheNames.size(); ++i) {
            std::shared_ptr<MLMultiArray> updated = outputArray(*output, cacheOutputNames[i]);
            const std::string layer = std::to_string(i % layers);
            if (!updated) throw CohereAsrError::decodingFailed("Missing updated cache for layer " + layer);
            // Each output cache must match the shape and type of its input, since it becomes the
            // next step's input.
            if (updated->shape() != cacheShape || updated->dataType() != cacheType) {
                throw CohereAsrError::decodingFailed("Updated cache " + cacheOutputNames[i] + " for layer " + layer +
                                                     " is " + describeShape(updated->shape()) + " " +
                                                     describe(updated->dataType()) + "; the caches are " +
                                                     describeShape(cacheShape) + " " + describe(cacheType));
            }
            inputs.insert_or_assign(cacheNames[i], MLFeatureValue(std::move(updated)));
        }
        // After the last allowed step no further token is fed, so the next token is never looked
        // up.
        if (step + 1 == stepLimit) break;
        // Steps 1–9 take the next prompt token; every later step takes the previous choice.
        token = step + 1 < promptLength ? prompt[static_cast<std::size_t>(step + 1)] : *next;
    }
    return generated;
}

// For contiguous float16, float32 and int32 arrays, a single memset writes zero bytes. float64 and
// non-contiguous arrays are zeroed element by element through setValue.
void CoherePipeline::zeroFill(MLMultiArray& array) {
    switch (array.dataType()) {
        case MLMultiArrayDataType::float16:
        case MLMultiArrayDataType::float32:
        case MLMultiArrayDataType::int32:
            if (array.isContiguous()) {
                if (array.count() > 0)
                    std::memset(array.dataPointer(), 0, array.count() * elementSize(array.dataType()));
                return;
            }
            break;
        case MLMultiArrayDataType::float64: break;
    }
    for (std::size_t i = 0; i < array.count(); ++i) array.setValue(i, 0.0);
}

// Additive mask over encoder frames: 0 for the first encoderValid frames and −10,000 for the rest.
// A negative count masks every frame.
std::shared_ptr<MLMultiArray> CoherePipeline::buildCrossAttentionMask(std::int64_t encoderSeqLen,
                                                                      std::int64_t encoderValid,
                                                                      MLMultiArrayDataType dtype) {
    auto mask = MLMultiArray::make({1, 1, 1, encoderSeqLen}, dtype);
    zeroFill(*mask);
    if (encoderValid >= encoderSeqLen) return mask;
    fill(*mask, std::max<std::int64_t>(encoderValid, 0), maskedScore);
    return mask;
}

// Static variant: a 108-wide mask, open at positions 0 to step and masked after, so step 3 leaves
// 4 open entries. Otherwise the mask has step + 1 entries and is returned without writing any
// value.
std::shared_ptr<MLMultiArray> CoherePipeline::buildSelfAttentionMask(int step, bool useStatic,
                                                                     MLMultiArrayDataType dtype) {
    if (step < 0) throw std::invalid_argument("CoherePipeline: negative decoder step");
    if (!useStatic) return MLMultiArray::make({1, 1, 1, static_cast<std::int64_t>(step) + 1}, dtype);
    auto mask = MLMultiArray::make({1, 1, 1, CohereAsrConfig::maxSeqLen}, dtype);
    fill(*mask, static_cast<std::int64_t>(step) + 1, maskedScore);
    return mask;
}

// readFloat32Values reads every element as float, whatever the logits' element type.
std::vector<float> CoherePipeline::copyLogitsFloat32(const MLMultiArray& logits) {
    if (logits.count() == 0) throw CohereAsrError::decodingFailed("Decoder output 'logits' is empty");
    return readFloat32Values(logits, logits.count(), "logits");
}

void CoherePipeline::applyRepetitionPenalty(std::span<float> scores, std::span<const std::int64_t> history,
                                            float penalty) {
    // A penalty of 1 or an empty history leaves the scores unchanged. Each distinct in-range id is
    // penalised once: positive scores are divided and negative ones multiplied, so penalty 1.2
    // turns 3.0 into 2.5 and −2.0 into −2.4.
    if (penalty == 1.0f || history.empty()) return;
    std::unordered_set<std::int64_t> seen;
    for (const std::int64_t id : history) {
        if (!validIndex(id, scores.size()) || !seen.insert(id).second) continue;
        float& score = scores[static_cast<std::size_t>(id)];
        score = score >= 0.0f ? score / penalty : score * penalty;
    }
}

void CoherePipeline::applyNoRepeatNgram(std::span<float> scores, std::span<const std::int64_t> history, int n) {
    const std::size_t length = history.size();
    // Nothing is banned when n is below 1 or the history holds fewer than n − 1 tokens.
    if (n < 1 || length + 1 < static_cast<std::size_t>(n)) return;
    const auto ban = [&](std::int64_t id) {
        if (validIndex(id, scores.size())) scores[static_cast<std::size_t>(id)] = bannedScore;
    };
    // With n = 1, every token already in history is banned.
    if (n == 1) {
        for (const std::int64_t id : history) ban(id);
        return;
    }
    const auto size = static_cast<std::size_t>(n);
    // For n of 2 or more, at least n tokens are needed to form one complete n-gram.
    if (length < size) return;
    // The key is the last n − 1 tokens, and every earlier n-gram that begins with the key has its
    // final token banned. For example, with n = 3 and history 5 7 9 5 7, the key 5 7 matches at j
    // = 0, so 9 is banned.
    const std::span<const std::int64_t> key = history.last(size - 1);
    for (std::size_t j = 0; j + size <= length; ++j) {
        if (std::equal(key.begin(), key.end(), history.begin() + static_cast<std::ptrdiff_t>(j))) {
            ban(history[j + size - 1]);
        }
    }
}

// MARK: - Detokenising

std::optional<std::uint8_t> CoherePipeline::parseByteFallback(std::string_view piece) {
    // Accepts only the exact six-character form <0xHH>, with two hex digits of either case, and
    // returns their byte value.
    if (piece.size() != 6 || !piece.starts_with("<0x") || !piece.ends_with(">")) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    const int high = digit(piece[3]);
    const int low = digit(piece[4]);
    if (high < 0 || low < 0) return std::nullopt;
    return static_cast<std::uint8_t>(high * 16 + low);
}

std::string CoherePipeline::convertTokensToText(std::span<const std::int64_t> ids, const Vocabulary& vocabulary) {
    std::string text;
    std::string pendingBytes;
    const auto flush = [&] {
        if (pendingBytes.empty()) return;
        // Consecutive byte pieces are buffered and passed through UnicodeText::validUTF8 together,
        // so a multi-byte character split across tokens comes out whole.
        text += UnicodeText::validUTF8(pendingBytes);
        pendingBytes.clear();
    };
    for (const std::int64_t id : ids) {
        // Dropped: ids 0–4 (unk, no-speech, pad, eos, start), ids missing from the vocabulary,
        // empty pieces, and pieces beginning "<|".
        if (id <= CohereAsrConfig::SpecialTokens::startToken) continue;
        const auto found = vocabulary.find(id);
        if (found == vocabulary.end()) continue;
        const std::string& piece = found->second;
        if (piece.empty() || piece.starts_with("<|")) continue;
        if (const std::optional<std::uint8_t> byte = parseByteFallback(piece)) {
            pendingBytes.push_back(static_cast<char>(*byte));
            continue;
        }
        flush();
        text += piece;
    }
    flush();
    // U+2581 marks a word start in the pieces. It becomes a space, and then leading and trailing
    // horizontal whitespace is trimmed.
    const std::string spaced = StringUtils::replacingOccurrences(text, "\u2581", " ");
    return std::string(UnicodeText::trimmed(spaced, UnicodeText::isHorizontalWhiteSpace));
}

// MARK: - Long audio

std::vector<std::int64_t> CoherePipeline::mergeTokenStreams(std::span<const std::int64_t> prefix,
                                                            std::span<const std::int64_t> suffix, int windowTokens,
                                                            int minMatch) {
    // Keeps the first prefixKept tokens of prefix and appends suffix minus its first suffixSkipped
    // tokens.
    const auto concatenated = [&](std::size_t prefixKept, std::size_t suffixSkipped) {
        Tokens merged(prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(prefixKept));
        merged.insert(merged.end(), suffix.begin() + static_cast<std::ptrdiff_t>(suffixSkipped), suffix.end());
        return merged;
    };
    // A non-positive window leaves tail and head empty, which means plain concatenation.
    const std::size_t window = windowTokens > 0 ? static_cast<std::size_t>(windowTokens) : 0;
    const std::span<const std::int64_t> tail = prefix.last(std::min(window, prefix.size()));
    const std::span<const std::int64_t> head = suffix.first(std::min(window, suffix.size()));
    if (tail.empty() || head.empty()) return concatenated(prefix.size(), 0);

    // Longest common run; the first found wins among equals (smallest tail end, then smallest head end).
    std::vector<std::size_t> run(head.size() + 1, 0);
    std::size_t bestLength = 0;
    std::size_t bestTailEnd = 0;
    std::size_t bestHeadEnd = 0;
    // One-row dynamic programming: run[j+1] is the length of the common run ending at tail[i] and
    // head[j], and diagonal carries the previous row's value at j. The work is tail size × head
    // size.
    for (std::size_t i = 0; i < tail.size(); ++i) {
        std::size_t diagonal = 0;  // run(i - 1, j - 1)
        for (std::size_t j = 0; j < head.size(); ++j) {
            const std::size_t above = run[j + 1];
            run[j + 1] = tail[i] == head[j] ? diagonal + 1 : 0;
            diagonal = above;
            if (run[j + 1] > bestLength) {
                bestLength = run[j + 1];
                bestTailEnd = i + 1;
                bestHeadEnd = j + 1;
            }
        }
    }
    // Runs shorter than minMatch (taken as at least 1) are not trusted, and the streams are simply
    // joined. Otherwise, for prefix 1 2 3 4 and suffix 3 4 5, the run 3 4 ends at tail 4 and head
    // 2, which keeps all four prefix tokens and skips two suffix tokens, giving 1 2 3 4 5.
    if (bestLength == 0 || bestLength < static_cast<std::size_t>(std::max(minMatch, 1))) {
        return concatenated(prefix.size(), 0);
    }
    // The run stands once: the prefix ends with it and the suffix goes on after it.
    return concatenated(prefix.size() - tail.size() + bestTailEnd, bestHeadEnd);
}

}  // namespace sonoscribe
