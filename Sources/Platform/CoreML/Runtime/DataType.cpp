/*
 * Maps each element type to its printed name and bit width through one table, from which byte
 * size, lookup by type or by name and the float test are answered.
 */
#include "Platform/CoreML/Runtime/DataType.hpp"

#include <array>
#include <utility>

namespace sonoscribe::mil {

namespace {

struct TypeInfo {
    DataType type;
    std::string_view name;
    unsigned bits;
};

// Bits per element; string has 0 and several types are narrower than a byte, so elementSize
// reports 0 for those.
constexpr std::array<TypeInfo, 20> kTypes{{
    {DataType::Bool, "bool", 8},       {DataType::String, "string", 0}, {DataType::Float16, "fp16", 16},
    {DataType::Float32, "fp32", 32},   {DataType::Float64, "fp64", 64}, {DataType::BFloat16, "bf16", 16},
    {DataType::Int4, "int4", 4},       {DataType::Int8, "int8", 8},     {DataType::Int16, "int16", 16},
    {DataType::Int32, "int32", 32},    {DataType::Int64, "int64", 64},  {DataType::UInt1, "uint1", 1},
    {DataType::UInt2, "uint2", 2},     {DataType::UInt3, "uint3", 3},   {DataType::UInt4, "uint4", 4},
    {DataType::UInt6, "uint6", 6},     {DataType::UInt8, "uint8", 8},   {DataType::UInt16, "uint16", 16},
    {DataType::UInt32, "uint32", 32},  {DataType::UInt64, "uint64", 64},
}};

const TypeInfo& info(DataType type) {
    for (const TypeInfo& entry : kTypes) {
        if (entry.type == type) return entry;
    }
    // A type missing from the table falls back to the bool entry rather than failing.
    return kTypes[0];
}

}  // namespace

std::string_view dataTypeName(DataType type) { return info(type).name; }

std::optional<DataType> dataTypeFromName(std::string_view name) {
    for (const TypeInfo& entry : kTypes) {
        if (entry.name == name) return entry.type;
    }
    return std::nullopt;
}

std::size_t elementSize(DataType type) {
    const unsigned bits = info(type).bits;
    // Widths not divisible by 8 give 0, e.g. 4 bits for int4, while 16 bits give 2.
    return bits % 8 == 0 ? bits / 8 : 0;
}

unsigned elementBits(DataType type) { return info(type).bits; }

bool isFloatType(DataType type) {
    return type == DataType::Float16 || type == DataType::Float32 || type == DataType::Float64 ||
           type == DataType::BFloat16;
}

}  // namespace sonoscribe::mil
