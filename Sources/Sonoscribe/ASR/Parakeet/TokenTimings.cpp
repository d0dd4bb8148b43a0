/*
 * Turns decoder token ids into text and per-token timings, scores a whole utterance's confidence,
 * and strips the tokens a new chunk repeats from the previous one. Text comes from joining
 * vocabulary pieces and replacing the word mark with a space. Timings sort the tokens by emission
 * frame, shift them back by an emission delay read from the environment, and take each token's end
 * from its duration or from the next token's start. Deduplication first drops a lone repeated
 * punctuation token, then tries an exact suffix-prefix overlap, then a bounded run near the start
 * of the chunk.
 */
#include "Sonoscribe/ASR/Parakeet/TokenTimings.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include "Sonoscribe/ASR/Parakeet/ASRConfig.hpp"
#include "Sonoscribe/ASR/Parakeet/SequenceMatcher.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"

namespace sonoscribe {

namespace {

constexpr std::string_view kWordMark = ASRConstants::sentencePieceWordBoundary;

// Scans byte by byte. Wherever the multi-byte mark starts, it emits one space and skips the mark's
// bytes; other bytes are copied unchanged. For example, a mark, "the", a mark and "cat" become "
// the cat".
std::string replaceWordMarks(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, kWordMark.size(), kWordMark) == 0) {
            result.push_back(' ');
            i += kWordMark.size();
        } else {
            result.push_back(text[i++]);
        }
    }
    return result;
}

// A whole base-10 integer with one optional sign, or the default of one frame.
std::int64_t emissionDelayFrames() {
    // Read on each call, so a change to the variable takes effect on the next timing run.
    const char* raw = std::getenv("TDT_EMISSION_DELAY_FRAMES");
    if (raw == nullptr) {
        return 1;
    }
    std::string_view text(raw);
    // from_chars takes a leading '-' but not a '+'; once the '+' is stripped, "+-1" must not pass as -1.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return 1;
        }
    }
    if (text.empty()) {
        return 1;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing characters, overflow or no digits at all fall back to 1 rather than a partial
    // value; for example, "2x" gives 1.
    if (error != std::errc() || end != text.data() + text.size()) {
        return 1;
    }
    return value;
}

bool isBlankOrTab(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

std::string normalizedTimingToken(std::string_view piece) {
    return replaceWordMarks(piece);
}

std::string convertTokensToText(std::span<const std::int64_t> ids, const Vocabulary& vocabulary) {
    std::string joined;
    for (std::int64_t id : ids) {
        if (auto piece = vocabulary.find(id); piece != vocabulary.end()) {
            joined += piece->second;
        }
    }
    std::string text = replaceWordMarks(joined);
    // Only spaces and tabs are trimmed, so a line break at either end survives.
    const auto first = std::find_if_not(text.begin(), text.end(), isBlankOrTab);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), isBlankOrTab).base();
    // All-blank text leaves first at or past last, which gives an empty string.
    return first < last ? std::string(first, last) : std::string();
}

std::vector<TokenTiming> createTokenTimings(std::span<const std::int64_t> tokenIds,
                                            std::span<const std::int64_t> timestamps,
                                            std::span<const float> confidences,
                                            std::span<const std::int64_t> tokenDurations,
                                            const Vocabulary& vocabulary) {
    // If any token lacks a timestamp or a confidence, no timings are produced at all; only the
    // durations may be shorter than the ids.
    if (tokenIds.empty() || timestamps.size() != tokenIds.size() || confidences.size() != tokenIds.size()) {
        return {};
    }
    const bool durationsSupplied = !tokenDurations.empty();
    // When durations are supplied, tokens beyond the last duration are dropped; for example, 5 ids
    // with 3 durations give 3 timings.
    const std::size_t count = durationsSupplied ? std::min(tokenIds.size(), tokenDurations.size()) : tokenIds.size();

    struct Entry {
        std::int64_t tokenId;
        std::int64_t timestamp;
        float confidence;
        std::int64_t duration;
    };
    std::vector<Entry> entries;
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        entries.push_back({tokenIds[i], timestamps[i], confidences[i], durationsSupplied ? tokenDurations[i] : 0});
    }
    // A stable sort keeps the decoder's order among tokens emitted on the same frame.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.timestamp < b.timestamp; });

    constexpr double frame = ASRConstants::secondsPerEncoderFrame;
    const std::int64_t delay = emissionDelayFrames();
    // With the default delay of 1 and frame length f, a token on frame 5 starts at 4f, and one on
    // frame 0 starts at 0.
    auto startOf = [&](std::int64_t timestamp) {
        // The delay never moves a token before the start of the audio.
        return static_cast<double>(std::max<std::int64_t>(0, timestamp - delay)) * frame;
    };

    std::vector<TokenTiming> timings;
    timings.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        const double start = startOf(entry.timestamp);
        double end = start + frame;
        // A duration of 0 or less, or no durations at all, falls back to the next-token rule. A
        // duration still gives at least one frame; for example, 3 frames end at start plus 3f.
        if (durationsSupplied && entry.duration >= 1) {
            end = start + std::max(frame, static_cast<double>(entry.duration) * frame);
        } else if (i + 1 < entries.size()) {
            // Until the next token starts, and at least one frame when both share a frame.
            end = std::max(start + frame, startOf(entries[i + 1].timestamp));
        }
        // Ids missing from the vocabulary still get a timing, with the text "token_" followed by
        // the id.
        const auto piece = vocabulary.find(entry.tokenId);
        std::string text = piece != vocabulary.end() ? normalizedTimingToken(piece->second)
                                                     : "token_" + std::to_string(entry.tokenId);
        timings.push_back({std::move(text), entry.tokenId, start, end, entry.confidence});
    }
    return timings;
}

