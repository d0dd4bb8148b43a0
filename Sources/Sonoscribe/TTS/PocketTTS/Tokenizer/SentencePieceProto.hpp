#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sonoscribe {

// Reader of the vocabulary of a SentencePiece model file ("tokenizer.model", protocol-buffer wire format): the
// piece texts and scores of the top-level field 1 entries, in file order. Everything else, normaliser and
// training settings included, is skipped by wire type.
struct SentencePieceProto {
    struct Piece {
        std::string piece;  // empty when the entry gives none
        float score = 0;    // 0 when the entry gives none

        bool operator==(const Piece&) const = default;
    };

    class ParseError : public std::runtime_error {
    public:
        enum class Kind { invalidData, unexpectedEnd, invalidUtf8 };
        explicit ParseError(Kind kind);
        Kind kind() const noexcept { return kind_; }

    private:
        Kind kind_;
    };

    // The pieces of a model file; an empty buffer has none. Throws ParseError: invalidData for a group or
    // undefined wire type, a ten-byte varint that goes on, or a length past the signed 64-bit range;
    // unexpectedEnd for anything that runs past the data or its entry; invalidUtf8 for a piece text.
    static std::vector<Piece> parse(std::string_view data);
};

}  // namespace sonoscribe
