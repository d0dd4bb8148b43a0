#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Sonoscribe/TTS/PocketTTS/Tokenizer/SentencePieceProto.hpp"

namespace sonoscribe {

// A unigram SentencePiece encoder: the marked text ("▁" before it and for every space) is covered by the
// highest-scoring sequence of vocabulary pieces. Pieces match by canonical equivalence (a decomposed "é" matches
// the piece "é"), as texts compare in the models' own tooling; no other normalisation is applied.
// Immutable after construction; encode() may run from any number of threads.
class SentencePieceTokenizer {
public:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    using PieceIds = std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>>;

    // Parses a model file. Throws SentencePieceProto::ParseError unchanged, and invalidData for a file without
    // pieces (there would be nothing to encode with).
    explicit SentencePieceTokenizer(std::string_view modelData);

    // The vocabulary in file order; an index is a token id.
    const std::vector<SentencePieceProto::Piece>& pieces() const noexcept { return pieces_; }
    // Piece text (canonically composed) to id; of equivalent texts the later piece wins.
    const PieceIds& pieceToId() const noexcept { return pieceToId_; }
    // Unicode scalars of the longest piece text.
    std::size_t maxPieceLength() const noexcept { return maxPieceLength_; }

    // The id of a piece text, or none.
    std::optional<std::int64_t> id(std::string_view text) const;

    // Token ids of a text in order; never fails. Text no piece sequence covers is encoded scalar by scalar, and
    // scalars without a piece are dropped.
    std::vector<std::int64_t> encode(std::string_view text) const;
    // The best segmentation of an already marked text; when none covers it, the per-scalar fallback.
    std::vector<std::int64_t> viterbiDecode(std::string_view markedText) const;
    // One id per scalar that is a piece of its own; other scalars are skipped.
    std::vector<std::int64_t> fallbackEncode(std::string_view markedText) const;

private:
    std::vector<SentencePieceProto::Piece> pieces_;
    PieceIds pieceToId_;
    std::size_t maxPieceLength_ = 0;
};

}  // namespace sonoscribe
