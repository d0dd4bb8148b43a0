/*
 * Builds a compiled ML Program bundle in memory and writes it out as files. Declaration calls
 * (input, state, constant, op, beginBlock/endBlock, output) append MIL statement text to
 * statements_ and record each named result's type in declarations_. Large constants are packed
 * into blobs_, the weight-file records that follow its 64-byte header. The literal helpers spell
 * types and values in the dialect chosen by version_, so arguments must come from the same writer.
 * milText, metadataJson and weightFile assemble their outputs from this state on demand, and write
 * saves them, plus a small coremldata.bin, into one folder.
 */
#include "Support/BundleWriter.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <tuple>

#include <nlohmann/json.hpp>

#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/Runtime/ModelBundle.hpp"

namespace sonoscribe::test {

namespace fs = std::filesystem;

namespace {

// An empty list gives an empty string; the separator goes only between parts.
std::string join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? separator : "") + parts[i];
    return text;
}

// Any negative dim prints as "?": {1, -1, 4} with ", " gives "1, ?, 4".
std::string dimsText(const std::vector<std::int64_t>& dims, const std::string& separator) {
    std::vector<std::string> parts;
    for (std::int64_t dim : dims) parts.push_back(dim < 0 ? "?" : std::to_string(dim));
    return join(parts, separator);
}

// Maps MIL dtype spellings to the names the metadata file uses; unknown dtypes pass through
// unchanged.
std::string metadataType(const std::string& dtype) {
    if (dtype == "fp16") return "Float16";
    if (dtype == "fp32") return "Float32";
    if (dtype == "fp64") return "Double";
    if (dtype == "int32") return "Int32";
    if (dtype == "int8") return "Int8";
    return dtype;
}

// Any opset not listed, including later ones, maps to 9.
int formatVersionFor(const std::string& opset) {
    if (opset == "ios15") return 6;
    if (opset == "ios16") return 7;
    if (opset == "ios17") return 8;
    return 9;
}

template <typename T>
void appendValue(std::vector<std::uint8_t>& bytes, T value) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof value);
}

// `base` is where `bytes` starts in the file, so padding aligns file offsets: base 64 with 70
// bytes adds 58 zeros, reaching 192.
void pad64(std::vector<std::uint8_t>& bytes, std::size_t base) {
    while ((base + bytes.size()) % 64 != 0) bytes.push_back(0);
}

}  // namespace

BundleWriter::BundleWriter(MilVersion version, std::string opset) : version_(version), opset_(std::move(opset)) {}

void BundleWriter::input(const std::string& name, const Type& type) { inputs_.push_back({name, type, {}, {}}); }

// Each pair is a lower and upper bound for the dim at the same index; the default type supplies
// the dims written as fixed.
void BundleWriter::rangeInput(const std::string& name, const Type& defaultType,
                              const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges) {
    inputs_.push_back({name, defaultType, ranges, {}});
}

void BundleWriter::enumeratedInput(const std::string& name, const Type& defaultType,
                                   const std::vector<std::vector<std::int64_t>>& shapes) {
    inputs_.push_back({name, defaultType, {}, shapes});
}

void BundleWriter::state(const std::string& name, const Type& type) { states_.push_back({name, type, {}, {}}); }

std::string BundleWriter::number(const std::string& dtype, double value) const {
    if (dtype == "bool") return value != 0.0 ? "true" : "false";
    if (dtype.rfind("fp", 0) == 0) {
        if (std::isnan(value)) return "nan";
        if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
        char text[64];
        std::snprintf(text, sizeof text, "%a", value);
        return text;
    }
    return std::to_string(static_cast<long long>(value));
}

std::string BundleWriter::type(const Type& type) const {
    // Only dialect 1.3 spells scalars as the bare dtype; every other case is tensor<dtype,
    // [dims]>, for example {"fp32", {2, 3}} gives "tensor<fp32, [2, 3]>".
    if (type.dims.empty() && version_ == MilVersion::v1_3) return type.dtype;
    return "tensor<" + type.dtype + ", [" + dimsText(type.dims, ", ") + "]>";
}

std::string BundleWriter::literal(const Type& type, const std::string& payload) const {
    return this->type(type) + "(" + payload + ")";
}

std::string BundleWriter::scalar(const std::string& dtype, double value) const {
    return literal({dtype, {}}, number(dtype, value));
}

// Escapes quote and backslash with a backslash: a"b becomes "a\"b" inside the literal.
std::string BundleWriter::string(const std::string& value) const {
    std::string escaped;
    for (char c : value) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return literal({"string", {}}, "\"" + escaped + "\"");
}

