#include "Support/ProtobufWriter.hpp"

namespace sonoscribe::test {

void ProtobufWriter::raw(std::uint64_t value) {
    while (value >= 0x80) {
        data_ += static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    data_ += static_cast<char>(value);
}

ProtobufWriter& ProtobufWriter::varint(std::uint32_t field, std::uint64_t value) {
    raw(std::uint64_t{field} << 3);
    raw(value);
    return *this;
}

ProtobufWriter& ProtobufWriter::string(std::uint32_t field, std::string_view value) {
    raw((std::uint64_t{field} << 3) | 2);
    raw(value.size());
    data_ += value;
    return *this;
}

ProtobufWriter& ProtobufWriter::entry(std::uint32_t field, std::string_view key, const ProtobufWriter& value) {
    return message(field, ProtobufWriter().string(1, key).message(2, value));
}

}  // namespace sonoscribe::test
