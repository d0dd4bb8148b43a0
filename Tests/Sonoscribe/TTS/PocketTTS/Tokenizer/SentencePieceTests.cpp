/*
 * Builds SentencePiece model files by hand with ProtobufWriter, then checks the parser and the
 * tokenizer. parse keeps only the piece text and score of each top-level field 1 entry, with later
 * fields replacing earlier ones, skips every other field and wire type, and throws a ParseError
 * with a kind for malformed input. The tokenizer builds an id lookup that matches canonically
 * equivalent text, refuses a model with no pieces, and encodes by the best-scoring segmentation,
 * falling back to one piece per scalar.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Sonoscribe/TTS/PocketTTS/Tokenizer/SentencePieceProto.hpp"
#include "Sonoscribe/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"
#include "Support/ProtobufWriter.hpp"

namespace sonoscribe {
namespace {

using test::ProtobufWriter;
using Kind = SentencePieceProto::ParseError::Kind;
using Piece = SentencePieceProto::Piece;

// In an entry, field 1 is the piece text, field 2 its score and field 3 its kind; the kind
// defaults to 1.
ProtobufWriter entry(const std::string& piece, float score, int kind = 1) {
    return ProtobufWriter().string(1, piece).float32(2, score).varint(3, static_cast<std::uint64_t>(kind));
}

// Each pair becomes one field-1 entry of the top-level message, with the default kind.
std::string model(const std::vector<std::pair<std::string, float>>& pieces) {
    ProtobufWriter file;
    for (const auto& [piece, score] : pieces) file.message(1, entry(piece, score));
    return file.data();
}

// Returns the kind of the ParseError that parse throws, or nullopt when the data parses.
std::optional<Kind> parseFailure(const std::string& data) {
    try {
        SentencePieceProto::parse(data);
    } catch (const SentencePieceProto::ParseError& error) {
        return error.kind();
    }
    return std::nullopt;
}

TEST(SentencePieceProto, ReadsOnlyPieceTextsAndScores) {
    ProtobufWriter file;
    file.message(2, ProtobufWriter().string(1, "trainer").varint(7, 3))  // settings are skipped
        .varint(1, 5)                                                   // field 1 of another wire type too
        .message(1, entry("<unk>", 0, 2))
        .message(1, ProtobufWriter().string(1, "old").string(1, "\u2581new").float32(2, 1).float32(2, -2.5f)
                        .fixed64(9, 42).fixed32(10, 7).varint(11, ~std::uint64_t{0}))
        .message(1, ProtobufWriter().varint(3, 3))  // no text, no score
        .message(3, ProtobufWriter().string(1, "nmt_nfkc"));
    EXPECT_EQ(SentencePieceProto::parse(file.data()),
              (std::vector<Piece>{{"<unk>", 0}, {"\u2581new", -2.5f}, {"", 0}}));
    // Empty data is a valid model with no pieces.
    EXPECT_TRUE(SentencePieceProto::parse("").empty());
}

TEST(SentencePieceProto, RefusesMalformedFiles) {
    const std::string valid = model({{"\u2581hello", -1}, {"world", -2}});
    // Nine 0xFF bytes followed by 0x01 make a ten-byte varint that ends on its last byte; the
    // final check accepts it, while ten 0xFF bytes keep going and are refused.
    const std::string tenByteVarint = std::string(9, '\xFF') + '\x01';
    struct Case {
        const char* name;
        std::string data;
        Kind kind;
    };
    const Case cases[] = {
        {"group at the top", ProtobufWriter().key(4, 3).data(), Kind::invalidData},
        {"end-group in an entry", ProtobufWriter().message(1, ProtobufWriter().key(5, 4)).data(), Kind::invalidData},
        {"undefined wire type", ProtobufWriter().key(2, 6).data(), Kind::invalidData},
        {"ten-byte varint that goes on", ProtobufWriter().key(2, 0).bytes(std::string(10, '\xFF')).data(),
         Kind::invalidData},
        {"length past the signed range", ProtobufWriter().key(2, 2).rawVarint(std::uint64_t{1} << 63).data(),
         Kind::invalidData},
        {"cut inside an entry", valid.substr(0, valid.size() - 3), Kind::unexpectedEnd},
        {"cut inside a key", valid + "\x80", Kind::unexpectedEnd},
        {"fixed32 cut short", ProtobufWriter().key(2, 5).bytes("ab").data(), Kind::unexpectedEnd},
        {"fixed64 cut short", ProtobufWriter().key(2, 1).bytes("abcd").data(), Kind::unexpectedEnd},
        // The piece claims 5 bytes; the entry holds 2 more, the file 8 more.
        {"field past its entry",
         ProtobufWriter().key(1, 2).rawVarint(4).key(1, 2).rawVarint(5).bytes("ab").data() + "abcdefgh",
         Kind::unexpectedEnd},
        {"piece not UTF-8", ProtobufWriter().message(1, ProtobufWriter().string(1, "\xC3\x28")).data(),
         Kind::invalidUtf8},
        {"piece with a surrogate", ProtobufWriter().message(1, ProtobufWriter().string(1, "\xED\xA0\x80")).data(),
         Kind::invalidUtf8},
    };
    // Each failure message names its case.
    for (const Case& c : cases) EXPECT_EQ(parseFailure(c.data), c.kind) << c.name;
    EXPECT_EQ(parseFailure(ProtobufWriter().key(2, 0).bytes(tenByteVarint).data()), std::nullopt);
}

TEST(SentencePieceTokenizer, BuildsTheLookupAndRefusesAnEmptyVocabulary) {
    const SentencePieceTokenizer tokenizer(model({{"x", -1}, {"\u2581ab\u00E9", -2}, {"x", -3}}));
    EXPECT_EQ(tokenizer.pieces().size(), 3u);
    EXPECT_EQ(tokenizer.maxPieceLength(), 4u);
    EXPECT_EQ(tokenizer.id("x"), 2);  // the later duplicate wins
    EXPECT_EQ(tokenizer.id("\u2581abe\u0301"), 1);  // canonically equivalent text
    EXPECT_EQ(tokenizer.id("y"), std::nullopt);
    // Neither empty data nor a file holding only a non-piece field yields any piece, and the
    // constructor refuses both with invalidData.
    for (const std::string& data : {std::string(), ProtobufWriter().message(2, ProtobufWriter().varint(1, 1)).data()}) {
        try {
            const SentencePieceTokenizer refused(data);
            ADD_FAILURE() << "an empty vocabulary was accepted";
        } catch (const SentencePieceProto::ParseError& error) {
            EXPECT_EQ(error.kind(), Kind::invalidData);
        }
    }
}

TEST(SentencePieceTokenizer, EncodesWithTheBestScoringSegmentation) {
    // Ids: 0 "<s>" (control), 1 "▁", 2 "a", 3 "b", 4 "▁a", 5 "ab", 6 "▁hello", 7 "hel", 8 "lo", 9 "é", 10 "c".
    ProtobufWriter file;
    // Ids follow insertion order, so the control piece gets id 0 and the later pieces get ids 1 to
    // 10.
    file.message(1, entry("<s>", 0, 3));
    for (const auto& [piece, score] : std::vector<std::pair<std::string, float>>{
             {"\u2581", -1}, {"a", -1}, {"b", -1}, {"\u2581a", -2}, {"ab", -2}, {"\u2581hello", -3}, {"hel", -1},
             {"lo", -1}, {"\u00E9", -1}, {"c", -1}}) {
        file.message(1, entry(piece, score));
    }
    const SentencePieceTokenizer tokenizer(file.data());
    struct Case {
        const char* text;
        std::vector<std::int64_t> ids;
    };
    const Case cases[] = {
        {"", {}},
        {" ", {1, 1}},
        {"  a", {1, 1, 4}},  // two spaces, two markers: no collapsing
        // "▁ab": ▁|ab, ▁a|b and ▁|a|b all score -3; at every end the earliest start (longest last piece) stays.
        {"ab", {1, 5}},
        {"hello", {6}},        // ▁hello and ▁|hel|lo both score -3: the single piece starts earliest
        {"<s>a", {1, 0, 2}},   // a control piece matches its literal text
        {"e\u0301", {1, 9}},   // decomposed input matches the composed piece
        // "d" has no piece: the whole marked text falls back to one piece per scalar, dropping the unknown one.
        {"ab d c", {1, 2, 3, 1, 1, 10}},
        {"\U0001F600", {1}},
    };
    // encode adds a leading marker and maps each space to one marker, so " " gives ids 1 and 1,
    // while empty text gives no ids at all; the emoji has no piece and is dropped, leaving only
    // the marker.
    for (const Case& c : cases) EXPECT_EQ(tokenizer.encode(c.text), c.ids) << c.text;
    // fallbackEncode takes text that already carries the marker and maps each scalar to its own
    // piece.
    EXPECT_EQ(tokenizer.fallbackEncode("\u2581ab"), (std::vector<std::int64_t>{1, 2, 3}));
}

}  // namespace
}  // namespace sonoscribe
