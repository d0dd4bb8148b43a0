/*
 * Encodes text as SentencePiece token ids. The constructor builds an id lookup keyed by NFC piece
 * text and records the longest piece in scalars. encode prefixes U+2581 and turns spaces into it,
 * and viterbiDecode finds the best-scoring cover by dynamic programming over scalar boundaries.
 * When no cover exists, fallbackEncode takes over scalar by scalar.
 */
#include "Sonoscribe/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace {

constexpr std::string_view kWordMarker = "\u2581";

// Byte offset of every scalar of valid UTF-8, then the text's length.
std::vector<std::size_t> scalarOffsets(std::string_view text) {
    std::vector<std::size_t> offsets;
    offsets.reserve(text.size() + 1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A byte starts a scalar unless it is a continuation byte of the form 10xxxxxx.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) offsets.push_back(i);
    }
    offsets.push_back(text.size());
    return offsets;
}

}  // namespace

SentencePieceTokenizer::SentencePieceTokenizer(std::string_view modelData)
    : pieces_(SentencePieceProto::parse(modelData)) {
    if (pieces_.empty()) throw SentencePieceProto::ParseError(SentencePieceProto::ParseError::Kind::invalidData);
    pieceToId_.reserve(pieces_.size());
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        // insert_or_assign lets the later of two equivalent pieces keep the key; the length is
        // measured on the piece as written, not its NFC form.
        pieceToId_.insert_or_assign(UnicodeText::nfc(pieces_[i].piece), static_cast<std::int64_t>(i));
        maxPieceLength_ = std::max(maxPieceLength_, UnicodeText::scalars(pieces_[i].piece).size());
    }
}

std::optional<std::int64_t> SentencePieceTokenizer::id(std::string_view text) const {
    auto found = pieceToId_.find(text);
    if (found == pieceToId_.end()) {
        // NFC is computed only when the exact text misses, and if composing changes nothing the
        // first lookup already gave the answer.
        const std::string composed = UnicodeText::nfc(text);
        if (composed == text) return std::nullopt;
        found = pieceToId_.find(composed);
        if (found == pieceToId_.end()) return std::nullopt;
    }
    return found->second;
}

std::vector<std::int64_t> SentencePieceTokenizer::encode(std::string_view text) const {
    if (text.empty()) return {};
    std::string marked(kWordMarker);
    // Only the ASCII space becomes a marker, while tabs and other blanks stay as text: "a b"
    // becomes "▁a▁b".
    for (const char c : text) {
        if (c == ' ') {
            marked += kWordMarker;
        } else {
            marked += c;
        }
    }
    return viterbiDecode(marked);
}

std::vector<std::int64_t> SentencePieceTokenizer::viterbiDecode(std::string_view text) const {
    // Ill-formed bytes are replaced first so that the offsets below mark whole scalars.
    const std::string valid = UnicodeText::validUTF8(text);
    const std::string_view markedText = valid;
    const std::vector<std::size_t> offsets = scalarOffsets(markedText);
    // best[i] is the top total score of a cover of the first i scalars, and back[i] holds its last
    // piece and where that piece starts.
    const std::size_t n = offsets.size() - 1;
    if (n == 0) return {};
    constexpr float kUnreached = -std::numeric_limits<float>::infinity();
    std::vector<float> best(n + 1, kUnreached);
    std::vector<std::pair<std::int64_t, std::size_t>> back(n + 1, {0, 0});
    best[0] = 0;
    for (std::size_t start = 0; start < n; ++start) {
        if (best[start] == kUnreached) continue;
        // No substring longer than the longest piece can match, which bounds the inner loop.
        const std::size_t longest = std::min(maxPieceLength_, n - start);
        for (std::size_t length = 1; length <= longest; ++length) {
            const std::size_t end = start + length;
            const auto piece = id(markedText.substr(offsets[start], offsets[end] - offsets[start]));
            if (!piece) continue;
            // Strictly better only: among equal scores the earliest start (the longest last piece) stays.
            const float candidate = pieces_[static_cast<std::size_t>(*piece)].score + best[start];
            if (best[end] < candidate) {
                best[end] = candidate;
                back[end] = {*piece, start};
            }
        }
    }
    // An unreached end means some stretch matches no piece at any length.
    if (best[n] == kUnreached) return fallbackEncode(markedText);
    std::vector<std::int64_t> ids;
    // Each step jumps to the start of the last piece; position 0 ends the walk, since best[0] is
    // the seed every path grows from.
    for (std::size_t position = n; position > 0; position = back[position].second) {
        ids.push_back(back[position].first);
    }
    std::reverse(ids.begin(), ids.end());
    return ids;
}

std::vector<std::int64_t> SentencePieceTokenizer::fallbackEncode(std::string_view text) const {
    const std::string valid = UnicodeText::validUTF8(text);
    const std::string_view markedText = valid;
    const std::vector<std::size_t> offsets = scalarOffsets(markedText);
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
        const std::string_view scalar = markedText.substr(offsets[i], offsets[i + 1] - offsets[i]);
        if (const auto piece = id(scalar)) ids.push_back(*piece);
    }
    return ids;
}

}  // namespace sonoscribe