std::string BundleWriter::boolean(bool value) const { return scalar("bool", value ? 1.0 : 0.0); }

std::string BundleWriter::ints(const std::vector<std::int64_t>& values) const {
    // Values pass through double, which stays exact only up to 2^53 in magnitude.
    std::vector<double> numbers(values.begin(), values.end());
    return literal({"int32", {static_cast<std::int64_t>(values.size())}},
                   arrayPayload({"int32", {static_cast<std::int64_t>(values.size())}}, numbers));
}

std::string BundleWriter::bools(const std::vector<bool>& values) const {
    std::vector<double> numbers;
    for (bool value : values) numbers.push_back(value ? 1.0 : 0.0);
    const Type type{"bool", {static_cast<std::int64_t>(values.size())}};
    return literal(type, arrayPayload(type, numbers));
}

std::string BundleWriter::floats(const std::vector<double>& values, const std::string& dtype) const {
    const Type type{dtype, {static_cast<std::int64_t>(values.size())}};
    return literal(type, arrayPayload(type, values));
}

std::string BundleWriter::value(const Type& type, const std::vector<double>& values) const {
    return literal(type, arrayPayload(type, values));
}

std::string BundleWriter::tuple(const std::vector<std::string>& names) { return "(" + join(names, ", ") + ")"; }

// Nested brackets following the dims, as the compiler prints them.
std::string BundleWriter::arrayPayload(const Type& type, const std::vector<double>& values) const {
    // A scalar payload is the first value alone, or empty when there are none.
    if (type.dims.empty()) return values.empty() ? std::string() : number(type.dtype, values[0]);
    std::size_t position = 0;
    // The lambda receives itself as `self` so it can recurse. `position` is shared across calls,
    // which takes values in row-major order: dims {2, 3} with 1 to 6 give "[[1, 2, 3], [4, 5,
    // 6]]".
    auto build = [&](auto&& self, std::size_t depth) -> std::string {
        std::vector<std::string> parts;
        for (std::int64_t i = 0; i < type.dims[depth]; ++i) {
            if (depth + 1 == type.dims.size()) {
                if (position >= values.size()) throw std::invalid_argument("too few values for " + this->type(type));
                parts.push_back(number(type.dtype, values[position++]));
            } else {
                parts.push_back(self(self, depth + 1));
            }
        }
        return "[" + join(parts, ", ") + "]";
    };
    std::string text = build(build, 0);
    // The value count must match the dims exactly; leftover values throw just as too few do.
    if (position != values.size()) throw std::invalid_argument("too many values for " + this->type(type));
    return text;
}

namespace {

// Blob type codes and widths of the packed sub-byte types.
const std::vector<std::tuple<std::string, std::uint32_t, unsigned>>& subByteTypes() {
    // Each entry gives the dtype name, its blob type code and the bits per element.
    static const std::vector<std::tuple<std::string, std::uint32_t, unsigned>> types{
        {"int4", 8, 4}, {"uint1", 9, 1}, {"uint2", 10, 2}, {"uint4", 11, 4}, {"uint3", 12, 3}, {"uint6", 13, 6}};
    return types;
}

}  // namespace

