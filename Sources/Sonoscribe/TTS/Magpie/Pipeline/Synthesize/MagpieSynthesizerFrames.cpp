// The autoregressive frame loop of MagpieSynthesizer: text encoder, speaker prefill, then per frame one decoder
// step (two under guidance) and one sampling of every codebook's code.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Platform/Time/HostTime.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"
#include "Sonoscribe/TTS/Magpie/LocalTransformer/MagpieLocalSampler.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieConstants.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieError.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieModelStore.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Synthesize/MagpieKvCache.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Synthesize/MagpiePrefill.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Synthesize/MagpieSynthesizer.hpp"

namespace sonoscribe {

namespace {

using Clock = std::chrono::steady_clock;

// Seconds measured on the steady clock, which never runs backwards; these fill the per-stage
// timings in ChunkFrames.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Gives null when the provider has no feature of that name; every caller turns that null into
// MagpieError::inferenceFailed.
std::shared_ptr<MLMultiArray> outputArray(const MLFeatureProvider& outputs, std::string_view name) {
    const std::optional<MLFeatureValue> value = outputs.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

}  // namespace

// Copies at most maxTextLen ids and mask values, so longer tokenised input is cut off at
// maxTextLen. The mask array is returned as well, because the decoder step reuses it as its
// encoder_mask.
std::pair<std::shared_ptr<MLMultiArray>, std::shared_ptr<MLMultiArray>> MagpieSynthesizer::runTextEncoder(
    const MagpieTokenizedText& tokenized, std::int64_t maxTextLen, const MLModel& model) {
    auto tokens = MLMultiArray::make({1, maxTextLen}, MLMultiArrayDataType::int32);
    auto mask = MLMultiArray::make({1, maxTextLen}, MLMultiArrayDataType::float32);
    const auto length = static_cast<std::size_t>(maxTextLen);
    std::copy_n(tokenized.paddedIds.begin(), std::min(length, tokenized.paddedIds.size()),
                tokens->storage<std::int32_t>().begin());
    std::copy_n(tokenized.mask.begin(), std::min(length, tokenized.mask.size()), mask->storage<float>().begin());

    const std::shared_ptr<MLFeatureProvider> outputs =
        model.prediction(MLDictionaryFeatureProvider({{"text_tokens", tokens}, {"text_mask", mask}}));
    std::shared_ptr<MLMultiArray> encoderOutput = outputArray(*outputs, "encoder_output");
    if (!encoderOutput) throw MagpieError::inferenceFailed("text_encoder", "missing encoder_output key");
    return {std::move(encoderOutput), std::move(mask)};
}

std::vector<float> MagpieSynthesizer::runDecoderStep(const std::shared_ptr<MLMultiArray>& audioEmbed,
                                                     const std::shared_ptr<MLMultiArray>& encoderOutput,
                                                     const std::shared_ptr<MLMultiArray>& encoderMask,
                                                     MagpieKvCache& cache,
                                                     const std::shared_ptr<MLMultiArray>& hiddenBacking,
                                                     std::int64_t dModel, const MLModel& model) const {
    // Only the three shared inputs are named here; the cache then adds its per-layer keys, values
    // and positions.
    MagpieKvCache::Inputs inputs{
        {"audio_embed", audioEmbed},
        {"encoder_output", encoderOutput},
        {"encoder_mask", encoderMask},
    };
    cache.addInputs(inputs);
    const MLDictionaryFeatureProvider provider(inputs);

    std::shared_ptr<MLFeatureProvider> outputs;
    // With backings, the model writes the next keys, values and hidden state into preallocated
    // arrays. swapBackings runs only after a successful prediction. On any exception the flag is
    // cleared for good on this cache and outputs stays null, so the same provider is run again
    // below without backings.
    if (cache.useOutputBackings) {
        MLPredictionOptions options;
        cache.addOutputBackings(options.outputBackings);
        options.outputBackings.insert_or_assign(std::string(MagpieKvCache::decoderHiddenKey), hiddenBacking);
        try {
            outputs = model.prediction(provider, options);
            cache.swapBackings();
        } catch (const std::exception& error) {
            logger_.debug(std::string("decoder_step outputBackings rejected (") + error.what() +
                          "); switching to fresh-alloc fallback for the rest of the run");
            cache.useOutputBackings = false;
        }
    }
    // In the fallback the model allocates its outputs and the cache takes the next keys, values
    // and positions from them, so it still advances one position.
    if (!outputs) {
        outputs = model.prediction(provider);
        cache.absorbOutputs(*outputs);
    }

    // With backings in use the output is the backing itself; either way it is read through its strides.
    const std::shared_ptr<MLMultiArray> hidden = outputArray(*outputs, MagpieKvCache::decoderHiddenKey);
    if (!hidden) throw MagpieError::inferenceFailed("decoder_step", "missing hidden output key input");
    // For the [1, 1, dModel] backing, the count must equal dModel, so a model giving a different
    // hidden width fails here instead of being read short.
    if (hidden->dataType() != MLMultiArrayDataType::float16 || hidden->count() != hiddenBacking->count() ||
        hidden->count() < static_cast<std::size_t>(dModel)) {
        throw MagpieError::inferenceFailed(
            "decoder_step", "decoder hidden mismatch (dtype=" + std::to_string(static_cast<int>(hidden->dataType())) +
                                " count=" + std::to_string(hidden->count()) +
                                " expected=" + std::to_string(hiddenBacking->count()) + ")");
    }
    return readFloat32Values(*hidden, static_cast<std::size_t>(dModel), "decoder hidden state");
}

// Zeroes the first dModel floats, adds each codebook's row and divides by the number of codebooks.
// For example, with codes {3, 5} and dModel 4, rows start at 12 and 20, and value d becomes
// (tables[0][12+d] + tables[1][20+d]) / 2.
void MagpieSynthesizer::fillAudioEmbed(MLMultiArray& audioEmbed, std::span<const std::int32_t> codes,
                                       const std::vector<std::vector<float>>& tables, std::int64_t dModel) {
    const auto width = static_cast<std::size_t>(dModel);
    const std::span<float> values = audioEmbed.storage<float>().first(width);
    std::fill(values.begin(), values.end(), 0.0f);
    if (tables.size() < codes.size()) {
        throw MagpieError::invalidConstants(std::to_string(tables.size()) + " audio embedding tables for " +
                                            std::to_string(codes.size()) + " codebooks");
    }
    for (std::size_t c = 0; c < codes.size(); ++c) {
        const std::vector<float>& table = tables[c];
        const auto row = static_cast<std::size_t>(codes[c]) * width;
        // A negative code is tested here because its size_t cast would give a huge row offset.
        if (codes[c] < 0 || row + width > table.size()) {
            throw MagpieError::invalidConstants("audio embedding table " + std::to_string(c) + " has no row for code " +
                                                std::to_string(codes[c]));
        }
        for (std::size_t d = 0; d < width; ++d) values[d] += table[row + d];
    }
    const float scale = 1.0f / static_cast<float>(codes.size());
    for (float& value : values) value *= scale;
}

// Produces one chunk's codes and returns them transposed into per-codebook rows together with the
// stage timings. It reads the models and constants from the store on each call.
MagpieSynthesizer::ChunkFrames MagpieSynthesizer::synthesizeFrames(const MagpieTokenizedText& tokenized,
                                                                   MagpieSpeaker speaker,
                                                                   const MagpieSynthesisOptions& options) {
    const std::shared_ptr<const MagpieConstantsBundle> constants = store_->constants();
    const std::shared_ptr<const MagpieLocalTransformerWeights> weights = store_->localTransformer();
    const std::shared_ptr<MLModel> textEncoder = store_->textEncoder();
    const std::shared_ptr<MLModel> decoderStep = store_->decoderStep();
    const MagpieModelConfig& config = constants->config;
    const std::int64_t dModel = config.dModel;
    const std::int64_t contextLength = config.speakerContextLength;
    // A maxSteps of zero passes this check but produces no frames and then throws at the no-frames
    // check below.
    if (options.maxSteps < 0) {
        throw MagpieError::inferenceFailed(
            "synthesize", "maxSteps must not be negative (got " + std::to_string(options.maxSteps) + ")");
    }
    const std::int64_t speakerIndex = speaker.rawValue();
    if (speakerIndex < 0 || static_cast<std::size_t>(speakerIndex) >= constants->speakerEmbeddings.size()) {
        throw MagpieError::invalidSpeakerIndex(speakerIndex);
    }

    ChunkFrames frames;
    auto start = Clock::now();
    // The encoder always gets the fixed MagpieConstants::maxTextLength, whatever the chunk's
    // length.
    const auto [encoderOutput, encoderMask] = runTextEncoder(tokenized, MagpieConstants::maxTextLength, *textEncoder);
    frames.textEncoderSeconds = secondsSince(start);
    logger_.info("text_encoder done in " + fixedDecimalText(frames.textEncoderSeconds * 1000.0, 1) + "ms");

    // Guidance is on whenever cfgScale is anything but exactly 1. It adds a second, unconditional
    // branch with an encoder output made by makeUnconditional in the same shape, a zero speaker
    // context and its own cache, so every frame costs two decoder steps.
    const bool guidance = options.cfgScale != 1.0f;
    std::shared_ptr<MLMultiArray> uncondOutput;
    std::shared_ptr<MLMultiArray> uncondMask;
    if (guidance) {
        std::tie(uncondOutput, uncondMask) =
            MagpiePrefill::makeUnconditional(encoderOutput->shape(), MagpieConstants::maxTextLength);
    }
    MagpieKvCache cache(config.numDecoderLayers, config.maxCacheLength, config.numHeads, config.headDim);
    std::optional<MagpieKvCache> uncondCache;
    if (guidance) uncondCache.emplace(config.numDecoderLayers, config.maxCacheLength, config.numHeads, config.headDim);

    const MagpiePrefill prefill(decoderStep);
    // The batched prefill model is used only when the store has one; otherwise the prefill loops
    // over the speaker context through decoderStep.
    const std::shared_ptr<MLModel> decoderPrefill = store_->hasDecoderPrefill() ? store_->decoderPrefill() : nullptr;
    const std::span<const float> speakerEmbedding =
        constants->speakerEmbeddings[static_cast<std::size_t>(speakerIndex)];
    // contextLength * dModel zeros act as the silent speaker; the vector is empty when guidance is
    // off, because it is then never read.
    const std::vector<float> silentSpeaker(guidance ? static_cast<std::size_t>(contextLength * dModel) : 0, 0.0f);
    start = Clock::now();
    if (decoderPrefill) {
        prefill.prefillFast(*decoderPrefill, speakerEmbedding, contextLength, dModel, encoderOutput, encoderMask,
                            cache);
        if (guidance) {
            prefill.prefillFast(*decoderPrefill, silentSpeaker, contextLength, dModel, uncondOutput, uncondMask,
                                *uncondCache);
        }
    } else {
        prefill.prefill(speakerEmbedding, contextLength, dModel, encoderOutput, encoderMask, cache);
        if (guidance) prefill.prefill(silentSpeaker, contextLength, dModel, uncondOutput, uncondMask, *uncondCache);
    }
    frames.prefillSeconds = secondsSince(start);
    logger_.info("Prefill done in " + fixedDecimalText(frames.prefillSeconds, 2) +
                 (decoderPrefill ? "s (fast batched)" : "s (slow loop)"));

    const auto codebooks = static_cast<std::size_t>(config.numCodebooks);
    // The first frame feeds audioBosId in every codebook; later frames feed the codes just
    // sampled.
    std::vector<std::int32_t> current(codebooks, config.audioBosId);
    // All sampling goes through this one generator, so the same seed gives the same sequence of
    // draws.
    MagpieSamplerRng rng(options.seed);
    // The aliasing shared_ptr points at audioEmbeddings but shares ownership of the whole
    // constants bundle, so the tables live as long as the sampler.
    const MagpieLocalSampler sampler(
        MagpieLocalTransformer(weights),
        std::shared_ptr<const std::vector<std::vector<float>>>(constants, &constants->audioEmbeddings));
    // These arrays are reused for every frame. The unconditional branch has its own hidden
    // backing, so the two steps of a frame do not overwrite each other's hidden state.
    const auto audioEmbed = MLMultiArray::make({1, 1, dModel}, MLMultiArrayDataType::float32);
    const auto hiddenBacking = MLMultiArray::make({1, 1, dModel}, MLMultiArrayDataType::float16);
    const auto uncondBacking = guidance ? MLMultiArray::make({1, 1, dModel}, MLMultiArrayDataType::float16) : nullptr;
    // The decoder may not write past its cache: the speaker context took its share, each frame takes one slot.
    const std::int64_t capacity = config.maxCacheLength - cache.position();

    std::vector<std::int32_t> kept;
    std::int64_t n = 0;
    std::uint64_t decoderNanoseconds = 0;
    std::uint64_t samplerNanoseconds = 0;
    start = Clock::now();
    for (std::int64_t step = 0; step < options.maxSteps; ++step) {
        // capacity is what the prefill left free. For example, a maxCacheLength of 512 with 110
        // positions used by the prefill allows 402 frames, and then the chunk ends without EOS.
        if (step >= capacity) {
            logger_.info("KV cache full after " + std::to_string(step) + " frames; ending chunk");
            break;
        }
        fillAudioEmbed(*audioEmbed, current, constants->audioEmbeddings, dModel);
        // The decoder time spans both branches' steps.
        const std::uint64_t decoderStart = tallowin::hostTimeNow();
        const std::vector<float> hidden =
            runDecoderStep(audioEmbed, encoderOutput, encoderMask, cache, hiddenBacking, dModel, *decoderStep);
        std::optional<std::vector<float>> uncondHidden;
        if (guidance) {
            uncondHidden =
                runDecoderStep(audioEmbed, uncondOutput, uncondMask, *uncondCache, uncondBacking, dModel, *decoderStep);
        }
        const std::uint64_t samplerStart = tallowin::hostTimeNow();
        decoderNanoseconds += samplerStart - decoderStart;

        // While step is below minFrames, the sampler is told to forbid EOS. If an EOS code still
        // appears, the check below does not end the chunk and the frame is kept.
        const bool forbidEos = step < options.minFrames;
        std::optional<std::span<const float>> uncond;
        if (uncondHidden) uncond = *uncondHidden;
        std::vector<std::int32_t> codes = sampler.sample(hidden, uncond, forbidEos, options, rng);
        samplerNanoseconds += tallowin::hostTimeNow() - samplerStart;
        if (codes.size() != codebooks) {
            throw MagpieError::inferenceFailed("synthesize", "sampler returned " + std::to_string(codes.size()) +
                                                                 " codes for " + std::to_string(codebooks) +
                                                                 " codebooks");
        }

        // EOS in any one codebook ends the chunk, and that frame's codes are dropped, not kept.
        const bool endOfSpeech = std::find(codes.begin(), codes.end(), config.audioEosId) != codes.end();
        if (endOfSpeech && !forbidEos) {
            logger_.info("EOS at step " + std::to_string(step));
            frames.finishedOnEos = true;
            break;
        }
        kept.insert(kept.end(), codes.begin(), codes.end());
        current = std::move(codes);
        ++n;
    }
    // No frames can come from a maxSteps of 0, a full cache after the prefill, or EOS at step 0
    // when minFrames is 0.
    if (n == 0) throw MagpieError::inferenceFailed("synthesize", "no audio frames generated");

    frames.arLoopSeconds = secondsSince(start);
    const double decoderMs = static_cast<double>(decoderNanoseconds) / 1e6;
    const double samplerMs = static_cast<double>(samplerNanoseconds) / 1e6;
    const auto count = static_cast<double>(n);
    // The guard keeps the per-second rate from dividing by a zero loop time.
    if (frames.arLoopSeconds > 0) {
        logger_.info("AR loop: " + std::to_string(n) + " frames in " + fixedDecimalText(frames.arLoopSeconds, 2) +
                     "s (" + fixedDecimalText(count / frames.arLoopSeconds, 1) +
                     " fps) decoder=" + fixedDecimalText(decoderMs, 0) + "ms (" +
                     fixedDecimalText(decoderMs / count, 1) + "ms/step) sampler=" + fixedDecimalText(samplerMs, 0) +
                     "ms (" + fixedDecimalText(samplerMs / count, 1) + "ms/step)");
    }

    // kept is frame-major (frame f, codebook c at f * codebooks + c); the rows are codebook-major.
    // For example, with 8 codebooks, frame 2 codebook 5 comes from kept[21].
    frames.codebookRows.assign(codebooks, std::vector<std::int32_t>(static_cast<std::size_t>(n)));
    for (std::size_t f = 0; f < static_cast<std::size_t>(n); ++f) {
        for (std::size_t c = 0; c < codebooks; ++c) frames.codebookRows[c][f] = kept[f * codebooks + c];
    }
    frames.numFrames = n;
    // The hostTimeNow differences are treated as nanoseconds here, so 1e9 turns them into seconds.
    frames.decoderStepSeconds = static_cast<double>(decoderNanoseconds) / 1e9;
    frames.samplerSeconds = static_cast<double>(samplerNanoseconds) / 1e9;
    return frames;
}

}  // namespace sonoscribe
