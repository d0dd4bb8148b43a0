/*
 * Decodes the protocol-buffer wire format of a SentencePiece model. parse walks the top-level
 * fields with a Scanner and hands the bytes of each field-1 entry to parseEntry. parseEntry scans
 * them with a fresh Scanner bounded by that entry, and every other field is skipped by wire type.
 * Each failure is a ParseError whose message comes from describe for its Kind.
 */
#include "Sonoscribe/TTS/PocketTTS/Tokenizer/SentencePieceProto.hpp"

#include <bit>
#include <cstdint>
#include <limits>

#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace {

using Kind = SentencePieceProto::ParseError::Kind;

// A value outside the three enumerators falls through to the generic message below.
const char* describe(Kind kind) {
    switch (kind) {
        case Kind::invalidData:
            return "SentencePiece model: invalid data";
        case Kind::unexpectedEnd:
            return "SentencePiece model: unexpected end of data";
        case Kind::invalidUtf8:
            return "SentencePiece model: a piece is not valid UTF-8";
    }
    return "SentencePiece model: parse error";
}

// Scans fields of one message within [offset, limit).
class Scanner {
public:
    // The scanner only views `data`, so the buffer must outlive it and every string_view it
    // returns; the callers here always start at 0 with the view's size as limit.
    Scanner(std::string_view data, std::size_t offset, std::size_t limit)
        : data_(data), offset_(offset), limit_(limit) {}

    bool atEnd() const { return offset_ >= limit_; }
    std::size_t offset() const { return offset_; }

    // Little-endian base 128: each byte adds its low seven bits at 7*index, and a clear high bit
    // ends the number; bytes 0xAC 0x02 give 0x2C | (2 << 7) = 300.
    std::uint64_t varint() {
        std::uint64_t value = 0;
        for (int index = 0; index < 10; ++index) {
            if (offset_ >= limit_) throw SentencePieceProto::ParseError(Kind::unexpectedEnd);
            const auto byte = static_cast<std::uint8_t>(data_[offset_++]);
            if (index == 9) {
                // The tenth byte only supplies bit 63.
                if ((byte & 0x80) != 0) throw SentencePieceProto::ParseError(Kind::invalidData);
                // Bits of the tenth byte above bit 0 are dropped, not rejected.
                return value | (std::uint64_t{byte & 1u} << 63);
            }
            value |= std::uint64_t{byte & 0x7Fu} << (7 * index);
            if ((byte & 0x80) == 0) return value;
        }
        throw SentencePieceProto::ParseError(Kind::invalidData);
    }

    // Advances past `count` bytes, which must lie within the limit.
    std::string_view take(std::uint64_t count) {
        // Comparing against limit minus offset cannot overflow, as a sum with a huge count could;
        // offset never passes limit because every advance is checked first.
        if (count > limit_ - offset_) throw SentencePieceProto::ParseError(Kind::unexpectedEnd);
        const std::string_view bytes = data_.substr(offset_, static_cast<std::size_t>(count));
        offset_ += static_cast<std::size_t>(count);
        return bytes;
    }

    std::string_view lengthDelimited() {
        const std::uint64_t length = varint();
        if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw SentencePieceProto::ParseError(Kind::invalidData);
        }
        return take(length);
    }

    // Skips a field of `wireType` whose key has been read; returns its bytes for fixed and delimited types.
    std::string_view skip(std::uint64_t wireType) {
        // Wire types 3 and 4 (groups), 6 and 7 reach the default and are rejected.
        switch (wireType) {
            case 0:
                varint();
                return {};
            case 1:
                return take(8);
            case 2:
                return lengthDelimited();
            case 5:
                return take(4);
            default:
                throw SentencePieceProto::ParseError(Kind::invalidData);
        }
    }

private:
    std::string_view data_;
    std::size_t offset_;
    std::size_t limit_;
};

// A later field 1 or 2 overwrites an earlier one; unknown fields, and fields 1 or 2 with another
// wire type, are skipped, so a missing field keeps the Piece default.
SentencePieceProto::Piece parseEntry(std::string_view entry) {
    SentencePieceProto::Piece piece;
    Scanner scanner(entry, 0, entry.size());
    while (!scanner.atEnd()) {
        const std::uint64_t key = scanner.varint();
        const std::uint64_t field = key >> 3;
        const std::uint64_t wireType = key & 7;
        const std::string_view bytes = scanner.skip(wireType);
        if (field == 1 && wireType == 2) {
            if (!UnicodeText::isValidUTF8(bytes)) throw SentencePieceProto::ParseError(Kind::invalidUtf8);
            piece.piece = std::string(bytes);
        } else if (field == 2 && wireType == 5) {
            std::uint32_t bits = 0;
            // Fixed32 is little-endian, so reading bytes 3 down to 0 rebuilds the word: bytes 00
            // 00 80 3F give 0x3F800000, a score of 1.0.
            for (int k = 3; k >= 0; --k) bits = (bits << 8) | static_cast<std::uint8_t>(bytes[k]);
            piece.score = std::bit_cast<float>(bits);
        }
    }
    return piece;
}

}  // namespace

SentencePieceProto::ParseError::ParseError(Kind kind) : std::runtime_error(describe(kind)), kind_(kind) {}

// Only top-level field 1 with wire type 2 yields a piece; its bytes are parsed on their own, so a
// truncation inside an entry reports unexpectedEnd against that entry.
std::vector<SentencePieceProto::Piece> SentencePieceProto::parse(std::string_view data) {
    std::vector<Piece> pieces;
    Scanner scanner(data, 0, data.size());
    while (!scanner.atEnd()) {
        const std::uint64_t key = scanner.varint();
        const std::uint64_t wireType = key & 7;
        const std::string_view bytes = scanner.skip(wireType);
        if ((key >> 3) == 1 && wireType == 2) pieces.push_back(parseEntry(bytes));
    }
    return pieces;
}

}  // namespace sonoscribe
