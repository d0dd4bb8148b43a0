/*
 * Validates Core ML output arrays and copies their frames into contiguous float32 arrays for a
 * streaming recogniser. It also reads two speech-gate settings from the environment and finds the
 * index of the largest logit. Every reader checks rank and extents, and `withFloats` dispatches on
 * float16 or float32 storage. `copyStrided` then walks elements by the array's per-axis strides,
 * and `MaxSearch` does the same walk while tracking the largest value. Any rejected input funnels
 * through `refuse`, which throws. `extractMelCachePure` keeps a chunk's trailing mel frames in the
 * [1, melFeatures, c] layout that `prependMelCachePure` accepts as the cache for the next chunk.
 */
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualBuffers.hpp"

#include <locale.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Tokenizer.hpp"

namespace sonoscribe {
namespace {

using Buffers = StreamingNemotronMultilingualBuffers;

// Returned by parseVadRmsThreshold for any text it rejects, including numbers outside the open
// range (0, 1).
constexpr float kDefaultThreshold = 0.0f;
// Returned by parseVadHangoverChunks for unset, unparsable, zero or negative text.
constexpr std::int64_t kDefaultHangover = 2;

// The two overloads let one generic loop body read either element type; the uint16 overload treats
// its bits as a half-precision value.
float toFloat(float value) {
    return value;
}
float toFloat(std::uint16_t bits) {
    return halfToFloat(bits);
}

// The message is the name, a space, then the problem, e.g. "Mel cache has shape [...], expected
// [1, at least 80, *]".
[[noreturn]] void refuse(std::string_view name, const std::string& problem) {
    throw ASRError::processingFailed(std::string(name) + " " + problem);
}

// Calls body with the typed storage of a float16 or float32 array; refuses every other element type.
template <typename Body>
void withFloats(const MLMultiArray& array, std::string_view name, Body&& body) {
    // The body is instantiated once per pointer type and receives the array's base storage, so
    // callers index it with element offsets built from strides.
    switch (array.dataType()) {
        case MLMultiArrayDataType::float32: body(static_cast<const float*>(array.dataPointer())); return;
        case MLMultiArrayDataType::float16: body(static_cast<const std::uint16_t*>(array.dataPointer())); return;
        default: refuse(name, "is " + describe(array.dataType()) + ", expected float16 or float32");
    }
}

// Refuses an array that is not [1, at least minimumRows, *] (every extent of axis 0 and 1 above 0).
void requireRank3(const MLMultiArray& array, std::string_view name, std::int64_t minimumRows = 1) {
    // Only axes 0 and 1 are checked; axis 2 may be 0, and extra rows beyond minimumRows are
    // accepted and ignored by the callers.
    if (array.rank() != 3 || array.shape()[0] < 1 || array.shape()[1] < minimumRows) {
        refuse(name, "has shape " + describeShape(array.shape()) + ", expected [1, " +
                         (minimumRows > 1 ? "at least " + std::to_string(minimumRows) : std::string("*")) + ", *]");
    }
}

// A destination of a step copy: float32 and exactly `count` elements in one contiguous run.
float* stepDestination(MLMultiArray& destination, std::int64_t count, std::string_view name) {
    // The shape itself is not checked, only the element count, so writing `count` floats from the
    // base pointer fills the whole buffer whatever its shape.
    if (destination.dataType() != MLMultiArrayDataType::float32 || !destination.isContiguous() ||
        static_cast<std::int64_t>(destination.count()) != count) {
        refuse(name, "step is " + std::to_string(count) + " values wide, its buffer is " +
                         describe(destination.dataType()) + " " + describeShape(destination.shape()));
    }
    return destination.storage<float>().data();
}

void requireFrame(std::int64_t timeIndex, std::int64_t frames, std::string_view name) {
    // Checked before any strided read so that the offset timeIndex * stride stays inside the
    // source.
    if (timeIndex < 0 || timeIndex >= frames) {
        refuse(name, "has no frame " + std::to_string(timeIndex) + " (it has " + std::to_string(frames) + ")");
    }
}

// Copies `count` values spaced `stride` apart into a contiguous float32 run.
void copyStrided(const MLMultiArray& source, std::string_view name, std::size_t offset, std::int64_t count,
                 std::int64_t stride, float* out) {
    withFloats(source, name, [&](const auto* in) {
        // Element i sits at offset + i * stride; a stride of 1 gives a plain contiguous copy.
        for (std::int64_t i = 0; i < count; ++i) out[i] = toFloat(in[offset + static_cast<std::size_t>(i * stride)]);
    });
}

// The first strictly greatest number seen, NaN skipped.
struct MaxSearch {
    // Has no default initialiser: callers set it to their fallback by aggregate initialisation,
    // and it keeps that value if no number is found.
    std::int64_t index;
    bool found = false;
    float best = 0.0f;

