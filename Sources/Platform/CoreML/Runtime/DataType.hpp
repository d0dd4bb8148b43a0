#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sonoscribe::mil {

// Element types of the MIL text format. Runtime tensors use the byte-sized ones; sub-byte and 64-bit
// types only occur in constants and are converted when a program is prepared.
enum class DataType {
    Bool,
    String,
    Float16,
    Float32,
    Float64,
    BFloat16,
    Int4,
    Int8,
    Int16,
    Int32,
    Int64,
    UInt1,
    UInt2,
    UInt3,
    UInt4,
    UInt6,
    UInt8,
    UInt16,
    UInt32,
    UInt64,
};

// The MIL spelling ("fp16", "int32", ...) of a type and back; nullopt for an unknown spelling.
std::string_view dataTypeName(DataType type);
std::optional<DataType> dataTypeFromName(std::string_view name);

// Bytes per element of the types a runtime tensor can hold; 0 for String and sub-byte types.
std::size_t elementSize(DataType type);
// Bits per element in a packed weight blob (1..64); 0 for String.
unsigned elementBits(DataType type);

bool isFloatType(DataType type);

}  // namespace sonoscribe::mil
