#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sonoscribe::test {

// Serializes protobuf messages field by field, for tests that build model
// packages by hand:
//
//     ProtobufWriter feature;
//     feature.string(1, "x").message(3, type);
class ProtobufWriter {
public:
    ProtobufWriter& varint(std::uint32_t field, std::uint64_t value);
    ProtobufWriter& fixed32(std::uint32_t field, std::uint32_t value);
    ProtobufWriter& float32(std::uint32_t field, float value);
    ProtobufWriter& fixed64(std::uint32_t field, std::uint64_t value);
    ProtobufWriter& string(std::uint32_t field, std::string_view value);
    ProtobufWriter& message(std::uint32_t field, const ProtobufWriter& nested) { return string(field, nested.data_); }
    // A map<string, message> entry.
    ProtobufWriter& entry(std::uint32_t field, std::string_view key, const ProtobufWriter& value);

    // Pieces of malformed messages: a bare key of any wire type, a bare varint, raw bytes.
    ProtobufWriter& key(std::uint32_t field, std::uint32_t wireType);
    ProtobufWriter& rawVarint(std::uint64_t value);
    ProtobufWriter& bytes(std::string_view value);

    const std::string& data() const { return data_; }

private:
    void raw(std::uint64_t value);

    std::string data_;
};

}  // namespace sonoscribe::test
