/*
 * Turns CTC frame scores into text. Greedy decoding takes each frame's best id, CollapsedIds drops
 * blanks and repeats, and decodeCtcTokenIds maps the remaining ids to pieces, replacing each
 * word-boundary mark with a space before trimming. ctcFrames checks that the array is a
 * three-dimensional float array and copies batch 0 into one vector per frame. Those frames feed
 * both the array overload of greedy decoding and the beam search.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"

#include <algorithm>
#include <limits>

#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace {

// Index of the first value strictly greater than `best` and every value before it, from `begin` on; 0 if none.
std::int64_t firstMaximum(std::span<const float> frame, std::size_t begin, float best) {
    // bestIndex starts at 0 to match callers that pass frame[0] as best and begin at 1. Only a
    // strictly greater value moves the index, so [0.1, 0.5, 0.5] gives 1, and a frame with nothing
    // above frame[0] gives 0.
    std::size_t bestIndex = 0;
    for (std::size_t v = begin; v < frame.size(); ++v) {
        if (frame[v] > best) {
            best = frame[v];
            bestIndex = v;
        }
    }
    return static_cast<std::int64_t>(bestIndex);
}

// CTC collapsing: a token is emitted unless it is the blank or repeats the previous frame's token.
class CollapsedIds {
public:
    explicit CollapsedIds(std::int64_t blankId) : blankId_(blankId) {}
    void add(std::int64_t token) {
        // previous_ is updated even for blanks, so a blank between two equal tokens lets the
        // second one emit: 5, 5, blank, 5 gives 5, 5.
        if (token != blankId_ && token != previous_) {
            ids_.push_back(token);
        }
        previous_ = token;
    }
    const std::vector<std::int64_t>& ids() const { return ids_; }

private:
    std::int64_t blankId_;
    // -1 matches no non-negative id, so the first non-negative, non-blank token always emits.
    std::int64_t previous_ = -1;
    std::vector<std::int64_t> ids_;
};

}  // namespace

std::string decodeCtcTokenIds(std::span<const std::int64_t> ids, const CtcVocabulary& vocabulary,
                              CtcTextTrim trim) {
    std::string text;
    for (const std::int64_t id : ids) {
        const auto found = vocabulary.find(id);
        if (found == vocabulary.end()) {
            // Ids missing from the vocabulary are skipped and add nothing to the text.
            continue;
        }
        const std::string_view piece = found->second;
        for (std::size_t at = 0; at < piece.size();) {
            // compare stops at the piece's end, so a shorter tail simply fails to match; each mark
            // becomes one space, so the mark followed by "hi" gives " hi".
            if (piece.compare(at, kCtcWordBoundary.size(), kCtcWordBoundary) == 0) {
                text += ' ';
                at += kCtcWordBoundary.size();
            } else {
                text += piece[at++];
            }
        }
    }
    // Trimming removes the leading space of the first word. CtcTextTrim::blanks trims only
    // horizontal white space, so line breaks at the ends are kept.
    return std::string(UnicodeText::trimmed(
        text, trim == CtcTextTrim::blanks ? UnicodeText::isHorizontalWhiteSpace : UnicodeText::isWhiteSpace));
}

std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                            std::int64_t blankId) {
    CollapsedIds collapsed(blankId);
    for (const auto& frame : logProbs) {
        // Empty frames are skipped instead of reading frame[0].
        if (!frame.empty()) {
            collapsed.add(firstMaximum(frame, 1, frame[0]));
        }
    }
    return decodeCtcTokenIds(collapsed.ids(), vocabulary);
}

std::string ctcGreedyDecode(std::span<const float> logProbs, std::size_t width, const CtcVocabulary& vocabulary,
                            std::int64_t blankId) {
    CollapsedIds collapsed(blankId);
    // Only whole frames are read, so 10 values at width 4 give two frames and the last 2 values
    // are ignored. A width of 0 decodes nothing.
    for (std::size_t at = 0; width > 0 && logProbs.size() - at >= width; at += width) {
        const auto frame = logProbs.subspan(at, width);
        collapsed.add(firstMaximum(frame, 1, frame[0]));
    }
    return decodeCtcTokenIds(collapsed.ids(), vocabulary);
}

std::string ctcGreedyDecode(const MLMultiArray& logProbs, const CtcVocabulary& vocabulary, std::int64_t blankId,
                            CtcTextTrim trim) {
    CollapsedIds collapsed(blankId);
    for (const auto& frame : ctcFrames(logProbs, "CTC greedy decoding")) {
        // Starting from -inf with begin 0 lets index 0 win on its own value; a frame with no value
        // above -inf gives 0.
        collapsed.add(firstMaximum(frame, 0, -std::numeric_limits<float>::infinity()));
    }
    return decodeCtcTokenIds(collapsed.ids(), vocabulary, trim);
}

std::vector<std::vector<float>> ctcFrames(const MLMultiArray& logProbs, std::string_view operation) {
    const auto& shape = logProbs.shape();
    const auto dataType = logProbs.dataType();
    // The batch must be non-empty because batch 0 is read.
    const bool readable = (dataType == MLMultiArrayDataType::float32 || dataType == MLMultiArrayDataType::float16) &&
                          shape.size() == 3 && shape[0] >= 1;
    if (!readable) {
        throw ASRError::processingFailed(
            std::string(operation) +
            " needs a [batch, frames, vocabulary] float32 or float16 array with a batch of at least 1, got " +
            describeShape(shape) + " " + describe(dataType));
    }
    const auto frames = static_cast<std::size_t>(shape[1]);
    const auto values = static_cast<std::size_t>(shape[2]);
    // Batch 0 is the first frames x values elements in C order.
    const std::vector<float> flat = readFloat32Values(logProbs, frames * values, operation);
    // Each frame copies its own row: frame t = 2 with 5 values takes flat[10] through flat[14].
    std::vector<std::vector<float>> result(frames);
    for (std::size_t t = 0; t < frames; ++t) {
        result[t].assign(flat.begin() + static_cast<std::ptrdiff_t>(t * values),
                         flat.begin() + static_cast<std::ptrdiff_t>((t + 1) * values));
    }
    return result;
}

}  // namespace sonoscribe
