/*
 * Turns one decoder hidden vector into a frame of audio codes, one code per codebook. sample
 * projects the hidden vector into the local transformer's width and, for codebook c, runs the
 * transformer over c + 1 positions. It reads logits from the last position, optionally mixes in
 * the unconditional branch, bans reserved codes and draws through sampleTopK. The drawn code's
 * embedding is then projected and appended as the next position. Every draw comes from the one
 * MT19937 inside MagpieSamplerRng, so the order of calls fixes which codes a seed yields.
 */
#include "Sonoscribe/TTS/Magpie/LocalTransformer/MagpieLocalSampler.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>
#include <stdexcept>

#include "Platform/Foundation/SystemRandom.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieConstants.hpp"

namespace sonoscribe {

namespace {

// A temperature of 0 asks for the most likely code; dividing by a tiny positive value keeps that order without
// dividing by zero.
constexpr float kMinTemperature = 1e-8f;
constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();

// The k-th largest value, counting equal values separately (1 <= k < values.size()).
float topKThreshold(std::span<const float> values, std::size_t k) {
    // A min-heap kept at k entries holds the k largest values seen so far, so its top is the k-th
    // largest. For [3, 1, 3, 2] with k = 2 the heap ends as {3, 3}, and 3 is returned.
    std::priority_queue<float, std::vector<float>, std::greater<float>> heap;
    for (const float value : values) {
        if (heap.size() < k) {
            heap.push(value);
        } else if (value > heap.top()) {
            heap.pop();
            heap.push(value);
        }
    }
    return heap.top();
}

// Returns the earliest index of the largest value, since only a strictly greater value moves it;
// an empty span yields 0.
std::int64_t argmax(std::span<const float> values) {
    std::int64_t best = 0;
    for (std::size_t i = 1; i < values.size(); ++i) {
        if (values[i] > values[static_cast<std::size_t>(best)]) best = static_cast<std::int64_t>(i);
    }
    return best;
}

}  // namespace

MagpieSamplerRng::MagpieSamplerRng(std::optional<std::uint64_t> seed)
    : mt_(static_cast<std::uint32_t>(seed ? *seed : systemRandomSeed())) {}

std::int64_t MagpieSamplerRng::numpyChoice(std::span<const float> probs) {
    if (probs.empty()) return -1;
    std::vector<double> cdf(probs.size());
    float sum = 0;
    for (std::size_t i = 0; i < probs.size(); ++i) {
        // The running sum is kept in single precision and stored into a double table. Excluded
        // entries repeat the previous sum, so they add no width to the table.
        sum += std::isnan(probs[i]) ? 0.0f : std::max(probs[i], 0.0f);
        cdf[i] = sum;
    }
    if (!(sum > 0)) return static_cast<std::int64_t>(probs.size()) - 1;
    return MagpieMT19937::inverseCdfIndex(cdf, mt_.uniformDouble() * static_cast<double>(sum));
}

MagpieLocalSampler::MagpieLocalSampler(MagpieLocalTransformer localTransformer,
                                       std::shared_ptr<const std::vector<std::vector<float>>> audioEmbeddings)
    : lt_(std::move(localTransformer)), audioEmbeddings_(std::move(audioEmbeddings)) {
    // Every codebook but the last feeds its sampled code back through its own table, so fewer
    // tables than codebooks is refused up front.
    if (!audioEmbeddings_ || audioEmbeddings_->size() < static_cast<std::size_t>(lt_.weights().numCodebooks)) {
        throw std::invalid_argument("MagpieLocalSampler: fewer audio embedding tables than codebooks");
    }
}

std::vector<std::int32_t> MagpieLocalSampler::sample(std::span<const float> decoderHidden,
                                                     std::optional<std::span<const float>> uncondDecoderHidden,
                                                     bool forbidEos, const MagpieSynthesisOptions& options,
                                                     MagpieSamplerRng& rng) const {
    const MagpieLocalTransformerWeights& w = lt_.weights();
    const auto width = static_cast<std::size_t>(w.localDim);
    const auto dModel = static_cast<std::size_t>(w.dModel);
    const std::int64_t codebooks = w.numCodebooks;
    const std::int64_t codes = w.numCodesPerCodebook;
    // Guidance needs both an unconditional hidden vector and a scale other than 1; at scale 1 the
    // mix would equal the conditional logits.
    const bool guided = uncondDecoderHidden.has_value() && options.cfgScale != 1.0f;
    const float scale = options.cfgScale;
    const float uncondScale = 1.0f - scale;

    std::vector<float> conditional = lt_.projectInput(decoderHidden);
    std::vector<float> unconditional;
    if (guided) unconditional = lt_.projectInput(*uncondDecoderHidden);

    std::vector<std::int32_t> banned;
    // End of speech is banned only on request, while the reserved ids are banned in every frame.
    if (forbidEos) banned.push_back(MagpieConstants::audioEosId);
    banned.insert(banned.end(), MagpieConstants::forbiddenAudioIds.begin(), MagpieConstants::forbiddenAudioIds.end());

    std::vector<std::int32_t> frame;
    frame.reserve(static_cast<std::size_t>(codebooks));
    for (std::int64_t c = 0; c < codebooks; ++c) {
        const std::int64_t length = c + 1;
        // forward returns length rows of width values, and the offset c × width selects the last
        // row, the only one used. The whole prefix is recomputed for each codebook.
        const auto last = static_cast<std::size_t>(c) * width;
        std::vector<float> logits = lt_.codebookLogits(
            std::span<const float>(lt_.forward(conditional, length)).subspan(last, width), c);
        if (guided) {
            const std::vector<float> uncond = lt_.codebookLogits(
                std::span<const float>(lt_.forward(unconditional, length)).subspan(last, width), c);
            // Guided logits are scale × conditional + (1 − scale) × unconditional. With cfgScale
            // 2.5 that is 2.5 c − 1.5 u, which pushes away from the unconditional prediction.
            for (std::size_t v = 0; v < logits.size(); ++v) logits[v] = scale * logits[v] + uncondScale * uncond[v];
        }
        for (const std::int32_t code : banned) {
            if (code < codes) logits[static_cast<std::size_t>(code)] = kNegativeInfinity;
        }
        const std::int64_t code = sampleTopK(logits, options.topK, options.temperature, rng);
        frame.push_back(static_cast<std::int32_t>(code));
        // The last codebook's code feeds no later step, so its embedding is never looked up.
        if (c + 1 == codebooks) break;

        const std::vector<float>& table = (*audioEmbeddings_)[static_cast<std::size_t>(c)];
        const auto row = static_cast<std::size_t>(code) * dModel;
        // A code past the table's last row is reported instead of read.
        if (row + dModel > table.size()) {
            throw std::invalid_argument("MagpieLocalSampler: audio embedding table " + std::to_string(c) +
                                        " has no row for code " + std::to_string(code));
        }
        const std::span<const float> embedding(table.data() + row, dModel);
        const std::vector<float> projected = lt_.projectInput(embedding);
        conditional.insert(conditional.end(), projected.begin(), projected.end());
        // Both branches receive the same projected embedding, which keeps their sequences the same
        // length for the next forward pass.
        if (guided) unconditional.insert(unconditional.end(), projected.begin(), projected.end());
    }
    return frame;
}

std::int64_t MagpieLocalSampler::sampleTopK(std::span<const float> logits, std::int64_t topK, float temperature,
                                            MagpieSamplerRng& rng) {
    std::vector<float> working(logits.begin(), logits.end());
    const auto count = static_cast<std::int64_t>(working.size());
    if (topK >= 1 && topK < count) {
        const float threshold = topKThreshold(working, static_cast<std::size_t>(topK));
        // ties counts how many values equal to the threshold may still be kept, so that exactly
        // topK survive. For [5, 2, 2, 1] with topK 2 the threshold is 2 and one value exceeds it,
        // so ties is 1. Index 1 stays, while indices 2 and 3 become −infinity.
        std::int64_t ties = topK - std::count_if(working.begin(), working.end(),
                                                  [&](float value) { return value > threshold; });
        for (float& value : working) {
            if (value > threshold) continue;
            if (value == threshold && ties > 0) {
                --ties;
                continue;
            }
            value = kNegativeInfinity;
        }
    }
    // Temperatures at or below 1e-8, including 0 and negative ones, are raised to 1e-8.
    const float t = temperature <= kMinTemperature ? kMinTemperature : temperature;
    for (float& value : working) value /= t;

    float m = kNegativeInfinity;
    for (const float value : working) m = std::max(m, value);
    float sum = 0;
    for (float& value : working) {
        value = std::exp(value - m);
        sum += value;
    }
    // If every value is −infinity, the maximum is −infinity and exp yields NaN, so this test
    // fails. The argmax of the unfiltered logits is then returned without a draw.
    if (std::isfinite(sum) && sum > 0) {
        const float reciprocal = 1.0f / sum;
        for (float& value : working) value *= reciprocal;
        return rng.numpyChoice(working);
    }
    return argmax(logits);
}

}  // namespace sonoscribe
