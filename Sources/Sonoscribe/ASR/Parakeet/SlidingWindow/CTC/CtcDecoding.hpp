#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonoscribe {

// Free CTC decoders. Vocabularies map token ids to pieces whose word starts carry U+2581; ids without a piece are
// skipped. Nothing here keeps state, so any thread may call at any time.

using CtcVocabulary = std::unordered_map<std::int64_t, std::string>;

// The SentencePiece word-start mark U+2581.
inline constexpr std::string_view kCtcWordBoundary = "\xE2\x96\x81";

// What decoded text loses at both ends.
enum class CtcTextTrim {
    blanks,      // Zs and the tab; line breaks stay
    whiteSpace,  // every White_Space character: Zs, Zl, Zp, the tab, U+000A to U+000D and U+0085
};

// Token ids to text: the pieces of the known ids joined, each U+2581 turned into one space (runs are kept), then
// trimmed at both ends.
std::string decodeCtcTokenIds(std::span<const std::int64_t> ids, const CtcVocabulary& vocabulary,
                              CtcTextTrim trim = CtcTextTrim::blanks);

// Best token of every frame (the first maximum, so ties and NaN keep the lower index), repeats collapsed, blanks
// dropped, then decodeCtcTokenIds. An empty frame is skipped and does not separate two equal tokens. A blank id
// outside the vocabulary (such as -1) makes no token a blank.
std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                            std::int64_t blankId);
// The same over frames of `width` consecutive values (row-major; a partial last frame is ignored).
std::string ctcGreedyDecode(std::span<const float> logProbs, std::size_t width, const CtcVocabulary& vocabulary,
                            std::int64_t blankId);

// The same over a [batch, T, V] float32 or float16 array, batch 0, read through its strides. A frame's token is
// the first index whose value is strictly greater than -inf and every value before it (token 0 for a frame of
// -inf or NaN, and for every frame when V is 0); no frame is skipped. Throws ASRError::processingFailed naming
// the shape and type for any other array.
std::string ctcGreedyDecode(const MLMultiArray& logProbs, const CtcVocabulary& vocabulary, std::int64_t blankId,
                            CtcTextTrim trim = CtcTextTrim::blanks);

// Batch 0 of a [batch, T, V] float32 or float16 array as T frames of V floats, read through the strides. Throws
// ASRError::processingFailed naming `operation`, the shape and the type for any other array.
std::vector<std::vector<float>> ctcFrames(const MLMultiArray& logProbs, std::string_view operation);

}  // namespace sonoscribe