std::uint64_t BundleWriter::appendBlob(const Type& type, const std::vector<double>& values) {
    std::vector<std::uint8_t> data;
    std::uint32_t code = 0;
    std::uint64_t paddingBits = 0;
    // At most one entry can match; when none does, code stays 0 and the byte-aligned encodings
    // below are used.
    for (const auto& [name, typeCode, bits] : subByteTypes()) {
        if (type.dtype != name) continue;
        // Element i takes bits [i*n, i*n+n), least significant bit first.
        code = typeCode;
        const std::size_t totalBits = values.size() * bits;
        data.assign((totalBits + 7) / 8, 0);
        paddingBits = data.size() * 8 - totalBits;
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Masking keeps the low bits of the two's-complement value, so -1 as int4 stores 0xF.
            // For example, uint2 values {1, 2, 3} fill bits 0-5 as 1 + 8 + 48 = 0x39, leaving 2
            // padding bits.
            const auto raw = static_cast<std::uint32_t>(static_cast<std::int32_t>(values[i])) & ((1u << bits) - 1);
            for (unsigned b = 0; b < bits; ++b) {
                const std::size_t bit = i * bits + b;
                data[bit / 8] = static_cast<std::uint8_t>(data[bit / 8] | (((raw >> b) & 1u) << (bit % 8)));
            }
        }
    }
    // When packing already produced the data, this loops over an empty list. Empty values with a
    // byte-aligned dtype skip the loop entirely, leaving code 0 and nothing thrown.
    for (double value : code != 0 ? std::vector<double>{} : values) {
        if (type.dtype == "fp16") {
            code = 1;
            appendValue(data, floatToHalf(static_cast<float>(value)));
        } else if (type.dtype == "fp32") {
            code = 2;
            appendValue(data, static_cast<float>(value));
        } else if (type.dtype == "uint8") {
            code = 3;
            appendValue(data, static_cast<std::uint8_t>(value));
        } else if (type.dtype == "int8") {
            code = 4;
            appendValue(data, static_cast<std::int8_t>(value));
        } else if (type.dtype == "int16") {
            code = 6;
            appendValue(data, static_cast<std::int16_t>(value));
        } else if (type.dtype == "uint16") {
            code = 7;
            appendValue(data, static_cast<std::uint16_t>(value));
        } else if (type.dtype == "int32") {
            code = 14;
            appendValue(data, static_cast<std::int32_t>(value));
        } else {
            throw std::invalid_argument("no blob encoding for " + type.dtype);
        }
    }
    // The base of 64 accounts for the file header written ahead of blobs_, so alignment holds for
    // real file offsets.
    pad64(blobs_, 64);  // records start 64-aligned; the file ends right after the last payload
    // The file offset of this record: the header plus every earlier record and payload.
    const std::uint64_t metadataOffset = 64 + blobs_.size();
    std::vector<std::uint8_t> record;
    // Each record holds a marker, type code, payload byte count, payload file offset (just past
    // the 64-byte record), and sub-byte padding bits, zero-filled to 64 bytes.
    appendValue(record, std::uint32_t{0xDEADBEEF});
    appendValue(record, code);
    appendValue(record, static_cast<std::uint64_t>(data.size()));
    appendValue(record, metadataOffset + 64);
    appendValue(record, paddingBits);
    record.resize(64, 0);
    blobs_.insert(blobs_.end(), record.begin(), record.end());
    blobs_.insert(blobs_.end(), data.begin(), data.end());
    ++blobCount_;
    // The record's offset, not the payload's, is what the BLOBFILE literal names.
    return metadataOffset;
}

std::string BundleWriter::constant(const std::string& name, const Type& type, const std::vector<double>& values) {
    // With 10 or more values the constant goes to the weight file instead of inline text.
    if (values.size() >= 10) return blobConstant(name, type, values);
    // In dialect 1.3, constant("b", {"fp32", {2}}, {1, 2}) writes tensor<fp32, [2]> b =
    // const()[name = string("b"), val = tensor<fp32, [2]>([0x1p+0, 0x1p+1])];
    statement(this->type(type) + " " + name + " = const()[name = " + string(name) +
              ", val = " + literal(type, arrayPayload(type, values)) + "];");
    declarations_.push_back({name, type});
    return name;
}

std::string BundleWriter::blobConstant(const std::string& name, const Type& type, const std::vector<double>& values) {
    statement(this->type(type) + " " + name + " = const()[name = " + string(name) + ", val = " +
              blobValue(type, values) + "];");
    declarations_.push_back({name, type});
    return name;
}

std::string BundleWriter::blobValue(const Type& type, const std::vector<double>& values) {
    // The blob is appended immediately, so the order of these calls fixes the weight file's
    // layout.
    const std::uint64_t offset = appendBlob(type, values);
    return literal(type, "BLOBFILE(path = " + string("@model_path/weights/weight.bin") +
                             ", offset = " + scalar("uint64", static_cast<double>(offset)) + ")");
}

// Results go into declarations_ so output(name) can find their types later.
void BundleWriter::op(const std::string& opType, const Arguments& arguments, const std::vector<Result>& results) {
    std::vector<std::string> declared;
    for (const Result& result : results) {
        declared.push_back(type(result.type) + " " + result.name);
        declarations_.push_back(result);
    }
    std::vector<std::string> bound;
    for (const auto& [key, value] : arguments) bound.push_back(key + " = " + value);
    // Named after the first result; ops without results take a number from the counter shared with
    // blocks, so names stay distinct.
    const std::string opName = results.empty() ? "op_" + std::to_string(nextOpId_++) : results[0].name + "_op";
    statement((declared.empty() ? std::string() : join(declared, ", ") + " = ") + opType + "(" + join(bound, ", ") +
              ")[name = " + string(opName) + "];");
}

void BundleWriter::statement(const std::string& text) {
    // Four spaces per open block; milText adds a fixed indent in front of every statement.
    statements_.push_back(std::string(static_cast<std::size_t>(nesting_) * 4, ' ') + text);
}

