#pragma once

#include <string>
#include <vector>

#include "Platform/CoreML/Runtime/MILProgram.hpp"
#include "Platform/CoreML/Runtime/ModelBundle.hpp"
#include "Platform/CoreML/Runtime/OpContext.hpp"

namespace sonoscribe::mil {

// Decodes the constants a program writes into the values its kernels read: strings, inline numbers and
// weight-file blobs. A blob stored in its runtime element type at an aligned offset is a view of the mapped
// weight file, not a copy; blobs are shared through ConstantCache by file, offset and type, so the programs
// of one model hold each weight once. Failures throw RuntimeError prefixed with `where`.
class ConstantDecoder {
public:
    explicit ConstantDecoder(const ModelBundle& bundle) : bundle_(bundle) {}

    ConstantValue literal(const Literal& literal, const std::string& where) const;

    // The 8-bit weights of blob `codes`, of `shape` (rows first, one scale and one offset per row), kept as
    // stored: a view of the weight file that products widen as they read it, and that is made dense (of
    // `denseType`) only for other consumers. `key` names the scales and offsets in the cache key; empty
    // when they cannot be named, and the weights are then not shared.
    ConstantValue quantizedWeights(const Literal& codes, const Shape& shape, const std::vector<float>& scales,
                                   const std::vector<float>& offsets, const TypeSpec& denseType,
                                   const std::string& key) const;

private:
    const ModelBundle& bundle_;
};

// Runtime element type of a constant: integers widen or narrow to int32 and fp64 to fp32, as the
// converter does for runtime tensors; fp16, fp32 and bool stay as they are.
DataType runtimeType(DataType type);

// The dims of `type`, all of which must be known.
Shape knownShape(const TypeSpec& type, const std::string& where);

// What names a constant's value in a cache key: its own key, or for a small inline value the value itself;
// empty when neither can name it.
std::string constantKey(const ConstantValue& value);

}  // namespace sonoscribe::mil
