/*
 * Turns predicted durations into the latent's frame count and draws the Gaussian starting latent
 * with its mask. latentLength() and sampleNoisyLatent() reach their frame counts the same way:
 * each duration becomes whole output samples (sampleCount), the frame size is baseChunkSize ×
 * chunkCompress (chunkSamples), and frames are the ceiling of samples over that size
 * (framesCovering). Every out-of-range value throws inferenceFailed under the duration predictor's
 * stage. The default noise comes from systemUniform(), which keeps its own block of system random
 * bytes for each thread.
 */
#include "Sonoscribe/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3LatentSampler.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <string>

#include "Platform/Foundation/SystemRandom.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Error.hpp"

namespace sonoscribe {

namespace {

// Errors here are reported as the duration predictor's because the durations it checks come from
// that model.
constexpr const char* kStage = "duration_predictor";
// 2π as the float nearest 6.283185, one step below the float nearest 2π: the noise follows that exact value.
constexpr float kTwoPi = 6.2831850f;

[[noreturn]] void outOfRange(const std::string& what) {
    throw Supertonic3Error::inferenceFailed(kStage, what);
}

// Negative factors are refused before multiplying, so a product that passes is never negative and
// later casts to unsigned sizes keep their value.
std::int64_t checkedProduct(std::int64_t a, std::int64_t b, const char* what) {
    std::int64_t product = 0;
    if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &product)) {
        outOfRange(std::string(what) + " " + std::to_string(a) + " * " + std::to_string(b) + " is out of range");
    }
    return product;
}

// Whole samples of a duration, truncated toward zero.
std::int64_t sampleCount(float duration, std::int64_t sampleRate) {
    const float samples = duration * static_cast<float>(sampleRate);
    // 2^63 as a float; every float below it converts exactly to a 64-bit integer.
    if (!(samples >= 0.0f && samples < 9223372036854775808.0f)) {
        outOfRange("duration " + floatDecimalText(duration) + " s gives " + floatDecimalText(samples) +
                   " samples, outside the 64-bit range");
    }
    return static_cast<std::int64_t>(samples);
}

std::int64_t chunkSamples(std::int64_t baseChunkSize, std::int64_t chunkCompress) {
    const std::int64_t chunk = checkedProduct(baseChunkSize, chunkCompress, "latent chunk");
    // Negative factors already threw, so this catches a zero factor, which would otherwise divide
    // by zero in framesCovering.
    if (chunk < 1) outOfRange("latent chunk of " + std::to_string(chunk) + " samples");
    return chunk;
}

// Ceiling division: 66150 samples in chunks of 3072 give 21 whole frames with 1638 samples left
// over, so 22 frames. Zero samples give zero frames.
std::int64_t framesCovering(std::int64_t samples, std::int64_t chunk) {
    return samples / chunk + (samples % chunk == 0 ? 0 : 1);
}

}  // namespace

float Supertonic3LatentSampler::systemUniform() {
    // Random bytes come in blocks to spare a system call per value; each value still takes 8 fresh bytes.
    thread_local std::array<std::uint64_t, 256> block{};
    // Both are thread_local, so each thread refills and walks its own block without locking.
    // Starting at the end forces a fill on the first call.
    thread_local std::size_t next = block.size();
    if (next == block.size()) {
        fillSystemRandom(std::as_writable_bytes(std::span(block)));
        next = 0;
    }
    // Keeping 24 bits gives multiples of 2^-24 from 0 up to 1 − 2^-24, each exact in a float, so
    // the result never rounds up to 1.0.
    return static_cast<float>(block[next++] & 0xFFFFFFu) * 0x1p-24f;
}

// Does the same frame computation as sampleNoisyLatent() without allocating, so a caller can
// choose a model for the length before paying for the noise. An empty list gives 0.
std::int64_t Supertonic3LatentSampler::latentLength(const std::vector<float>& durations, std::int64_t sampleRate,
                                                    std::int64_t baseChunkSize, std::int64_t chunkCompress) {
    const std::int64_t chunk = chunkSamples(baseChunkSize, chunkCompress);
    std::int64_t length = 0;
    for (float duration : durations) {
        length = std::max(length, framesCovering(sampleCount(duration, sampleRate), chunk));
    }
    return length;
}

Supertonic3LatentSampler::Sample Supertonic3LatentSampler::sampleNoisyLatent(
    const std::vector<float>& durations, std::int64_t sampleRate, std::int64_t baseChunkSize,
    std::int64_t chunkCompress, std::int64_t latentDim, const UniformSource& rng) {
    const std::int64_t chunk = chunkSamples(baseChunkSize, chunkCompress);
    const std::int64_t channels = checkedProduct(chunkCompress, latentDim, "latent channels");
    std::vector<std::int64_t> frames;
    frames.reserve(durations.size());
    std::int64_t length = 0;
    for (float duration : durations) {
        frames.push_back(framesCovering(sampleCount(duration, sampleRate), chunk));
        length = std::max(length, frames.back());
    }
    const auto bsz = static_cast<std::int64_t>(durations.size());
    const std::int64_t rowCount = checkedProduct(bsz, channels, "latent rows");
    const std::int64_t count = checkedProduct(rowCount, length, "latent size");
    // Refuses counts that std::vector could not hold before resize() would throw length_error or
    // try the allocation.
    if (static_cast<std::uint64_t>(count) > std::vector<float>().max_size()) outOfRange("latent of too many values");

    Sample sample;
    sample.dims = {bsz, channels, length};
    sample.noisyLatent.resize(static_cast<std::size_t>(count));
    // Each value takes exactly two draws in layout order, so a fixed uniform source reproduces the
    // same latent. Only the cosine half of the Box–Muller pair is kept. Values past an item's own
    // frames are drawn too and zeroed below.
    for (float& value : sample.noisyLatent) {
        const float u1 = rng();
        const float u2 = rng();
        // Box-Muller; the floor on u1 keeps log(0) out and bounds a value near 4.3.
        value = std::cos(kTwoPi * u2) * std::sqrt(-2.0f * std::log(std::max(u1, 0.0001f)));
    }
    sample.latentMask = mask(frames, length);
    for (std::int64_t b = 0; b < bsz; ++b) {
        const std::int64_t own = frames[static_cast<std::size_t>(b)];
        // The longest item fills every frame and has nothing to zero.
        if (own >= length) continue;
        for (std::int64_t c = 0; c < channels; ++c) {
            // Row (b, c) starts at (b × channels + c) × length; with 2 channels and length 10,
            // item 1 channel 1 starts at 30.
            float* row = sample.noisyLatent.data() + (b * channels + c) * length;
            std::fill(row + own, row + length, 0.0f);
        }
    }
    return sample;
}

std::vector<float> Supertonic3LatentSampler::mask(const std::vector<std::int64_t>& lengths, std::int64_t maxLen) {
    // A negative maxLen is treated as 0, giving an empty mask instead of a wrapped size.
    const std::int64_t width = std::max<std::int64_t>(maxLen, 0);
    std::vector<float> values(lengths.size() * static_cast<std::size_t>(width), 0.0f);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        // The clamp gives a negative length no ones and caps a longer one at the row width.
        std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(i * static_cast<std::size_t>(width)),
                    std::clamp<std::int64_t>(lengths[i], 0, width), 1.0f);
    }
    return values;
}

}  // namespace sonoscribe
