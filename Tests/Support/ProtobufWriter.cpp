/*
 * Appends protobuf wire-format bytes to one growing string: each field writer emits a key (the
 * field number shifted left three bits, ORed with the wire type) and then its payload. A nested
 * message or map entry is serialized in its own writer and copied in as a length-delimited field,
 * so it must be complete before it is passed. The key, rawVarint and bytes calls emit pieces
 * without a matching payload, for building malformed input.
 */
#include "Support/ProtobufWriter.hpp"

#include <bit>

namespace sonoscribe::test {

// Base-128 varint: 150 is written as 0x96 (the low seven bits with the continuation bit) followed
// by 0x01.
void ProtobufWriter::raw(std::uint64_t value) {
    while (value >= 0x80) {
        data_ += static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    data_ += static_cast<char>(value);
}

ProtobufWriter& ProtobufWriter::varint(std::uint32_t field, std::uint64_t value) {
    // Wire type 0 for varints, so the key is just the shifted field number.
    raw(std::uint64_t{field} << 3);
    raw(value);
    return *this;
}

ProtobufWriter& ProtobufWriter::fixed32(std::uint32_t field, std::uint32_t value) {
    raw((std::uint64_t{field} << 3) | 5);
    // Fixed-width values are written little-endian, lowest byte first.
    for (int k = 0; k < 4; ++k) data_ += static_cast<char>((value >> (8 * k)) & 0xFF);
    return *this;
}

ProtobufWriter& ProtobufWriter::float32(std::uint32_t field, float value) {
    // bit_cast keeps the float's exact bit pattern, including NaN payloads and negative zero.
    return fixed32(field, std::bit_cast<std::uint32_t>(value));
}

ProtobufWriter& ProtobufWriter::fixed64(std::uint32_t field, std::uint64_t value) {
    raw((std::uint64_t{field} << 3) | 1);
    for (int k = 0; k < 8; ++k) data_ += static_cast<char>((value >> (8 * k)) & 0xFF);
    return *this;
}

ProtobufWriter& ProtobufWriter::key(std::uint32_t field, std::uint32_t wireType) {
    raw((std::uint64_t{field} << 3) | wireType);
    return *this;
}

ProtobufWriter& ProtobufWriter::rawVarint(std::uint64_t value) {
    raw(value);
    return *this;
}

ProtobufWriter& ProtobufWriter::bytes(std::string_view value) {
    data_ += value;
    return *this;
}

ProtobufWriter& ProtobufWriter::string(std::uint32_t field, std::string_view value) {
    raw((std::uint64_t{field} << 3) | 2);
    // The length prefix counts bytes, so embedded zero bytes and nested messages pass through
    // unchanged.
    raw(value.size());
    data_ += value;
    return *this;
}

ProtobufWriter& ProtobufWriter::entry(std::uint32_t field, std::string_view key, const ProtobufWriter& value) {
    // A map entry is a nested message holding the key as field 1 and the value as field 2.
    return message(field, ProtobufWriter().string(1, key).message(2, value));
}

}  // namespace sonoscribe::test