float calculateConfidence(std::int64_t tokenCount, bool isEmpty, std::span<const float> tokenConfidences,
                          const AppLogger& logger) {
    // Empty text takes priority over any confidences given.
    if (isEmpty) {
        return ASRConstants::minConfidence;
    }
    if (tokenConfidences.empty() || static_cast<std::int64_t>(tokenConfidences.size()) != tokenCount) {
        logger.warning("Expected token confidences but got none - this should not happen");
        return 0.5f;
    }
    float sum = 0;
    for (float confidence : tokenConfidences) {
        sum += confidence;
    }
    // tokenCount equals the confidence count by this point and that count is non-zero, so the
    // division is never by zero.
    float mean = sum / static_cast<float>(tokenCount);
    // A NaN mean becomes the maximum, and the result is then clamped into [minConfidence,
    // maxConfidence]; for example, a mean of 1.3 gives the maximum and 0.02 gives the minimum.
    mean = std::isnan(mean) ? ASRConstants::maxConfidence : std::min(mean, ASRConstants::maxConfidence);
    return std::max(mean, ASRConstants::minConfidence);
}

DeduplicatedTokens removeDuplicateTokenSequence(std::span<const std::int64_t> previous,
                                                std::span<const std::int64_t> current, std::int64_t maxOverlap,
                                                std::int64_t boundarySearchFrames, const AppLogger& logger) {
    std::int64_t carried = 0;
    // A punctuation mark repeated alone at the seam: the searches below report runs of two or more only.
    if (!previous.empty() && !current.empty() && previous.back() == current.front() &&
        std::ranges::find(ASRConstants::punctuationTokens, current.front()) != std::end(ASRConstants::punctuationTokens)) {
        // Later searches run on what is left, and carried adds this token back into removedCount.
        current = current.subspan(1);
        carried = 1;
    }
    const auto same = [](std::int64_t a, std::int64_t b) { return a == b; };
    // Drops the first `dropped` tokens of current (after any punctuation removal) and reports the
    // total removed, including the carried token.
    auto remainder = [&](std::int64_t dropped) {
        const auto from = current.begin() + static_cast<std::ptrdiff_t>(dropped);
        return DeduplicatedTokens{std::vector<std::int64_t>(from, current.end()), dropped + carried};
    };

    // An exact overlap of up to maxOverlap tokens is tried before the looser search; its length is
    // the number of leading tokens to drop.
    if (auto match = SequenceMatcher::findSuffixPrefixMatch(previous, current, maxOverlap, same)) {
        logger.debug("Found exact suffix-prefix overlap of length " + std::to_string(match->length));
        return remainder(match->length);
    }
    // The bounded search looks at no more than 15 tokens of previous, or fewer when previous is
    // shorter.
    const std::int64_t maxSearchLength = std::min<std::int64_t>(static_cast<std::int64_t>(previous.size()), 15);
    if (auto match = SequenceMatcher::findBoundedSubstringMatch(previous, current, maxSearchLength,
                                                                boundarySearchFrames, same)) {
        logger.debug("Found duplicate sequence length=" + std::to_string(match->length) +
                     " at currStart=" + std::to_string(match->rightStartIndex) +
                     " (boundarySearch=" + std::to_string(boundarySearchFrames) + ")");
        // Drops everything up to the end of the match, including any tokens of current before it;
        // for example, a match of length 3 starting at index 2 drops 5.
        return remainder(match->rightStartIndex + match->length);
    }
    // With no match, current is kept whole, apart from any carried punctuation token.
    return remainder(0);
}

}  // namespace sonoscribe