// Block parameters are declared like results so later outputs can name them.
void BundleWriter::beginBlock(const std::vector<Result>& inputs) {
    std::vector<std::string> parameters;
    for (const Result& input : inputs) {
        parameters.push_back(type(input.type) + " " + input.name);
        declarations_.push_back(input);
    }
    statement("block" + std::to_string(nextOpId_++) + "(" + join(parameters, ", ") + ") {");
    ++nesting_;
}

void BundleWriter::endBlock(const std::vector<std::string>& outputs) {
    // Unbalanced calls throw; nesting drops before the closing line, so the brace lines up with
    // its block's opener.
    if (nesting_ == 0) throw std::logic_error("endBlock without beginBlock");
    --nesting_;
    statement("} -> (" + join(outputs, ", ") + ");");
}

// Declarations are searched before inputs and the first match wins. The pointer is into a vector,
// so later declarations can invalidate it; output copies the type at once.
const BundleWriter::Type* BundleWriter::declared(const std::string& name) const {
    for (const Result& result : declarations_) {
        if (result.name == name) return &result.type;
    }
    for (const Feature& feature : inputs_) {
        if (feature.name == name) return &feature.type;
    }
    return nullptr;
}

void BundleWriter::output(const std::string& name) {
    const Type* type = declared(name);
    if (!type) throw std::invalid_argument("output " + name + " is not declared; give its type");
    outputs_.push_back({name, *type, {}, {}});
}

void BundleWriter::output(const std::string& name, const Type& type) { outputs_.push_back({name, type, {}, {}}); }

// Input dims become "?" when a range's bounds differ, or when any enumerated shape differs from
// the default type at that dim. Default {1, 4} with shapes {1, 4} and {1, 8} is declared [1, ?].
std::string BundleWriter::milText() const {
    std::string text = version_ == MilVersion::v1_3 ? "program(1.3)\n" : "program(1.0)\n";
    const std::string stringType = type({"string", {}});
    text += "[buildInfo = dict<" + stringType + ", " + stringType +
            ">({{\"coremlc-component-MIL\", \"3500\"}, {\"coremltools-version\", \"8.1\"}})]\n{\n";
    std::vector<std::string> parameters;
    for (const Feature& feature : inputs_) {
        Type declaredType = feature.type;
        for (std::size_t d = 0; d < feature.ranges.size() && d < declaredType.dims.size(); ++d) {
            if (feature.ranges[d].first != feature.ranges[d].second) declaredType.dims[d] = -1;
        }
        for (const auto& shape : feature.enumerated) {
            for (std::size_t d = 0; d < shape.size() && d < declaredType.dims.size(); ++d) {
                if (shape[d] != feature.type.dims[d]) declaredType.dims[d] = -1;
            }
        }
        parameters.push_back(type(declaredType) + " " + feature.name);
    }
    // States follow inputs in the parameter list, wrapped as state<...>.
    for (const Feature& feature : states_) parameters.push_back("state<" + type(feature.type) + "> " + feature.name);
    text += "    func main<" + opset_ + ">(" + join(parameters, ", ") + ") {\n";
    // Twelve spaces put statements inside main's body, on top of their own block nesting.
    for (const std::string& line : statements_) text += "            " + line + "\n";
    std::vector<std::string> names;
    for (const Feature& feature : outputs_) names.push_back(feature.name);
    text += "        } -> (" + join(names, ", ") + ");\n}\n";
    return text;
}

void BundleWriter::creatorDefined(const std::string& key, const std::string& value) {
    creatorDefined_.emplace_back(key, value);
}

