/*
 * Decodes a grid of codebook codes into audio by sliding a window of tIn frames over it. The
 * constructor reads tIn from the model's "tokens" input and derives the stride from it. Then
 * decode, for each window, fills one reused int32 token tensor, runs the model, and copies the
 * audio after the overlap into the output at that window's first kept frame.
 */
#include "Sonoscribe/TTS/Magpie/Pipeline/Synthesize/MagpieNanocodec.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieConstants.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieError.hpp"

namespace sonoscribe {

namespace {

// All codec errors are reported under the "nanocodec" stage.
MagpieError codecFailure(const std::string& message) { return MagpieError::inferenceFailed("nanocodec", message); }

}  // namespace

MagpieNanocodec::MagpieNanocodec(std::shared_ptr<MLModel> model, std::int64_t numCodebooks,
                                 std::int64_t samplesPerFrame)
    : model_(std::move(model)),
      numCodebooks_(numCodebooks),
      tIn_(model_ ? detectTIn(*model_, MagpieConstants::maxNanocodecFrames) : MagpieConstants::maxNanocodecFrames),
      stride_(tIn_ > 255 ? tIn_ : std::max<std::int64_t>(tIn_ - contextFrames, 1)),
      samplesPerFrame_(samplesPerFrame) {}

std::int64_t MagpieNanocodec::detectTIn(const MLModel& model, std::int64_t fallback) {
    const auto& inputs = model.modelDescription().inputDescriptionsByName;
    const auto tokens = inputs.find("tokens");
    // Falls back when the "tokens" input is absent, has no multi-array constraint, has fewer than
    // three dimensions or has a non-positive frame dimension.
    if (tokens == inputs.end() || !tokens->second.multiArrayConstraint) return fallback;
    const std::vector<std::int64_t>& shape = tokens->second.multiArrayConstraint->shape;
    if (shape.size() < 3 || shape[2] < 1) return fallback;
    return shape[2];
}

std::vector<float> MagpieNanocodec::decode(const Grid& frames) const {
    // Rows longer than row 0 are accepted; their extra codes are never read.
    if (numCodebooks_ < 1 || frames.size() != static_cast<std::size_t>(numCodebooks_)) {
        throw codecFailure("codes grid has " + std::to_string(frames.size()) + " rows, expected " +
                           std::to_string(numCodebooks_));
    }
    const std::size_t t = frames[0].size();
    for (std::size_t c = 1; c < frames.size(); ++c) {
        if (frames[c].size() < t) {
            throw codecFailure("codebook " + std::to_string(c) + " holds " + std::to_string(frames[c].size()) +
                               " codes, expected " + std::to_string(t));
        }
    }
    // Comes after the row checks, so a malformed empty grid still throws.
    if (t == 0) return {};
    if (!model_ || samplesPerFrame_ < 1) throw codecFailure("no decoder model or no samples per frame");

    const auto s = static_cast<std::size_t>(samplesPerFrame_);
    const auto o = static_cast<std::size_t>(overlap());
    const auto strideFrames = static_cast<std::size_t>(stride_);
    const auto window = static_cast<std::size_t>(tIn_);
    // The output is sized once; each window fills its own stretch of it.
    std::vector<float> output(t * s, 0.0f);
    const auto tokens = MLMultiArray::make({1, numCodebooks_, tIn_}, MLMultiArrayDataType::int32);
    const std::span<std::int32_t> tokenValues = tokens->storage<std::int32_t>();
    const MLDictionaryFeatureProvider input({{"tokens", tokens}});

    // h is the first frame a window keeps; the window itself starts o frames earlier. For example,
    // with t = 100, tIn 64 and stride 48, windows run at h = 0, 48 and 96.
    for (std::size_t h = 0; h < t; h += strideFrames) {
        for (std::size_t c = 0; c < frames.size(); ++c) {
            for (std::size_t j = 0; j < window; ++j) {
                // Out-of-range frame indices are clamped to [0, t-1]. At h = 0 with o = 16, slots
                // 0 to 15 all repeat frame 0.
                const auto k = std::clamp<std::int64_t>(static_cast<std::int64_t>(h + j) - static_cast<std::int64_t>(o),
                                                        0, static_cast<std::int64_t>(t) - 1);
                tokenValues[c * window + j] = frames[c][static_cast<std::size_t>(k)];
            }
        }
        const std::shared_ptr<MLFeatureProvider> outputs = model_->prediction(input);
        const std::optional<MLFeatureValue> audioValue = outputs->featureValue("audio");
        const std::shared_ptr<MLMultiArray> audio = audioValue ? audioValue->multiArrayValue() : nullptr;
        if (!audio) throw codecFailure("missing 'audio' output key");

        // The last window keeps only the frames left: at h = 96 of 100, that is 4 × s samples.
        const std::size_t n = std::min((t - h) * s, strideFrames * s);
        // The first o × s samples are the context frames' audio and are skipped.
        const std::size_t needed = o * s + n;
        if (audio->count() < needed) {
            throw codecFailure("'audio' output holds " + std::to_string(audio->count()) +
                               " samples, the window at frame " + std::to_string(h) + " needs " +
                               std::to_string(needed));
        }
        float* target = output.data() + h * s;
        // Other element types or layouts go through readFloat32Values for the first `needed`
        // values, of which the overlap is dropped.
        if (audio->dataType() == MLMultiArrayDataType::float32 && audio->isContiguous()) {
            std::memcpy(target, audio->storage<const float>().data() + o * s, n * sizeof(float));
        } else {
            const std::vector<float> values = readFloat32Values(*audio, needed, "audio");
            std::copy(values.begin() + static_cast<std::ptrdiff_t>(o * s), values.end(), target);
        }
    }
    return output;
}

}  // namespace sonoscribe
