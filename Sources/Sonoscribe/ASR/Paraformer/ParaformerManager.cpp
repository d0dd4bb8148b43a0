/*
 * Transcribes 16 kHz samples with Paraformer. The preprocessor makes features, and the encoder
 * runs on a bucket-sized input. The CifAlphas model scores each encoder row, integrate-and-fire
 * turns the rows into token embeddings, and the decoder scores those embeddings against the
 * encoder rows; the best id at each position is then detokenised. Both public transcribe overloads
 * hold the mutex and then call transcribeSamples, so the models serve one transcription at a time.
 * Model outputs are shape-checked before they are read, and ParaformerModelIO::unreadable builds
 * the error for a wrong shape.
 */
#include "Sonoscribe/ASR/Paraformer/ParaformerManager.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Sonoscribe/ASR/Paraformer/ParaformerCif.hpp"
#include "Sonoscribe/ASR/Paraformer/ParaformerConfig.hpp"
#include "Sonoscribe/ASR/Paraformer/ParaformerModelIO.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"
#include "Sonoscribe/Shared/AudioConverter.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"

namespace sonoscribe {

namespace {

using Config = ParaformerConfig;
using Arrays = std::map<std::string, std::shared_ptr<MLMultiArray>>;

// A zero-filled float32 array of `shape` whose leading values are `values`.
std::shared_ptr<MLMultiArray> zeroPadded(std::vector<std::int64_t> shape, std::span<const float> values) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
    // The values fill the storage from its first element, so they must fit the shape's element
    // count; the decoder input passes frames × 512 values with at most 512 frames.
    std::ranges::copy(values, array->storage<float>().begin());
    return array;
}

}  // namespace

ParaformerManager::ParaformerManager(ParaformerModels models) : models_(std::move(models)) {}

std::unique_ptr<ParaformerManager> ParaformerManager::load(ParaformerPrecision precision,
                                                           const ParaformerModels::ProgressHandler& progressHandler) {
    // The models are downloaded if needed and loaded at the given precision, with progress going
    // to the handler.
    return std::make_unique<ParaformerManager>(ParaformerModels::downloadAndLoad(precision, progressHandler));
}

std::string ParaformerManager::transcribe(std::span<const float> audio) {
    const std::lock_guard lock(mutex_);
    return transcribeSamples(audio);
}

std::string ParaformerManager::transcribe(const std::filesystem::path& audioURL) {
    const std::lock_guard lock(mutex_);
    // The file is resampled to samples while the lock is held.
    return transcribeSamples(AudioConverter().resampleAudioFile(audioURL));
}

std::string ParaformerManager::transcribeSamples(std::span<const float> audio) const {
    const auto features = ParaformerModelIO::runPreprocessor(*models_.preprocessor, audio, "Paraformer");
    // Axis 1 of the features is the frame count.
    std::int64_t frames = features->shape()[1];
    // The decoder takes only 512 encoder rows, so longer input is cut here. Because frames never
    // exceed 512 after this, the bucket is always 128, 256 or 512.
    if (frames > Config::decoderEncFrames) {
        logger_.warning("audio too long (" + std::to_string(frames) + " frames); truncating to " +
                        std::to_string(Config::decoderEncFrames));
        frames = Config::decoderEncFrames;
    }
    const std::int64_t bucket = Config::pickEncoderBucket(frames);
    const auto encOut = runEncoder(*features, frames, bucket);
    const std::vector<float> alphas = runCifAlphas(encOut, frames);

    constexpr std::int64_t width = Config::encoderDim;
    // The encoder output is [1, S, 512] in C order, so the first frames × 512 values are the valid
    // rows; they are split into 512-wide rows for integrate-and-fire.
    const std::vector<float> flatRows = readFloat32Values(*encOut, static_cast<std::size_t>(frames * width));
    std::vector<std::vector<float>> rows;
    rows.reserve(static_cast<std::size_t>(frames));
    for (auto row = flatRows.begin(); row != flatRows.end(); row += width) {
        rows.emplace_back(row, row + width);
    }
    const auto embeds = ParaformerCif::integrateAndFire(rows, alphas);
    // The decoder has 128 token slots; any embeddings beyond them are dropped.
    const auto tokenCount = std::min<std::int64_t>(static_cast<std::int64_t>(embeds.size()), Config::decoderMaxTokens);
    // When no token fired, the result is empty and the decoder never runs.
    if (tokenCount == 0) return {};
    if (static_cast<std::int64_t>(embeds.size()) > tokenCount) {
        logger_.warning("too many tokens (" + std::to_string(embeds.size()) + " tokens); truncating to " +
                        std::to_string(tokenCount));
    }
    const auto logits = runDecoder(flatRows, frames, embeds, tokenCount);
    return decode(*logits, tokenCount);
}

