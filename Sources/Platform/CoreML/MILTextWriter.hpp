#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/CoreML/Runtime/DataType.hpp"

namespace sonoscribe {

// Writes the ML Program message of a package's model.mlmodel as the MIL text our runtime parses (model.mil),
// as the platform's compiler does: one function per program function, its body the block specialised for the
// function's opset, weight-file constants kept as BLOBFILE references. Every read is bounds-checked; anything
// malformed or unsupported throws mil::RuntimeError naming `where`.
class MILTextWriter {
public:
    explicit MILTextWriter(std::string where) : where_(std::move(where)) {}

    // The whole "program(…) { func … }" text of a serialized Program message.
    std::string program(std::string_view bytes);

private:
    struct TensorType {
        mil::DataType dtype = mil::DataType::Float32;
        std::vector<std::int64_t> dims;  // -1 where the size is not fixed
        std::string spelling;            // as the text writes it: "tensor<fp16, [1, ?]>" or "state<…>"
    };

    std::string function(const std::string& name, std::string_view bytes, bool& ios18);
    static std::string identifier(const std::string& name, const std::string& what);
    // "{ statements } -> (outputs)", its inputs written by the caller.
    std::string block(std::string_view bytes, const std::string& what, int indent, int depth);
    std::vector<std::string> blockInputs(std::string_view bytes, const std::string& what);
    std::string operation(std::string_view bytes, const std::string& scope, int indent, int depth);
    std::string argument(const std::string& op, const std::string& name, std::string_view bytes,
                         const std::string& what);
    // "type name" of a NamedValueType.
    std::string namedType(std::string_view bytes, const std::string& what);
    TensorType valueType(std::string_view bytes, const std::string& what);
    TensorType tensorType(std::string_view bytes, const std::string& what);
    // A Value: a typed immediate or a weight-file reference.
    std::string value(std::string_view bytes, const std::string& what);
    std::string tensorValue(std::string_view bytes, const TensorType& type, const std::string& what);
    // Little-endian packed elements; sub-byte types fill each byte from its least
    // significant bit.
    static void unpackBytes(std::string_view bytes, const TensorType& type, std::uint64_t count,
                            std::vector<std::string>& items, const std::string& what);

    std::string where_;
};

}  // namespace sonoscribe
