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
    ProtobufWriter& string(std::uint32_t field, std::string_view value);
    ProtobufWriter& message(std::uint32_t field, const ProtobufWriter& nested) { return string(field, nested.data_); }
    // A map<string, message> entry.
    ProtobufWriter& entry(std::uint32_t field, std::string_view key, const ProtobufWriter& value);

    const std::string& data() const { return data_; }

private:
    void raw(std::uint64_t value);

    std::string data_;
};

}  // namespace sonoscribe::test
