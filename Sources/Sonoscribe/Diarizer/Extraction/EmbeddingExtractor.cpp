/*
 * Computes one voice embedding per speaker mask from a single audio window. getEmbeddings checks
 * the masks, fills the waveform buffer once through fillWaveformBuffer, then rewrites one mask
 * array for each mask and runs the model. Both arrays are therefore reused across every run in a
 * call, and extractEmbeddingOptimized reads each output. repeatByDoubling serves both the waveform
 * and the mask, so a short clip and its mask frames repeat in step.
 */
#include "Sonoscribe/Diarizer/Extraction/EmbeddingExtractor.hpp"

#include <algorithm>
#include <numeric>
#include <string>

#include "Sonoscribe/Diarizer/Core/DiarizerError.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"
#include "Sonoscribe/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace sonoscribe {

namespace {

// Repeats data[0, filled) behind itself, doubling, until `length` values are filled.
void repeatByDoubling(float* data, std::size_t filled, std::size_t length) {
    // With nothing filled there is no source to repeat, so the values stay as they were.
    if (filled == 0) {
        return;
    }
    while (filled < length) {
        // Each pass copies at most what is already filled, so source and destination never
        // overlap. With filled 3 and length 10, the passes copy 3 (to 6), 3 (to 9), then 1.
        const std::size_t n = std::min(filled, length - filled);
        std::copy_n(data, n, data + filled);
        filled += n;
    }
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<MLModel> embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)), logger_("EmbeddingExtractor") {
    logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>>& masks,
                                                                  float minActivityThreshold) {
    // No masks means no allocation and no model run.
    if (masks.empty()) {
        return {};
    }
    const std::size_t frames = masks.front().size();
    for (const auto& mask : masks) {
        if (mask.size() != frames) {
            throw DiarizerError::processingFailed("Speaker masks differ in length: " + std::to_string(mask.size()) +
                                                  " and " + std::to_string(frames) + " frames");
        }
    }

    auto waveform = memoryOptimizer_.createAlignedArray({waveformRows, waveformLength}, MLMultiArrayDataType::float32);
    fillWaveformBuffer(audio, *waveform);
    std::shared_ptr<MLMultiArray> maskArray;
    // Zero-length masks get no mask array. Such a mask sums to 0, so it only reaches the throw
    // below when the threshold is 0 or less.
    if (frames > 0) {
        maskArray = memoryOptimizer_.createAlignedArray({waveformRows, static_cast<std::int64_t>(frames)},
                                                        MLMultiArrayDataType::float32);
    }

    // The mask frames the real audio covers, rounded to nearest; the rest repeat them as the audio repeats.
    const std::size_t covered = std::min<std::size_t>(audio.size(), waveformLength);
    // Adding half the divisor rounds to nearest. With 589 frames and 80,000 samples, (589 × 80,000
    // + 80,000) / 160,000 gives 295 valid frames. Audio of 160,000 samples or more keeps every
    // frame.
    const std::size_t validFrames = std::min(frames, (frames * covered + waveformLength / 2) / waveformLength);

    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(masks.size());
    for (const auto& mask : masks) {
        // Activity is the plain sum of the weights, so the threshold is measured in frames of full
        // weight.
        const float weight = std::accumulate(mask.begin(), mask.end(), 0.0f);
        if (weight < minActivityThreshold) {
            embeddings.emplace_back(embeddingSize, 0.0f);
            continue;
        }
        if (!maskArray) {
            throw DiarizerError::processingFailed("Speaker mask holds no frames");
        }
        const std::span<float> maskData = maskArray->storage<float>();
        // Zeroing first clears rows 1 and 2 and anything left by the previous mask. Only row 0 is
        // written, and the frames after validFrames come from the repeat.
        std::fill(maskData.begin(), maskData.end(), 0.0f);
        std::copy_n(mask.begin(), validFrames, maskData.begin());
        repeatByDoubling(maskData.data(), validFrames, frames);

        const ZeroCopyDiarizerFeatureProvider input(
            {{"waveform", MLFeatureValue(waveform)}, {"mask", MLFeatureValue(maskArray)}});
        const auto prediction = wespeakerModel_->prediction(input);
        const auto output = prediction ? prediction->featureValue("embedding") : std::nullopt;
        // A missing prediction or a non-array output costs that mask its embedding, replaced by
        // zeros, but does not stop the call.
        if (!output || !output->multiArrayValue()) {
            logger_.warning("Embedding model gave no \"embedding\" output; using zeros");
            embeddings.emplace_back(embeddingSize, 0.0f);
            continue;
        }
        // Only row 0 is read, since only row 0 of the mask holds the speaker.
        embeddings.push_back(extractEmbeddingOptimized(*output->multiArrayValue(), 0));
    }
    return embeddings;
}

void EmbeddingExtractor::fillWaveformBuffer(std::span<const float> audio, MLMultiArray& buffer) {
    // Rows are whole tiles long, so flat positions run from row to row without padding.
    static_assert(waveformLength % ANEMemoryOptimizer::aneTileSize == 0);
    const std::size_t capacity = waveformRows * waveformLength;
    // first() caps the copy at the buffer's 480,000 values.
    ANEMemoryOptimizer::optimizedCopy(audio.first(std::min(audio.size(), capacity)), buffer, 0, /*pad=*/false);
    // A short clip repeats instead of trailing zeros: the model pools over the whole window, and silence would
    // dilute the voice.
    if (audio.size() < waveformLength) {
        // A 60,000-sample clip copies 60,000 values up to 120,000, then 40,000 more up to 160,000.
        // An empty clip is left as copied.
        repeatByDoubling(buffer.storage<float>().data(), audio.size(), waveformLength);
    }
}

std::vector<float> EmbeddingExtractor::extractEmbeddingOptimized(const MLMultiArray& output,
                                                                 std::size_t speakerIndex) {
    // One embedding per row: a row shorter than 256 would mix the speakers' rows.
    const auto& shape = output.shape();
    // The row count below divides by shape.back(), which this check guarantees is at least 256.
    const bool longEnough = !shape.empty() && shape.back() >= static_cast<std::int64_t>(embeddingSize);
    if (!longEnough || speakerIndex >= output.count() / static_cast<std::size_t>(shape.back())) {
        throw DiarizerError::processingFailed("Embedding output \"embedding\" has shape " + describeShape(shape) +
                                              ", expected at least 256 values per row");
    }
    const auto rowLength = static_cast<std::size_t>(shape.back());
    // The count requested ends at the wanted row's 256th value, and erase keeps only the last 256.
    // For row 1 of rows 300 long, 556 values are read and positions 300 to 555 are kept.
    std::vector<float> values = readFloat32Values(output, speakerIndex * rowLength + embeddingSize, "embedding");
    values.erase(values.begin(), values.end() - static_cast<std::ptrdiff_t>(embeddingSize));
    return values;
}

}  // namespace sonoscribe
