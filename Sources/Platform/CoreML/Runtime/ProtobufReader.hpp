#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace sonoscribe::mil {

// One field of a protobuf message as it appears on the wire.
struct ProtobufField {
    enum class Wire { Varint = 0, Fixed64 = 1, Bytes = 2, Fixed32 = 5 };
    std::uint32_t number = 0;
    Wire wire = Wire::Varint;
    std::uint64_t value = 0;  // Varint, Fixed64 and Fixed32 payloads
    std::string_view bytes;   // length-delimited payload: a nested message, a
                              // string or a packed list

    // The payload read as the given kind; a field of another wire type throws RuntimeError naming `what`.
    std::string asText(const std::string& what) const;
    std::string_view asMessage(const std::string& what) const;
    std::uint64_t asNumber(const std::string& what) const;
    // An entry of a map<string, message>: its key (1) and value (2).
    std::pair<std::string, std::string_view> asMapEntry(const std::string& what) const;
};

// Walks the fields of one serialized protobuf message without a schema. Every
// read is bounds-checked; a truncated or malformed message throws RuntimeError
// naming `what`.
class ProtobufReader {
public:
    ProtobufReader(std::string_view message, std::string what) : data_(message), what_(std::move(what)) {}

    // The next field, or false at the end of the message.
    bool next(ProtobufField& field);

    // Packed or unpacked repeated scalars: calls add(raw) per element of a field
    // of the given element wire type (Varint, Fixed32 or Fixed64).
    template <typename Add>
    static void forEachScalar(const ProtobufField& field, ProtobufField::Wire elementWire, const std::string& what,
                              Add&& add) {
        if (field.wire == elementWire) {
            add(field.value);
            return;
        }
        if (field.wire != ProtobufField::Wire::Bytes) fail(what, "has a field of the wrong wire type");
        ProtobufReader packed(field.bytes, what);
        while (!packed.atEnd())
            add(packed.scalar(elementWire));
    }

    bool atEnd() const { return position_ >= data_.size(); }
    [[noreturn]] static void fail(const std::string& what, const std::string& problem);

private:
    std::uint64_t varint();
    std::uint64_t fixed(std::size_t width);
    std::uint64_t scalar(ProtobufField::Wire wire);

    std::string_view data_;
    std::size_t position_ = 0;
    std::string what_;
};

}  // namespace sonoscribe::mil