std::shared_ptr<MLMultiArray> ParaformerManager::runEncoder(const MLMultiArray& features, std::int64_t validLen,
                                                            std::int64_t bucket) const {
    const auto outputs = models_.encoder->prediction(MLDictionaryFeatureProvider(Arrays{
        {"speech", ParaformerModelIO::speech(features, validLen, bucket)},
        {"speech_lengths", ParaformerModelIO::int32Scalar(validLen)},
    }));
    auto encOut = ParaformerModelIO::output(*outputs, "enc_out", "Paraformer encoder produced no `enc_out`");
    const auto& shape = encOut->shape();
    // The output must have rank 3, at least validLen rows and exactly 512 columns, because
    // transcribeSamples reads it flat as validLen rows of 512.
    if (shape.size() != 3 || shape[0] < 1 || shape[1] < validLen || shape[2] != Config::encoderDim) {
        throw ParaformerModelIO::unreadable("Paraformer encoder output `enc_out`", *encOut,
                                            "[1, at least " + std::to_string(validLen) + ", 512]");
    }
    return encOut;
}

std::vector<float> ParaformerManager::runCifAlphas(const std::shared_ptr<MLMultiArray>& encOut,
                                                   std::int64_t validLen) const {
    const auto outputs = models_.cifAlphas->prediction(MLDictionaryFeatureProvider(Arrays{{"enc_out", encOut}}));
    const auto alphas = ParaformerModelIO::output(*outputs, "alphas", "Paraformer CifAlphas produced no `alphas`");
    // The count is checked first so that reading validLen values cannot run short.
    if (alphas->count() < static_cast<std::size_t>(validLen)) {
        throw ParaformerModelIO::unreadable("Paraformer CifAlphas output `alphas`", *alphas,
                                            "at least " + std::to_string(validLen) + " values");
    }
    return readFloat32Values(*alphas, static_cast<std::size_t>(validLen), "`alphas`");
}

std::shared_ptr<MLMultiArray> ParaformerManager::runDecoder(std::span<const float> encRows, std::int64_t validLen,
                                                            const std::vector<std::vector<float>>& embeds,
                                                            std::int64_t tokenCount) const {
    constexpr std::int64_t width = Config::encoderDim;
    // The embeddings fill slots 0 to tokenCount − 1 of the 128 slots, each 512 wide, in firing
    // order.
    auto ac = MLMultiArray::make({1, Config::decoderMaxTokens, width}, MLMultiArrayDataType::float32);
    auto slots = ac->storage<float>();
    for (std::int64_t i = 0; i < tokenCount; ++i) {
        std::ranges::copy(embeds[static_cast<std::size_t>(i)], slots.begin() + i * width);
    }
    // "enc" carries the valid rows padded to 512 frames, and "elen" tells the decoder how many of
    // them are real; "tn" does the same for the token slots in "ac".
    const auto outputs = models_.decoder->prediction(MLDictionaryFeatureProvider(Arrays{
        {"enc", zeroPadded({1, Config::decoderEncFrames, width}, encRows)},
        {"elen", ParaformerModelIO::int32Scalar(validLen)},
        {"ac", ac},
        {"tn", ParaformerModelIO::int32Scalar(tokenCount)},
    }));
    auto logits = ParaformerModelIO::output(*outputs, "logits", "Paraformer decoder produced no `logits`");
    const auto& shape = logits->shape();
    // Only the first tokenCount positions are read later, so the check requires at least that
    // many, each with a non-empty vocabulary.
    if (shape.size() != 3 || shape[0] < 1 || shape[1] < tokenCount || shape[2] < 1) {
        throw ParaformerModelIO::unreadable("Paraformer decoder output `logits`", *logits,
                                            "[1, at least " + std::to_string(tokenCount) + ", vocabulary ≥ 1]");
    }
    return logits;
}

std::string ParaformerManager::decode(const MLMultiArray& logits, std::int64_t tokenCount) const {
    const auto vocabularySize = static_cast<std::size_t>(logits.shape()[2]);
    // Position i's scores are the vocabularySize values starting at offset i × vocabularySize.
    const std::vector<float> scores =
        readFloat32Values(logits, static_cast<std::size_t>(tokenCount) * vocabularySize, "`logits`");
    std::vector<std::int64_t> ids;
    for (auto position = scores.begin(); position != scores.end(); position += vocabularySize) {
        // Strictly greater from minus infinity: the lowest id wins a tie and NaN never wins.
        float best = -std::numeric_limits<float>::infinity();
        // When every score at a position is NaN, bestId stays 0 and the position is dropped below.
        std::int64_t bestId = 0;
        for (std::size_t id = 0; id < vocabularySize; ++id) {
            if (position[id] > best) {
                best = position[id];
                bestId = static_cast<std::int64_t>(id);
            }
        }
        // Ids 0 to 2 (blank, start and end) never reach the text; for example, a position whose
        // best id is 2 adds nothing.
        if (bestId > Config::eosId) ids.push_back(bestId);
    }
    return decodeCtcTokenIds(ids, models_.vocabulary);
}

}  // namespace sonoscribe