std::string BundleWriter::metadataJson() const {
    using nlohmann::json;
    const auto shapeText = [](const std::vector<std::int64_t>& dims) { return "[" + dimsText(dims, ", ") + "]"; };
    const auto feature = [&](const Feature& f, const std::string& kind) {
        // A feature whose dims include any unknown one gets shape "[]" and no dims in
        // formattedType; {1, 3} fp32 gives "MultiArray (Float32 1 × 3)".
        bool known = true;
        for (std::int64_t dim : f.type.dims) known = known && dim >= 0;
        json object = {{"name", f.name},
                       {"type", kind},
                       {"isOptional", "0"},
                       {"shortDescription", ""},
                       {"dataType", metadataType(f.type.dtype)},
                       {"shape", known ? shapeText(f.type.dims) : "[]"}};
        const std::string dims = known ? dimsText(f.type.dims, " \u00d7 ") : std::string();
        object["formattedType"] = kind + " (" + metadataType(f.type.dtype) + (dims.empty() ? "" : " " + dims) + ")";
        if (kind == "MultiArray") {
            // Flexibility fields are strings, "0" or "1", like the other flags here.
            object["hasShapeFlexibility"] = (f.ranges.empty() && f.enumerated.empty()) ? "0" : "1";
            if (!f.ranges.empty()) {
                std::vector<std::string> pairs;
                for (const auto& [lower, upper] : f.ranges) {
                    pairs.push_back("[" + std::to_string(lower) + ", " + std::to_string(upper) + "]");
                }
                object["shapeRange"] = "[" + join(pairs, ", ") + "]";
            }
            if (!f.enumerated.empty()) {
                std::vector<std::string> shapes;
                for (const auto& shape : f.enumerated) shapes.push_back(shapeText(shape));
                object["enumeratedShapes"] = "[" + join(shapes, ", ") + "]";
            }
        }
        return object;
    };
    json inputs = json::array();
    json outputs = json::array();
    json states = json::array();
    json userDefined = {{"com.github.apple.coremltools.version", "8.1"}};
    // Creator-defined entries are applied after the default entry, so a repeated key keeps its
    // last value and can replace the default.
    for (const auto& [key, value] : creatorDefined_) userDefined[key] = value;
    for (const Feature& f : inputs_) inputs.push_back(feature(f, "MultiArray"));
    for (const Feature& f : outputs_) outputs.push_back(feature(f, "MultiArray"));
    for (const Feature& f : states_) states.push_back(feature(f, "State"));
    json model = {{"metadataOutputVersion", "3.0"},
                  {mil::kFormatVersionKey, formatVersionFor(opset_)},
                  {"modelType", {{"name", "MLModelType_mlProgram"}}},
                  {"computePrecision", "Mixed (Float16, Float32, Int32)"},
                  {"isUpdatable", "0"},
                  {"method", "predict"},
                  {"generatedClassName", "TestModel"},
                  {"modelParameters", json::array()},
                  {"userDefinedMetadata", userDefined},
                  {"inputSchema", inputs},
                  {"outputSchema", outputs}};
    // The state schema is written only when the model declares states.
    if (!states_.empty()) model["stateSchema"] = states;
    // The metadata is a one-element array, indented by two spaces.
    return json::array({model}).dump(2);
}

namespace {

std::vector<std::uint8_t> weightFileHeader(std::uint32_t blobCount) {
    // The header is the blob count and a second 32-bit field set to 2, zero-filled to 64 bytes.
    std::vector<std::uint8_t> bytes;
    appendValue(bytes, blobCount);
    appendValue(bytes, std::uint32_t{2});
    bytes.resize(64, 0);
    return bytes;
}

}  // namespace

std::vector<std::uint8_t> BundleWriter::weightFile() const {
    // Builds the whole file in memory; write() avoids this copy by saving the header and blobs_
    // separately.
    std::vector<std::uint8_t> bytes = weightFileHeader(blobCount_);
    bytes.insert(bytes.end(), blobs_.begin(), blobs_.end());
    return bytes;
}

fs::path BundleWriter::write(const fs::path& folder) const {
    fs::create_directories(folder);
    // Writes one or two byte ranges into a truncated file; a failed open or write shows only in
    // the final stream check, which throws.
    const auto save = [](const fs::path& path, const void* data, std::size_t size, const void* more = nullptr,
                         std::size_t moreSize = 0) {
        std::ofstream stream(path, std::ios::binary | std::ios::trunc);
        stream.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (more) stream.write(static_cast<const char*>(more), static_cast<std::streamsize>(moreSize));
        if (!stream) throw std::runtime_error("cannot write " + path.string());
    };
    const std::string mil = milText();
    const std::string metadata = metadataJson();
    save(folder / "model.mil", mil.data(), mil.size());
    save(folder / "metadata.json", metadata.data(), metadata.size());
    // The compiler's binary description; nothing here reads it, loaders only test that it exists.
    const std::uint32_t header[4] = {0x1F6, 5, 0, 0};
    save(folder / "coremldata.bin", header, sizeof header);
    // Every BLOBFILE reference comes from appendBlob, which counts blobs, so a model without blob
    // constants needs no weights folder.
    if (blobCount_ > 0) {
        fs::create_directories(folder / "weights");
        // Header and records written apart: a large model's weights are not copied once more.
        const std::vector<std::uint8_t> header = weightFileHeader(blobCount_);
        save(folder / "weights" / "weight.bin", header.data(), header.size(), blobs_.data(), blobs_.size());
    }
    return folder;
}

}  // namespace sonoscribe::test
