/*
 * Builds and reads the arrays that the Paraformer-family models exchange, with no state between
 * calls. runPreprocessor scales the samples into a [1, N] "waveform", runs the model, and checks
 * "features" before returning it; it uses output and unreadable for those checks. speech copies a
 * prefix of those features into a bucket-sized encoder input, and int32Scalar wraps a length.
 * output and unreadable turn a missing or misshapen result into ASRError::processingFailed.
 */
#include "Sonoscribe/ASR/Paraformer/ParaformerModelIO.hpp"

#include <algorithm>
#include <map>

#include "Sonoscribe/ASR/Paraformer/ParaformerConfig.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"

namespace sonoscribe {

std::shared_ptr<MLMultiArray> ParaformerModelIO::runPreprocessor(const MLModel& preprocessor,
                                                                 std::span<const float> audio,
                                                                 std::string_view family) {
    // The row is exactly as long as the input, so an empty span reaches the model as a [1, 0]
    // array.
    auto waveform =
        MLMultiArray::make({1, static_cast<std::int64_t>(audio.size())}, MLMultiArrayDataType::float32);
    // Storage is written in order, so sample i lands at index i of the single row.
    std::ranges::transform(audio, waveform->storage<float>().begin(),
                           [](float sample) { return sample * ParaformerConfig::waveformScale; });
    const auto outputs = preprocessor.prediction(
        MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"waveform", waveform}}));
    auto features = output(*outputs, "features", std::string(family) + " preprocessor produced no `features`");
    const auto& shape = features->shape();
    // Only the rank, the batch and the width are checked; the frame count, including zero, is left
    // for the caller to clamp before calling speech.
    if (shape.size() != 3 || shape[0] < 1 || shape[2] != ParaformerConfig::featureDim) {
        throw unreadable(std::string(family) + " preprocessor output `features`", *features, "[1, frames, 560]");
    }
    return features;
}

std::shared_ptr<MLMultiArray> ParaformerModelIO::speech(const MLMultiArray& features, std::int64_t frames,
                                                        std::int64_t bucket) {
    constexpr std::int64_t width = ParaformerConfig::featureDim;
    auto speech = MLMultiArray::make({1, bucket, width}, MLMultiArrayDataType::float32);
    // Reads frames × 560 values in row-major order (100 frames give 56000 floats) and copies them
    // to the start of the storage, so feature frame i fills row i of the bucket.
    const std::vector<float> used =
        readFloat32Values(features, static_cast<std::size_t>(frames * width), "`features`");
    std::ranges::copy(used, speech->storage<float>().begin());
    return speech;
}

std::shared_ptr<MLMultiArray> ParaformerModelIO::int32Scalar(std::int64_t value) {
    auto array = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    array->storage<std::int32_t>()[0] = static_cast<std::int32_t>(value);
    return array;
}

std::shared_ptr<MLMultiArray> ParaformerModelIO::output(const MLFeatureProvider& outputs, std::string_view name,
                                                        const std::string& missing) {
    const auto value = outputs.featureValue(name);
    // A feature that exists but is not a multi-array is treated like a missing one and gets the
    // same message.
    if (!value || !value->multiArrayValue()) throw ASRError::processingFailed(missing);
    return value->multiArrayValue();
}

ASRError ParaformerModelIO::unreadable(std::string_view what, const MLMultiArray& array, std::string_view expected) {
    // The message reads "<what> has shape <shape>, expected <expected>", with the actual shape
    // rendered by describeShape.
    return ASRError::processingFailed(std::string(what) + " has shape " + describeShape(array.shape()) +
                                      ", expected " + std::string(expected));
}

}  // namespace sonoscribe
