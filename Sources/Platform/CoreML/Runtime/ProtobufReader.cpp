/*
 * Decodes the protobuf wire format without a schema. next splits a message into numbered fields
 * whose length-delimited payloads are string_views into the same buffer. The ProtobufField
 * accessors check the wire type before returning a payload. Every failure goes through fail, which
 * throws RuntimeError with the caller's description in front of the problem.
 */
#include "Platform/CoreML/Runtime/ProtobufReader.hpp"

#include "Platform/CoreML/Runtime/RuntimeError.hpp"

namespace sonoscribe::mil {

void ProtobufReader::fail(const std::string& what, const std::string& problem) {
    throw RuntimeError(what + " " + problem);
}

std::string ProtobufField::asText(const std::string& what) const {
    if (wire != Wire::Bytes) ProtobufReader::fail(what, "has a string of the wrong wire type");
    return std::string(bytes);
}

std::string_view ProtobufField::asMessage(const std::string& what) const {
    if (wire != Wire::Bytes) ProtobufReader::fail(what, "has a message of the wrong wire type");
    return bytes;
}

std::uint64_t ProtobufField::asNumber(const std::string& what) const {
    if (wire != Wire::Varint) ProtobufReader::fail(what, "has a number of the wrong wire type");
    return value;
}

// Field 1 is the key and field 2 the value; other fields are skipped, a repeated field overwrites
// the earlier one, and a missing part stays empty.
std::pair<std::string, std::string_view> ProtobufField::asMapEntry(const std::string& what) const {
    ProtobufReader reader(asMessage(what), what);
    std::pair<std::string, std::string_view> entry;
    for (ProtobufField inner; reader.next(inner);) {
        if (inner.number == 1) entry.first = inner.asText(what);
        if (inner.number == 2) entry.second = inner.asMessage(what);
    }
    return entry;
}

// Base-128 with the low 7-bit group first and the high bit marking that more bytes follow. For
// example, bytes 0xAC 0x02 give 0x2C | (0x02 << 7) = 300. Shifts 0 through 63 allow at most 10
// bytes, and a tenth byte that still sets the high bit fails.
std::uint64_t ProtobufReader::varint() {
    std::uint64_t result = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
        if (position_ >= data_.size()) fail(what_, "is truncated");
        const auto byte = static_cast<unsigned char>(data_[position_++]);
        result |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return result;
    }
    fail(what_, "is malformed (a varint longer than 10 bytes)");
}

std::uint64_t ProtobufReader::fixed(std::size_t width) {
    // Comparing against the remaining byte count avoids overflowing position_ + width; the bytes
    // are then assembled little-endian.
    if (data_.size() - position_ < width) fail(what_, "is truncated");
    std::uint64_t result = 0;
    for (std::size_t i = 0; i < width; ++i) {
        result |= static_cast<std::uint64_t>(static_cast<unsigned char>(data_[position_ + i])) << (8 * i);
    }
    position_ += width;
    return result;
}

// Reads one element of a packed list; length-delimited values cannot be packed, so Bytes falls
// through to the failure.
std::uint64_t ProtobufReader::scalar(ProtobufField::Wire wire) {
    switch (wire) {
    case ProtobufField::Wire::Varint: return varint();
    case ProtobufField::Wire::Fixed64: return fixed(8);
    case ProtobufField::Wire::Fixed32: return fixed(4);
    case ProtobufField::Wire::Bytes: break;
    }
    fail(what_, "has a packed list of length-delimited values");
}

// The key's low 3 bits are the wire type and the rest are the field number; for example, key 0x12
// is field 2 with wire type 2. Numbers of 0 or above 2^29 - 1 are refused.
bool ProtobufReader::next(ProtobufField& field) {
    if (atEnd()) return false;
    const std::uint64_t key = varint();
    const std::uint64_t number = key >> 3;
    if (number == 0 || number > 0x1FFFFFFF) fail(what_, "is malformed (field number " + std::to_string(number) + ")");
    // Resetting clears the value or bytes left over from a previous field, so only the payload of
    // this field's wire type is set.
    field = ProtobufField{};
    field.number = static_cast<std::uint32_t>(number);
    switch (key & 7) {
    case 0:
        field.wire = ProtobufField::Wire::Varint;
        field.value = varint();
        break;
    case 1:
        field.wire = ProtobufField::Wire::Fixed64;
        field.value = fixed(8);
        break;
    case 5:
        field.wire = ProtobufField::Wire::Fixed32;
        field.value = fixed(4);
        break;
    case 2: {
        field.wire = ProtobufField::Wire::Bytes;
        const std::uint64_t length = varint();
        // The length is checked against the remaining bytes before slicing, so the payload never
        // reaches past the message.
        if (length > data_.size() - position_) fail(what_, "is truncated");
        field.bytes = data_.substr(position_, static_cast<std::size_t>(length));
        position_ += static_cast<std::size_t>(length);
        break;
    }
    default: fail(what_, "is malformed (wire type " + std::to_string(key & 7) + ")");
    }
    return true;
}

}  // namespace sonoscribe::mil
