/*
 * Turns program constants into runtime tensors: inline numbers go through a float64 tensor into
 * their runtime type, and weight blobs become views of the weight file when type and alignment
 * allow, otherwise copies that are converted, with sub-byte codes unpacked to int32. Blob tensors
 * are shared through ConstantCache under a key of file identity, offset and type; quantized
 * weights stay a view of their codes beside their scales and offsets.
 */
#include "Platform/CoreML/Runtime/ConstantDecoder.hpp"

#include <cstring>

#include "Platform/CoreML/Runtime/ConstantCache.hpp"
#include "Platform/CoreML/Runtime/RuntimeError.hpp"

namespace sonoscribe::mil {

namespace {

// Unpacks LSB-first sub-byte elements into one int32 each (int4 sign-extended).
Tensor unpackSubByte(const WeightFile::Blob& blob, DataType type, const Shape& shape) {
    // Element i occupies bits i*bits through i*bits+bits-1 of the blob, least significant first;
    // for int4 at i = 3 these are bits 12 to 15, the high nibble of byte 1.
    const unsigned bits = elementBits(type);
    Tensor result = Tensor::allocate(DataType::Int32, shape);
    const auto* bytes = static_cast<const std::uint8_t*>(blob.data);
    auto* target = result.mutableData<std::int32_t>();
    for (std::int64_t i = 0; i < result.count(); ++i) {
        std::uint32_t value = 0;
        for (unsigned b = 0; b < bits; ++b) {
            const std::uint64_t bit = static_cast<std::uint64_t>(i) * bits + b;
            value |= static_cast<std::uint32_t>((bytes[bit / 8] >> (bit % 8)) & 1u) << b;
        }
        // Int4 codes with the top bit set are negative: 0b1010 (10) becomes 10 - 16 = -6; unsigned
        // types keep their value.
        if (type == DataType::Int4 && (value & 0x8u)) {
            target[i] = static_cast<std::int32_t>(value) - 16;
        } else {
            target[i] = static_cast<std::int32_t>(value);
        }
    }
    return result;
}

Tensor blobTensor(const WeightFile::Blob& blob, DataType type, const Shape& shape,
                  const std::shared_ptr<const WeightFile>& file) {
    // Types whose bit width is not a whole number of bytes report size 0 and are unpacked instead.
    if (elementSize(type) == 0) return unpackSubByte(blob, type, shape);
    const DataType target = runtimeType(type);
    const std::size_t size = elementSize(type);
    const bool aligned = reinterpret_cast<std::uintptr_t>(blob.data) % size == 0;
    // No copy only when no conversion is needed and the blob address is a multiple of the element
    // size; the view keeps `file` alive as its storage.
    if (target == type && aligned) return Tensor::view(type, shape, file, blob.data);
    // Copy into aligned storage of the stored type, then widen or narrow to the runtime type.
    Tensor stored = Tensor::allocate(type, shape);
    std::memcpy(stored.mutableRawData(), blob.data, stored.byteSize());
    return stored.converted(target);
}

}  // namespace

DataType runtimeType(DataType type) {
    if (type == DataType::Float16 || type == DataType::Float32 || type == DataType::Bool) return type;
    if (type == DataType::Float64 || type == DataType::BFloat16) return DataType::Float32;
    // Every other integer type, signed or unsigned of any width, becomes int32.
    return DataType::Int32;
}

Shape knownShape(const TypeSpec& type, const std::string& where) {
    Shape shape;
    for (std::int64_t dim : type.dims) {
        if (dim < 0) throw RuntimeError(where + ": a constant needs a fully known shape, not " + type.toString());
        shape.push_back(dim);
    }
    return shape;
}

std::string constantKey(const ConstantValue& value) {
    // Small inline values are keyed by their bytes so that equal ones share one decoded copy; a larger value
    // would cost more to spell out than sharing it saves.
    constexpr std::size_t kMostInlineBytes = 1024;
    if (!value.cacheKey.empty()) return value.cacheKey;
    if (value.isString) {
        std::string text = "strings[";
        // Each string is prefixed by its length, so {"ab","c"} keys as strings[2:ab1:c] and never
        // collides with {"a","bc"}.
        for (const std::string& each : value.strings) text += std::to_string(each.size()) + ":" + each;
        return text + "]";
    }
    if (value.tensor.byteSize() > kMostInlineBytes) return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text = std::string(dataTypeName(value.tensor.dtype())) + shapeString(value.tensor.shape()) + ":";
    const auto* bytes = static_cast<const unsigned char*>(value.tensor.rawData());
    for (std::size_t i = 0; i < value.tensor.byteSize(); ++i) {
        // Two lowercase hex digits per byte, high nibble first, after the type name and shape.
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

ConstantValue ConstantDecoder::literal(const Literal& literal, const std::string& where) const {
    ConstantValue value;
    if (literal.kind == Literal::Kind::Dict || !literal.type.isTensor()) {
        throw RuntimeError(where + ": unsupported constant of type " + literal.type.toString());
    }
    if (literal.type.dtype == DataType::String) {
        value.isString = true;
        value.strings = literal.strings;
    } else if (literal.kind == Literal::Kind::Blob) {
        const Shape shape = knownShape(literal.type, where);
        try {
            const std::shared_ptr<const WeightFile> file = bundle_.weightFile(literal.blobPath);
            const WeightFile::Blob blob =
                file->blob(literal.blobOffset, literal.type.dtype, static_cast<std::uint64_t>(elementCount(shape)));
            // Without a file identity the key stays empty and ConstantCache decodes the blob for
            // this program alone.
            if (!file->identity().empty()) {
                value.cacheKey = "blob " + file->identity() + "@" + std::to_string(literal.blobOffset) + " " +
                                 literal.type.toString();
            }
            value.tensor = ConstantCache::shared().obtain(
                value.cacheKey, [&] { return blobTensor(blob, literal.type.dtype, shape, file); });
        } catch (const RuntimeError& error) {
            // Errors from the weight file or decoding are rethrown with `where` prefixed;
            // knownShape above already adds it itself.
            throw RuntimeError(where + ": " + error.what());
        }
    } else {
        Shape shape;
        // A constant of unknown length takes its length from the number list; the shape is set
        // before the rank check, which rejects any rank but 1.
        if (literal.type.hasUnknownDims()) {
            shape = {static_cast<std::int64_t>(literal.numbers.size())};
            if (literal.type.dims.size() != 1) {
                throw RuntimeError(where + ": a constant needs a fully known shape, not " + literal.type.toString());
            }
        } else {
            shape = knownShape(literal.type, where);
        }
        Tensor tensor = Tensor::allocate(runtimeType(literal.type.dtype), shape);
        Tensor doubles = Tensor::allocate(DataType::Float64, shape);
        if (!literal.numbers.empty()) {
            // Literal numbers are held as doubles, so they are copied into a float64 tensor and
            // converted once to the runtime type.
            std::memcpy(doubles.mutableRawData(), literal.numbers.data(), literal.numbers.size() * sizeof(double));
        }
        value.tensor = doubles.converted(tensor.dtype());
    }
    return value;
}

ConstantValue ConstantDecoder::quantizedWeights(const Literal& codes, const Shape& shape,
                                                const std::vector<float>& scales, const std::vector<float>& offsets,
                                                const TypeSpec& denseType, const std::string& key) const {
    const std::shared_ptr<const WeightFile> file = bundle_.weightFile(codes.blobPath);
    const WeightFile::Blob blob =
        file->blob(codes.blobOffset, codes.type.dtype, static_cast<std::uint64_t>(elementCount(shape)));
    ConstantValue value;
    // The codes stay a view of the mapped file in their stored type; nothing is widened here.
    Tensor view = Tensor::view(codes.type.dtype, shape, file, blob.data);
    value.quantized = std::make_shared<QuantizedWeights>(std::move(view), scales, offsets);
    value.denseType = denseType.dtype;
    // The key needs both the file identity and `key`, and includes the dense type so one blob read
    // as different dense types gets distinct keys.
    if (!file->identity().empty() && !key.empty()) {
        value.cacheKey = key + " blob " + file->identity() + "@" + std::to_string(codes.blobOffset) + " " +
                         codes.type.toString() + " as " + denseType.toString();
    }
    return value;
}

}  // namespace sonoscribe::mil