    // `count` values spaced `stride` apart, numbered from `firstIndex`.
    template <typename T>
    void scan(const T* data, std::size_t offset, std::int64_t count, std::int64_t stride, std::int64_t firstIndex) {
        for (std::int64_t i = 0; i < count; ++i) {
            const float value = toFloat(data[offset + static_cast<std::size_t>(i * stride)]);
            // The first number is accepted even if negative, and the strict > keeps the earliest
            // of equal maxima: [NaN, 3, 5, 5] with firstIndex 0 gives index 2.
            if (!std::isnan(value) && (!found || value > best)) {
                best = value;
                index = firstIndex + i;
                found = true;
            }
        }
    }
};

}  // namespace

// MARK: - Speech gate

float Buffers::parseVadRmsThreshold(const char* text) {
    // strtof would skip leading whitespace, so text starting with it is rejected here; null and
    // empty text are rejected too.
    if (text == nullptr || *text == '\0' || std::strchr(" \t\n\v\f\r", *text) != nullptr) return kDefaultThreshold;
    // The process locale may use another decimal separator; the setting is always written the C way.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    if (cLocale == nullptr) return kDefaultThreshold;
    char* end = nullptr;
    const float value = strtof_l(text, &end, cLocale);
    // Rejects text with no number and text with trailing characters, e.g. "0.02x".
    if (end == text || *end != '\0') return kDefaultThreshold;
    // "0.02" gives 0.02, while "1", "-0.5" and "inf" give 0; NaN fails both comparisons and also
    // gives 0.
    return value > 0.0f && value < 1.0f ? value : kDefaultThreshold;
}

std::int64_t Buffers::parseVadHangoverChunks(const char* text) {
    if (text == nullptr) return kDefaultHangover;
    // The same grammar as a token id: an optional sign, ASCII digits, within 64 bits.
    const auto value = Tokenizer::parseTokenId(text);
    // "5" gives 5; "0", "-3" and unparsable text give 2.
    return value && *value > 0 ? *value : kDefaultHangover;
}

float Buffers::vadRmsThreshold() {
    // A function-local static, so the environment is read on the first call only and later changes
    // to it are ignored.
    static const float threshold = parseVadRmsThreshold(std::getenv("SONOSCRIBE_VAD_RMS_THRESHOLD"));
    return threshold;
}

std::int64_t Buffers::vadHangoverChunks() {
    static const std::int64_t hangover = parseVadHangoverChunks(std::getenv("SONOSCRIBE_VAD_HANGOVER_CHUNKS"));
    return hangover;
}

// MARK: - Mel cache

std::shared_ptr<MLMultiArray> Buffers::prependMelCachePure(const MLMultiArray* melCache, const MLMultiArray& chunkMel,
                                                           std::int64_t totalMelFrames, std::int64_t melFeatures,
                                                           std::int64_t preEncodeCache) {
    // chunkMel must have at least melFeatures rows; only the first melFeatures are copied.
    requireRank3(chunkMel, "Preprocessor output mel", melFeatures);
    auto result = MLMultiArray::make({1, melFeatures, totalMelFrames}, MLMultiArrayDataType::float32);
    float* out = result->storage<float>().data();
    const auto copyFrames = [&](const MLMultiArray& source, std::string_view name, std::int64_t count,
                                std::int64_t firstFrame) {
        // Strides are in elements; the output is row-major, with totalMelFrames floats per mel
        // row.
        const std::int64_t rowStride = source.strides()[1];
        const std::int64_t frameStride = source.strides()[2];
        for (std::int64_t f = 0; f < melFeatures; ++f) {
            copyStrided(source, name, static_cast<std::size_t>(f * rowStride), count, frameStride,
                        out + f * totalMelFrames + firstFrame);
        }
    };
    if (melCache != nullptr) {
        requireRank3(*melCache, "Mel cache", melFeatures);
        // At most preEncodeCache cache frames are copied, the earliest ones, starting at output
        // frame 0.
        copyFrames(*melCache, "Mel cache", std::min(melCache->shape()[2], preEncodeCache), 0);
    }
    // E.g. totalMelFrames 121, preEncodeCache 9 and a 120-frame chunk: room is 112, so chunk
    // frames 0..111 land at output frames 9..120.
    const std::int64_t room = std::max<std::int64_t>(totalMelFrames - preEncodeCache, 0);
    copyFrames(chunkMel, "Preprocessor output mel", std::min(room, chunkMel.shape()[2]), preEncodeCache);
    return result;
}

std::shared_ptr<MLMultiArray> Buffers::extractMelCachePure(const MLMultiArray& chunkMel, std::int64_t melFeatures,
                                                           std::int64_t preEncodeCache) {
    requireRank3(chunkMel, "Preprocessor output mel", melFeatures);
    const std::int64_t frames = chunkMel.shape()[2];
    // E.g. 120 frames with preEncodeCache 9 keeps frames 111..119; a chunk shorter than
    // preEncodeCache is kept whole.
    const std::int64_t kept = std::min(frames, preEncodeCache);
    auto cache = MLMultiArray::make({1, melFeatures, kept}, MLMultiArrayDataType::float32);
    float* out = cache->storage<float>().data();
    for (std::int64_t f = 0; f < melFeatures; ++f) {
        // The start offset adds (frames - kept) frame strides to select the trailing frames.
        copyStrided(chunkMel, "Preprocessor output mel",
                    static_cast<std::size_t>(f * chunkMel.strides()[1] + (frames - kept) * chunkMel.strides()[2]), kept,
                    chunkMel.strides()[2], out + f * kept);
    }
    return cache;
}

// MARK: - Preprocessor

std::shared_ptr<MLMultiArray> Buffers::createAudioArray(std::span<const float> samples) {
    auto audio = MLMultiArray::make({1, static_cast<std::int64_t>(samples.size())}, MLMultiArrayDataType::float32);
    std::copy(samples.begin(), samples.end(), audio->storage<float>().begin());
    return audio;
}

std::shared_ptr<MLMultiArray> Buffers::runPreprocessorPure(std::span<const float> samples, const MLModel& preprocessor,
                                                           const std::shared_ptr<MLMultiArray>& audioInputBuf,
                                                           const std::shared_ptr<MLMultiArray>& audioLenBuf) {
    const auto count = static_cast<std::int64_t>(samples.size());
    // Reuse needs the audio buffer to match this call's sample count exactly; a chunk of another
    // length gets new arrays instead.
    const bool reuse = audioInputBuf && audioLenBuf && audioInputBuf->rank() == 2 &&
                       audioInputBuf->shape()[1] == count && audioInputBuf->count() == samples.size() &&
                       audioInputBuf->dataType() == MLMultiArrayDataType::float32 && audioInputBuf->isContiguous() &&
                       audioLenBuf->dataType() == MLMultiArrayDataType::int32 && audioLenBuf->count() >= 1;
    std::shared_ptr<MLMultiArray> audio;
    std::shared_ptr<MLMultiArray> length;
    // The caller's buffers are overwritten in place, so the same pair must not feed two calls at
    // once.
    if (reuse) {
        std::copy(samples.begin(), samples.end(), audioInputBuf->storage<float>().begin());
        audioLenBuf->storage<std::int32_t>()[0] = static_cast<std::int32_t>(count);
        audio = audioInputBuf;
        length = audioLenBuf;
    } else {
        audio = createAudioArray(samples);
        length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
        length->storage<std::int32_t>()[0] = static_cast<std::int32_t>(count);
    }
    // The keys must match the preprocessor's input names.
    const MLDictionaryFeatureProvider input(
        std::map<std::string, std::shared_ptr<MLMultiArray>>{{"audio", audio}, {"audio_length", length}});
    const auto output = preprocessor.prediction(input);
    const auto mel = output->featureValue("mel");
    // The mel is returned unchecked; the mel-cache functions validate it when they read it.
    return mel ? mel->multiArrayValue() : nullptr;
}

// MARK: - Encoder and decoder steps

std::int64_t Buffers::encodedFrameCount(const MLMultiArray& encoded) {
    requireRank3(encoded, "Encoder output encoded");
    // The empty body runs only the element-type check, refusing anything but float16 or float32.
    withFloats(encoded, "Encoder output encoded", [](const auto*) {});
    return encoded.shape()[2];
}

void Buffers::fillEncoderStep(MLMultiArray& destination, const MLMultiArray& encoded, std::int64_t timeIndex) {
    requireRank3(encoded, "Encoder output encoded");
    // "encoded" keeps time on axis 2: frame t starts at t * strides[2], and its D values step by
    // strides[1].
    requireFrame(timeIndex, encoded.shape()[2], "Encoder output encoded");
    const std::int64_t width = encoded.shape()[1];
    copyStrided(encoded, "Encoder output encoded", static_cast<std::size_t>(timeIndex * encoded.strides()[2]), width,
                encoded.strides()[1], stepDestination(destination, width, "Encoder output encoded"));
}

void Buffers::fillEncoderProjStep(MLMultiArray& destination, const MLMultiArray& encoderProj, std::int64_t timeIndex) {
    requireRank3(encoderProj, "Encoder output encoder_proj");
    // "encoder_proj" keeps time on axis 1, the opposite of "encoded", so the roles of the two
    // strides swap.
    requireFrame(timeIndex, encoderProj.shape()[1], "Encoder output encoder_proj");
    const std::int64_t width = encoderProj.shape()[2];
    copyStrided(encoderProj, "Encoder output encoder_proj",
                static_cast<std::size_t>(timeIndex * encoderProj.strides()[1]), width, encoderProj.strides()[2],
                stepDestination(destination, width, "Encoder output encoder_proj"));
}

std::shared_ptr<MLMultiArray> Buffers::extractEncoderStep(const MLMultiArray& encoded, std::int64_t timeIndex) {
    requireRank3(encoded, "Encoder output encoded");
    // The rank check comes first because shape()[1] sizes the new array before fillEncoderStep
    // validates anything.
    auto step = MLMultiArray::make({1, encoded.shape()[1], 1}, MLMultiArrayDataType::float32);
    fillEncoderStep(*step, encoded, timeIndex);
    return step;
}

std::shared_ptr<MLMultiArray> Buffers::extractEncoderProjStep(const MLMultiArray& encoderProj, std::int64_t timeIndex) {
    requireRank3(encoderProj, "Encoder output encoder_proj");
    auto step = MLMultiArray::make({1, 1, encoderProj.shape()[2]}, MLMultiArrayDataType::float32);
    fillEncoderProjStep(*step, encoderProj, timeIndex);
    return step;
}

std::shared_ptr<MLMultiArray> Buffers::sliceDecoderOutput(const MLMultiArray& decoderOutput) {
    requireRank3(decoderOutput, "Decoder output decoder_out");
    // requireRank3 does not check axis 2, so an empty position axis is refused here before offset
    // 0 is read.
    if (decoderOutput.shape()[2] < 1) refuse("Decoder output decoder_out", "has no positions");
    const std::int64_t hidden = decoderOutput.shape()[1];
    auto step = MLMultiArray::make({1, hidden, 1}, MLMultiArrayDataType::float32);
    copyStrided(decoderOutput, "Decoder output decoder_out", 0, hidden, decoderOutput.strides()[1],
                step->storage<float>().data());
    return step;
}

// MARK: - Logits

std::int64_t Buffers::findMaxIndex(const MLMultiArray& logits, std::int64_t fallback) {
    MaxSearch search{fallback};
    // A rank-0 array gets inner 0, so nothing is scanned and the fallback is returned.
    const std::int64_t inner = logits.rank() == 0 ? 0 : logits.shape().back();
    const std::int64_t stride = logits.rank() == 0 ? 0 : logits.strides().back();
    std::int64_t rowStart = 0;
    withFloats(logits, "Model output logits", [&](const auto* data) {
        // rowStart numbers each visited row's elements consecutively: in [1, 1, 2, 4], a maximum
        // at column 1 of the second row gives 5 when rows come in C order.
        logits.forEachRow([&](std::size_t offset) {
            search.scan(data, offset, inner, stride, rowStart);
            rowStart += inner;
        });
    });
    return search.index;
}

std::int64_t Buffers::findMaxIndexInRow(const MLMultiArray& logits, std::int64_t row, std::int64_t fallback) {
    // Axis 2 must be non-empty, but only its first position is read, since the offset adds no
    // axis-2 stride.
    if (logits.rank() != 4 || logits.shape()[0] < 1 || logits.shape()[2] < 1 || row < 0 || row >= logits.shape()[1]) {
        refuse("Speculative joint output logits", "has shape " + describeShape(logits.shape()) +
                                                      ", expected [1, K, 1, V] with row " + std::to_string(row));
    }
    MaxSearch search{fallback};
    withFloats(logits, "Speculative joint output logits", [&](const auto* data) {
        // firstIndex 0 makes the result a vocabulary index within the row.
        search.scan(data, static_cast<std::size_t>(row * logits.strides()[1]), logits.shape()[3], logits.strides()[3],
                    0);
    });
    return search.index;
}

void Buffers::fillWindowBatch(MLMultiArray& batch, const MLMultiArray& encoderProj, std::int64_t start,
                              std::int64_t length) {
    requireRank3(encoderProj, "Encoder output encoder_proj");
    // rows is read only for rank 3, so the shape is never indexed past its end before the check
    // below.
    const std::int64_t rows = batch.rank() == 3 ? batch.shape()[1] : 0;
    const std::int64_t width = encoderProj.shape()[2];
    if (batch.rank() != 3 || batch.dataType() != MLMultiArrayDataType::float32 || !batch.isContiguous() ||
        batch.shape()[2] != width || length < 0 || length > rows) {
        refuse("Encoder output encoder_proj",
               "of width " + std::to_string(width) + " does not fit the window batch " + describeShape(batch.shape()));
    }
    // Only the last requested frame is bound-checked; with length 0 nothing is copied and the
    // whole batch is zeroed.
    if (length > 0) requireFrame(start + length - 1, encoderProj.shape()[1], "Encoder output encoder_proj");
    float* out = batch.storage<float>().data();
    for (std::int64_t i = 0; i < length; ++i) {
        copyStrided(encoderProj, "Encoder output encoder_proj",
                    static_cast<std::size_t>((start + i) * encoderProj.strides()[1]), width, encoderProj.strides()[2],
                    out + i * width);
    }
    // Pads the unused rows: with K = 4 and length 3, row 3 becomes W zeros.
    std::fill(out + length * width, out + rows * width, 0.0f);
}

}  // namespace sonoscribe
