#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/Runtime/DataType.hpp"
#include "Platform/CoreML/Runtime/ProtobufReader.hpp"
#include "Platform/CoreML/Runtime/RuntimeError.hpp"
#include "Platform/Foundation/JSONDocument.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;
using mil::ProtobufField;
using mil::ProtobufReader;
using nlohmann::json;
using Wire = ProtobufField::Wire;

namespace {

constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{1} << 30;
constexpr int kMaxNesting = 64;

[[noreturn]] void fail(const std::string& message) {
    throw mil::RuntimeError(message);
}

std::string readFile(const fs::path& path, const std::string& what) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) fail("cannot read " + what);
    if (size > kMaxFileBytes) fail(what + " is too large");
    std::ifstream stream(path, std::ios::binary);
    if (!stream) fail("cannot open " + what);
    std::ostringstream contents;
    contents << stream.rdbuf();
    return contents.str();
}

// MARK: - Manifest

std::array<long, 3> parseVersion(const std::string& text) {
    std::array<long, 3> parts{};
    const char* cursor = text.data();
    const char* end = text.data() + text.size();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto result = std::from_chars(cursor, end, parts[i]);
        if (result.ec != std::errc() || parts[i] < 0) fail("Manifest.json has a malformed fileFormatVersion");
        cursor = result.ptr;
        if (i + 1 < parts.size()) {
            if (cursor == end || *cursor != '.') fail("Manifest.json has a malformed fileFormatVersion");
            ++cursor;
        }
    }
    if (cursor != end) fail("Manifest.json has a malformed fileFormatVersion");
    return parts;
}

// The root model file the manifest names, checked to stay inside the package.
fs::path rootModelFile(const fs::path& package) {
    json manifest;
    try {
        manifest = JSONDocument::parse(readFile(package / "Manifest.json", "Manifest.json"), "Manifest.json");
    } catch (const json::exception& error) {
        fail("Manifest.json is not valid JSON: " + JSONDocument::errorText(error));
    }
    if (!manifest.is_object()) fail("Manifest.json is not a JSON object");
    const auto version = manifest.find("fileFormatVersion");
    if (version == manifest.end() || !version->is_string()) fail("Manifest.json has no fileFormatVersion");
    if (parseVersion(version->get<std::string>()) > std::array<long, 3>{1, 0, 0}) {
        fail("Manifest.json has fileFormatVersion " + version->get<std::string>() + ", newer than 1.0.0");
    }
    const auto entries = manifest.find("itemInfoEntries");
    if (entries == manifest.end() || !entries->is_object()) fail("Manifest.json has no itemInfoEntries");
    for (const auto& [identifier, entry] : entries->items()) {
        for (const char* key : {"path", "name", "author", "description"}) {
            if (!entry.is_object() || !entry.contains(key) || !(*entry.find(key)).is_string()) {
                fail("Manifest.json entry " + identifier + " has no \"" + key + "\"");
            }
        }
        const fs::path path(entry.at("path").get<std::string>());
        bool escapes = path.empty() || path.is_absolute() || path.has_root_name() || path.has_root_directory();
        for (const fs::path& part : path)
            escapes = escapes || part == "..";
        if (escapes) fail("Manifest.json entry " + identifier + " has a path outside the package: " + path.string());
    }
    const auto root = manifest.find("rootModelIdentifier");
    if (root == manifest.end() || !root->is_string() || !entries->contains(root->get<std::string>())) {
        fail("Manifest.json names no root model item");
    }
    const fs::path file = package / "Data" / entries->at(root->get<std::string>()).at("path").get<std::string>();
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(file, error);
    const fs::path base = fs::weakly_canonical(package, error);
    if (error || resolved.string().rfind((base / "").string(), 0) != 0) {
        fail("the root model item lies outside the package");
    }
    if (!fs::is_regular_file(resolved, error)) fail("the root model item " + file.filename().string() + " is missing");
    return resolved;
}

// MARK: - Protobuf helpers

std::string text(const ProtobufField& field, const std::string& what) {
    if (field.wire != Wire::Bytes) ProtobufReader::fail(what, "has a string of the wrong wire type");
    return std::string(field.bytes);
}

std::string_view message(const ProtobufField& field, const std::string& what) {
    if (field.wire != Wire::Bytes) ProtobufReader::fail(what, "has a message of the wrong wire type");
    return field.bytes;
}

std::uint64_t number(const ProtobufField& field, const std::string& what) {
    if (field.wire != Wire::Varint) ProtobufReader::fail(what, "has a number of the wrong wire type");
    return field.value;
}

// A map<string, Message> entry: key (1) and value (2).
std::pair<std::string, std::string_view> mapEntry(const ProtobufField& field, const std::string& what) {
    ProtobufReader reader(message(field, what), what);
    std::pair<std::string, std::string_view> entry;
    for (ProtobufField inner; reader.next(inner);) {
        if (inner.number == 1) entry.first = text(inner, what);
        if (inner.number == 2) entry.second = message(inner, what);
    }
    return entry;
}

std::vector<std::int64_t> int64List(std::string_view bytes, std::uint32_t fieldNumber, const std::string& what) {
    std::vector<std::int64_t> values;
    ProtobufReader reader(bytes, what);
    for (ProtobufField field; reader.next(field);) {
        if (field.number != fieldNumber) continue;
        ProtobufReader::forEachScalar(field, Wire::Varint, what,
                                      [&](std::uint64_t raw) { values.push_back(static_cast<std::int64_t>(raw)); });
    }
    return values;
}

// MARK: - Description → metadata.json

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i)
        out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

std::string arrayDataType(std::uint64_t code, const std::string& what) {
    switch (code) {
    case 0x10010: return "Float16";
    case 0x10020: return "Float32";
    case 0x10040: return "Double";
    case 0x20020: return "Int32";
    case 0x20008: return "Int8";
    default: fail(what + " has an unsupported array data type " + std::to_string(code));
    }
}

json arrayFeature(std::string_view bytes, json feature, const std::string& what) {
    std::vector<std::int64_t> shape;
    std::vector<std::vector<std::int64_t>> enumerated;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    std::uint64_t dataType = 0;
    ProtobufReader reader(bytes, what);
    for (ProtobufField field; reader.next(field);) {
        if (field.number == 1) {
            ProtobufReader::forEachScalar(field, Wire::Varint, what,
                                          [&](std::uint64_t raw) { shape.push_back(static_cast<std::int64_t>(raw)); });
        } else if (field.number == 2) {
            dataType = number(field, what);
        } else if (field.number == 21) {
            ProtobufReader shapes(message(field, what), what);
            for (ProtobufField entry; shapes.next(entry);) {
                if (entry.number == 1) enumerated.push_back(int64List(message(entry, what), 1, what));
            }
        } else if (field.number == 31) {
            ProtobufReader sizes(message(field, what), what);
            for (ProtobufField entry; sizes.next(entry);) {
                if (entry.number != 1) continue;
                std::pair<std::int64_t, std::int64_t> range{0, -1};
                ProtobufReader bounds(message(entry, what), what);
                for (ProtobufField bound; bounds.next(bound);) {
                    if (bound.number == 1) range.first = static_cast<std::int64_t>(number(bound, what));
                    if (bound.number == 2) range.second = static_cast<std::int64_t>(number(bound, what));
                }
                ranges.push_back(range);
            }
        }
    }
    for (std::int64_t dim : shape) {
        if (dim < 0) fail(what + " has a negative dimension");
    }
    feature["dataType"] = arrayDataType(dataType, what);
    feature["shape"] = shapeText(shape);
    feature["hasShapeFlexibility"] = enumerated.empty() && ranges.empty() ? "0" : "1";
    if (!enumerated.empty()) {
        std::string list = "[";
        for (std::size_t i = 0; i < enumerated.size(); ++i)
            list += (i ? ", " : "") + shapeText(enumerated[i]);
        feature["enumeratedShapes"] = list + "]";
    }
    if (!ranges.empty()) {
        std::string list = "[";
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            list += (i ? ", " : "") + shapeText({ranges[i].first, ranges[i].second});
        }
        feature["shapeRange"] = list + "]";
    }
    return feature;
}

json featureDescription(std::string_view bytes, const std::string& what) {
    json feature = {{"name", ""}, {"shortDescription", ""}, {"isOptional", "0"}};
    std::string_view type;
    ProtobufReader reader(bytes, what);
    for (ProtobufField field; reader.next(field);) {
        if (field.number == 1) feature["name"] = text(field, what);
        if (field.number == 2) feature["shortDescription"] = text(field, what);
        if (field.number == 3) type = message(field, what);
    }
    const std::string here = what + " feature \"" + feature["name"].get<std::string>() + "\"";
    if (feature["name"].get<std::string>().empty()) fail(what + " has a feature without a name");
    ProtobufReader types(type, here);
    bool described = false;
    for (ProtobufField field; types.next(field);) {
        if (field.number == 1000) {
            feature["isOptional"] = number(field, here) ? "1" : "0";
        } else if (field.number == 5) {
            feature["type"] = "MultiArray";
            feature = arrayFeature(message(field, here), feature, here);
            described = true;
        } else if (field.number == 8) {
            feature["type"] = "State";
            ProtobufReader state(message(field, here), here);
            for (ProtobufField inner; state.next(inner);) {
                if (inner.number == 1) {
                    feature = arrayFeature(message(inner, here), feature, here);
                    described = true;
                }
            }
            feature.erase("hasShapeFlexibility");
        } else if (field.number >= 1 && field.number <= 7) {
            fail(here +
                 " has a type other than a multi-array or state, which is not "
                 "supported");
        }
    }
    if (!described) fail(here + " has no array type");
    return feature;
}

json metadataJson(std::string_view description, int formatVersion, const std::string& className) {
    const std::string what = "the model description";
    json root = {{"metadataOutputVersion", "3.0"},
                 {"specificationVersion", formatVersion},
                 {"modelType", {{"name", "MLModelType_mlProgram"}}},
                 {"isUpdatable", "0"},
                 {"method", "predict"},
                 {"generatedClassName", className},
                 {"modelParameters", json::array()},
                 {"inputSchema", json::array()},
                 {"outputSchema", json::array()},
                 {"stateSchema", json::array()},
                 {"userDefinedMetadata", json::object()}};
    ProtobufReader reader(description, what);
    for (ProtobufField field; reader.next(field);) {
        if (field.number == 1) root["inputSchema"].push_back(featureDescription(message(field, what), "input"));
        if (field.number == 10) root["outputSchema"].push_back(featureDescription(message(field, what), "output"));
        if (field.number == 13) root["stateSchema"].push_back(featureDescription(message(field, what), "state"));
        if (field.number != 100) continue;
        ProtobufReader metadata(message(field, what), "the model metadata");
        for (ProtobufField entry; metadata.next(entry);) {
            static const std::map<std::uint32_t, const char*> keys{
                {1, "shortDescription"}, {2, "version"}, {3, "author"}, {4, "license"}};
            if (const auto key = keys.find(entry.number); key != keys.end()) {
                root[key->second] = text(entry, "the model metadata");
            } else if (entry.number == 100) {
                ProtobufReader pair(message(entry, "the model metadata"), "the model metadata");
                std::string key;
                std::string value;
                for (ProtobufField part; pair.next(part);) {
                    if (part.number == 1) key = text(part, "the model metadata");
                    if (part.number == 2) value = text(part, "the model metadata");
                }
                root["userDefinedMetadata"][key] = value;
            }
        }
    }
    return json::array({root});
}

// MARK: - Program → model.mil

std::string opsetName(const std::string& opset) {
    if (opset.rfind("ios", 0) == 0) return opset;
    int generation = 0;
    const char* begin = opset.data() + std::min<std::size_t>(6, opset.size());
    const auto result = std::from_chars(begin, opset.data() + opset.size(), generation);
    if (opset.rfind("CoreML", 0) != 0 || result.ec != std::errc() || result.ptr != opset.data() + opset.size()) {
        fail("unknown opset \"" + opset + "\"");
    }
    if (generation <= 5) return "ios15";
    if (generation <= 8) return "ios" + std::to_string(10 + generation);
    fail("opset \"" + opset + "\" is newer than this runtime supports");
}

std::optional<mil::DataType> milDataType(std::uint64_t code) {
    using mil::DataType;
    static const std::map<std::uint64_t, DataType> types{
        {1, DataType::Bool},     {2, DataType::String},    {10, DataType::Float16}, {11, DataType::Float32},
        {12, DataType::Float64}, {13, DataType::BFloat16}, {21, DataType::Int8},    {22, DataType::Int16},
        {23, DataType::Int32},   {24, DataType::Int64},    {25, DataType::Int4},    {31, DataType::UInt8},
        {32, DataType::UInt16},  {33, DataType::UInt32},   {34, DataType::UInt64},  {35, DataType::UInt4},
        {36, DataType::UInt2},   {37, DataType::UInt1},    {38, DataType::UInt6},   {39, DataType::UInt3}};
    const auto found = types.find(code);
    if (found == types.end()) return std::nullopt;
    return found->second;
}

struct TensorType {
    mil::DataType dtype = mil::DataType::Float32;
    std::vector<std::int64_t> dims;  // -1 unknown
    std::string spelling;
};

std::string formatNumber(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == std::floor(value) && std::fabs(value) < 9.0e15) {
        return std::to_string(static_cast<std::int64_t>(value));
    }
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::hex);
    return (value < 0 ? "-0x" : "0x") + std::string(buffer, result.ptr);
}

std::string quotedText(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

class ProgramWriter {
public:
    explicit ProgramWriter(std::string where) : where_(std::move(where)) {}

    std::string program(std::string_view bytes) {
        ProtobufReader reader(bytes, where_);
        std::string functions;
        bool ios18 = false;
        for (ProtobufField field; reader.next(field);) {
            if (field.number != 2) continue;
            const auto [name, body] = mapEntry(field, where_);
            functions += function(name, body, ios18);
        }
        if (functions.empty()) fail(where_ + " has no functions");
        return std::string("program(") + (ios18 ? "1.3" : "1.0") + ")\n{\n" + functions + "}\n";
    }

private:
    std::string function(const std::string& name, std::string_view bytes, bool& ios18) {
        const std::string what = where_ + " function " + name;
        std::vector<std::string> inputs;
        std::string opset;
        std::map<std::string, std::string_view> blocks;
        ProtobufReader reader(bytes, what);
        for (ProtobufField field; reader.next(field);) {
            if (field.number == 1) inputs.push_back(namedType(message(field, what), what));
            if (field.number == 2) opset = text(field, what);
            if (field.number == 3) {
                const auto [key, block] = mapEntry(field, what);
                blocks[key] = block;
            }
        }
        // The text holds one body per function: the one specialised for the
        // function's opset.
        auto found = blocks.find(opset);
        if (found == blocks.end() && blocks.size() == 1) found = blocks.begin();
        if (found == blocks.end()) fail(what + " has no block for its opset \"" + opset + "\"");
        const std::string textOpset = opsetName(opset);
        ios18 = ios18 || textOpset == "ios18";
        std::string out = "    func " + identifier(name, what) + "<" + textOpset + ">(";
        for (std::size_t i = 0; i < inputs.size(); ++i)
            out += (i ? ", " : "") + inputs[i];
        return out + ") " + block(found->second, what, 2, 0) + ";\n";
    }

    static std::string identifier(const std::string& name, const std::string& what) {
        bool valid = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0]));
        for (char c : name)
            valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@');
        if (!valid) fail(what + " has an invalid name \"" + name + "\"");
        return name;
    }

    // "{ statements } -> (outputs)", its inputs written by the caller.
    std::string block(std::string_view bytes, const std::string& what, int indent, int depth) {
        if (depth > kMaxNesting) fail(what + " nests blocks too deeply");
        std::string operations;
        std::vector<std::string> outputs;
        ProtobufReader reader(bytes, what);
        for (ProtobufField field; reader.next(field);) {
            if (field.number == 2) outputs.push_back(identifier(text(field, what), what));
            if (field.number == 3) operations += operation(message(field, what), what, indent + 1, depth);
        }
        std::string out = "{\n" + operations + std::string(4 * indent, ' ') + "} -> (";
        for (std::size_t i = 0; i < outputs.size(); ++i)
            out += (i ? ", " : "") + outputs[i];
        return out + ")";
    }

    std::vector<std::string> blockInputs(std::string_view bytes, const std::string& what) {
        std::vector<std::string> inputs;
        ProtobufReader reader(bytes, what);
        for (ProtobufField field; reader.next(field);) {
            if (field.number == 1) inputs.push_back(namedType(message(field, what), what));
        }
        return inputs;
    }

    std::string operation(std::string_view bytes, const std::string& scope, int indent, int depth) {
        std::string type;
        std::vector<std::pair<std::string, std::string_view>> inputs;
        std::vector<std::string> outputs;
        std::vector<std::string_view> blocks;
        std::vector<std::pair<std::string, std::string_view>> attributes;
        ProtobufReader reader(bytes, scope);
        for (ProtobufField field; reader.next(field);) {
            if (field.number == 1) type = text(field, scope);
            if (field.number == 2) inputs.push_back(mapEntry(field, scope));
            if (field.number == 3) outputs.push_back(namedType(message(field, scope), scope));
            if (field.number == 4) blocks.push_back(message(field, scope));
            if (field.number == 5) attributes.push_back(mapEntry(field, scope));
        }
        const std::string what = scope + " operation " + (type.empty() ? "?" : type);
        identifier(type, what);
        std::string out(4 * indent, ' ');
        for (std::size_t i = 0; i < outputs.size(); ++i)
            out += (i ? ", " : "") + outputs[i];
        if (!outputs.empty()) out += " = ";
        out += type + "(";
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            out += (i ? ", " : "") + identifier(inputs[i].first, what) + " = " +
                   argument(type, inputs[i].first, inputs[i].second, what);
        }
        out += ")";
        if (!attributes.empty()) {
            out += "[";
            for (std::size_t i = 0; i < attributes.size(); ++i) {
                out +=
                    (i ? ", " : "") + identifier(attributes[i].first, what) + " = " + value(attributes[i].second, what);
            }
            out += "]";
        }
        out += ";\n";
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const std::vector<std::string> params = blockInputs(blocks[i], what);
            out += std::string(4 * indent, ' ') + "block" + std::to_string(i) + "(";
            for (std::size_t k = 0; k < params.size(); ++k)
                out += (k ? ", " : "") + params[k];
            out += ") " + block(blocks[i], what, indent, depth + 1) + ";\n";
        }
        return out;
    }

    std::string argument(const std::string& op, const std::string& name, std::string_view bytes,
                         const std::string& what) {
        std::vector<std::string> bindings;
        ProtobufReader reader(bytes, what);
        for (ProtobufField field; reader.next(field);) {
            if (field.number != 1) continue;
            ProtobufReader binding(message(field, what), what);
            for (ProtobufField part; binding.next(part);) {
                if (part.number == 1) bindings.push_back(identifier(text(part, what), what));
                if (part.number == 2) bindings.push_back(value(message(part, what), what));
            }
        }
        // Variadic inputs stay tuples even with one member; the protobuf does not
        // mark them.
        static const std::set<std::pair<std::string, std::string>> variadic{{"concat", "values"},
                                                                            {"stack", "values"},
                                                                            {"einsum", "values"},
                                                                            {"while_loop", "loop_vars"},
                                                                            {"reshape_like", "ref_tensors"}};
        if (bindings.size() == 1 && !variadic.count({op, name})) return bindings[0];
        std::string out = "(";
        for (std::size_t i = 0; i < bindings.size(); ++i)
            out += (i ? ", " : "") + bindings[i];
        return out + ")";
    }

    // "type name" of a NamedValueType.
    std::string namedType(std::string_view bytes, const std::string& what) {
        std::string name;
        std::string type;
        ProtobufReader reader(bytes, what);
        for (ProtobufField field; reader.next(field);) {
            if (field.number == 1) name = text(field, what);
            if (field.number == 2) type = valueType(message(field, what), what).spelling;
        }
        if (type.empty()) fail(what + " declares \"" + name + "\" without a type");
        return type + " " + identifier(name, what);
    }

    TensorType valueType(std::string_view bytes, const std::string& what) {
        ProtobufReader reader(bytes, what);
        for (ProtobufField field; reader.next(field);) {
            if (field.number == 1) return tensorType(message(field, what), what);
            if (field.number == 5) {
                ProtobufReader state(message(field, what), what);
                for (ProtobufField inner; state.next(inner);) {
                    if (inner.number != 1) continue;
                    TensorType wrapped = valueType(message(inner, what), what);
                    wrapped.spelling = "state<" + wrapped.spelling + ">";
                    return wrapped;
                }
                fail(what + " has a state type without its tensor");
            }
            if (field.number >= 2 && field.number <= 4) {
                fail(what + " uses list, tuple or dictionary types, which are not supported");
            }
        }
        fail(what + " has a value without a type");
    }

    TensorType tensorType(std::string_view bytes, const std::string& what) {
        TensorType type;
        std::uint64_t code = 0;
        std::int64_t rank = 0;
        ProtobufReader reader(bytes, what);
        for (ProtobufField field; reader.next(field);) {
            if (field.number == 1) code = number(field, what);
            if (field.number == 2) rank = static_cast<std::int64_t>(number(field, what));
            if (field.number != 3) continue;
            std::int64_t dim = -1;
            ProtobufReader dimension(message(field, what), what);
            for (ProtobufField kind; dimension.next(kind);) {
                if (kind.number != 1) continue;
                ProtobufReader constant(message(kind, what), what);
                for (ProtobufField size; constant.next(size);) {
                    if (size.number == 1) dim = static_cast<std::int64_t>(number(size, what));
                }
                if (dim < 0) fail(what + " has a dimension out of range");
            }
            type.dims.push_back(dim);
        }
        const auto dtype = milDataType(code);
        if (!dtype) fail(what + " has an unsupported data type " + std::to_string(code));
        if (rank < 0) fail(what + " has a tensor of variable rank, which is not supported");
        if (static_cast<std::size_t>(rank) != type.dims.size()) fail(what + " has a tensor whose rank and dims differ");
        type.dtype = *dtype;
        type.spelling = "tensor<" + std::string(mil::dataTypeName(*dtype)) + ", [";
        for (std::size_t i = 0; i < type.dims.size(); ++i) {
            type.spelling += (i ? ", " : "") + (type.dims[i] < 0 ? std::string("?") : std::to_string(type.dims[i]));
        }
        type.spelling += "]>";
        return type;
    }

    // A Value: a typed immediate or a weight-file reference.
    std::string value(std::string_view bytes, const std::string& what) {
        std::optional<TensorType> type;
        std::string_view immediate;
        std::optional<std::pair<std::string, std::uint64_t>> blob;
        bool haveImmediate = false;
        ProtobufReader reader(bytes, what);
        for (ProtobufField field; reader.next(field);) {
            if (field.number == 2) type = valueType(message(field, what), what);
            if (field.number == 3) {
                immediate = message(field, what);
                haveImmediate = true;
            }
            if (field.number == 5) {
                blob.emplace();
                ProtobufReader file(message(field, what), what);
                for (ProtobufField part; file.next(part);) {
                    if (part.number == 1) blob->first = text(part, what);
                    if (part.number == 2) blob->second = number(part, what);
                }
            }
        }
        if (!type) fail(what + " has a value without a type");
        if (type->spelling.rfind("tensor<", 0) != 0) fail(what + " has a value of a state type");
        if (blob) {
            return type->spelling + "(BLOBFILE(path = tensor<string, []>(" + quotedText(blob->first) +
                   "), offset = tensor<uint64, []>(" + std::to_string(blob->second) + ")))";
        }
        if (!haveImmediate) fail(what + " has a value that is neither immediate nor in the weight file");
        ProtobufReader immediateReader(immediate, what);
        for (ProtobufField field; immediateReader.next(field);) {
            if (field.number == 1) return type->spelling + "(" + tensorValue(message(field, what), *type, what) + ")";
            if (field.number >= 2 && field.number <= 4) {
                fail(what + " has a tuple, list or dictionary value, which is not supported");
            }
        }
        fail(what + " has an immediate value of an unknown kind");
    }

    std::string tensorValue(std::string_view bytes, const TensorType& type, const std::string& what) {
        std::uint64_t count = 1;
        for (std::int64_t dim : type.dims) {
            if (dim < 0) fail(what + " has an immediate value of unknown shape");
            if (dim != 0 && count > (std::uint64_t{1} << 32) / static_cast<std::uint64_t>(dim)) {
                fail(what + " has an immediate value that is too large");
            }
            count *= static_cast<std::uint64_t>(dim);
        }
        std::vector<std::string> items;
        ProtobufReader reader(bytes, what);
        for (ProtobufField field; reader.next(field);) {
            ProtobufReader list(message(field, what), what);
            for (ProtobufField entry; list.next(entry);) {
                if (entry.number != 1) continue;
                switch (field.number) {
                case 1:
                    ProtobufReader::forEachScalar(entry, Wire::Fixed32, what, [&](std::uint64_t raw) {
                        float v;
                        const auto bits = static_cast<std::uint32_t>(raw);
                        std::memcpy(&v, &bits, sizeof v);
                        items.push_back(formatNumber(v));
                    });
                    break;
                case 2:
                    ProtobufReader::forEachScalar(entry, Wire::Varint, what, [&](std::uint64_t raw) {
                        items.push_back(std::to_string(static_cast<std::int32_t>(raw)));
                    });
                    break;
                case 3:
                    ProtobufReader::forEachScalar(entry, Wire::Varint, what,
                                                  [&](std::uint64_t raw) { items.push_back(raw ? "true" : "false"); });
                    break;
                case 4: items.push_back(quotedText(text(entry, what))); break;
                case 5:
                    ProtobufReader::forEachScalar(entry, Wire::Varint, what, [&](std::uint64_t raw) {
                        items.push_back(std::to_string(static_cast<std::int64_t>(raw)));
                    });
                    break;
                case 6:
                    ProtobufReader::forEachScalar(entry, Wire::Fixed64, what, [&](std::uint64_t raw) {
                        double v;
                        std::memcpy(&v, &raw, sizeof v);
                        items.push_back(formatNumber(v));
                    });
                    break;
                case 7: unpackBytes(message(entry, what), type, count, items, what); break;
                default: fail(what + " has an immediate value of an unknown kind");
                }
                if (items.size() > count) fail(what + " has more values than its type holds");
            }
        }
        if (items.size() != count) {
            fail(what + " has " + std::to_string(items.size()) + " values where its type holds " +
                 std::to_string(count));
        }
        if (type.dims.empty()) return items[0];
        std::string out = "[";
        for (std::size_t i = 0; i < items.size(); ++i)
            out += (i ? ", " : "") + items[i];
        return out + "]";
    }

    // Little-endian packed elements; sub-byte types fill each byte from its least
    // significant bit.
    static void unpackBytes(std::string_view bytes, const TensorType& type, std::uint64_t count,
                            std::vector<std::string>& items, const std::string& what) {
        using mil::DataType;
        const unsigned bits = mil::elementBits(type.dtype);
        if (bits == 0 || type.dtype == DataType::BFloat16) fail(what + " has packed bytes of an unsupported type");
        if ((count * bits + 7) / 8 > bytes.size()) fail(what + " has fewer value bytes than its type needs");
        const bool isSigned = type.dtype == DataType::Int4 || type.dtype == DataType::Int8 ||
                              type.dtype == DataType::Int16 || type.dtype == DataType::Int32 ||
                              type.dtype == DataType::Int64;
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint64_t raw = 0;
            for (unsigned b = 0; b < bits; ++b) {
                const std::uint64_t bit = i * bits + b;
                raw |= static_cast<std::uint64_t>((static_cast<unsigned char>(bytes[bit / 8]) >> (bit % 8)) & 1) << b;
            }
            if (type.dtype == DataType::Float16) {
                items.push_back(formatNumber(halfToFloat(static_cast<std::uint16_t>(raw))));
            } else if (type.dtype == DataType::Float32) {
                float v;
                const auto word = static_cast<std::uint32_t>(raw);
                std::memcpy(&v, &word, sizeof v);
                items.push_back(formatNumber(v));
            } else if (type.dtype == DataType::Float64) {
                double v;
                std::memcpy(&v, &raw, sizeof v);
                items.push_back(formatNumber(v));
            } else if (type.dtype == DataType::Bool) {
                items.push_back(raw ? "true" : "false");
            } else if (isSigned && bits < 64 && (raw >> (bits - 1)) != 0) {
                items.push_back(std::to_string(static_cast<std::int64_t>(raw) - (std::int64_t{1} << bits)));
            } else if (isSigned) {
                items.push_back(std::to_string(static_cast<std::int64_t>(raw)));
            } else {
                items.push_back(std::to_string(raw));
            }
        }
    }

    std::string where_;
};

// MARK: - Model

struct CompiledModel {
    std::string mil;
    json metadata;
    std::string coreMLData;
};

// The platform compiler's binary description, laid out as its bundles hold it (magic, the "generic" compute
// target, the format version, then the package's ModelDescription message and a trailer). Our runtime reads
// metadata.json instead, but a bundle without this file counts as incomplete wherever bundles are checked.
std::string coreMLDataFile(std::string_view description, int formatVersion) {
    constexpr std::uint32_t magic = 0x1F6;
    std::string bytes(0x53, '\0');
    const auto put = [&bytes](std::size_t at, std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    constexpr std::string_view target = "generic";
    put(0x00, magic, 4);
    put(0x04, 5, 4);
    put(0x1C, target.size(), 8);
    bytes.replace(0x24, target.size(), target);
    put(0x2B, static_cast<std::uint64_t>(formatVersion) & 0xFF, 1);
    put(0x4B, description.size(), 8);
    bytes.append(description);
    std::string trailer(16, '\0');
    for (int i = 0; i < 4; ++i) trailer[i] = static_cast<char>((magic >> (8 * i)) & 0xFF);
    return bytes + trailer;
}

CompiledModel translate(const std::string& bytes, const std::string& className) {
    const std::string what = "model.mlmodel";
    int formatVersion = 0;
    std::string_view description;
    std::optional<std::string_view> program;
    ProtobufReader reader(bytes, what);
    for (ProtobufField field; reader.next(field);) {
        if (field.number == 1)
            formatVersion = static_cast<int>(number(field, what));
        else if (field.number == 2)
            description = message(field, what);
        else if (field.number == 502)
            program = message(field, what);
        else if (field.number == 500 || field.number == 403 || field.number == 303) {
            fail(what +
                 " is a neural-network model, not an ML Program; reconvert it "
                 "as an ML Program");
        } else if (field.number >= 200 && field.number <= 202) {
            fail(what + " is a pipeline model, which cannot be compiled on this platform");
        } else if (field.number >= 200) {
            fail(what + " is of model type " + std::to_string(field.number) + ", not an ML Program");
        }
    }
    if (!program) fail(what + " holds no ML Program");
    CompiledModel model;
    model.mil = ProgramWriter("the ML Program").program(*program);
    model.metadata = metadataJson(description, formatVersion, className);
    model.coreMLData = coreMLDataFile(description, formatVersion);
    return model;
}

// Weight files are copied as they are; links are refused so nothing outside the
// package is pulled in.
void copyWeights(const fs::path& source, const fs::path& destination) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(source, error))) return;
    if (!fs::is_directory(fs::symlink_status(source))) fail("weights is not a folder");
    fs::create_directories(destination);
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
        const fs::path target = destination / fs::relative(entry.path(), source);
        const fs::file_status status = entry.symlink_status();
        if (fs::is_symlink(status)) fail("weights contains a link: " + entry.path().filename().string());
        if (fs::is_directory(status)) {
            fs::create_directories(target);
        } else if (fs::is_regular_file(status)) {
            fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
        }
    }
}

void writeFile(const fs::path& path, const std::string& contents) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << contents;
    stream.close();
    if (!stream) fail("cannot write " + path.filename().string());
}

// A new, empty folder in the temporary directory, named after the package.
fs::path makeOutputFolder(const std::string& stem) {
    std::random_device random;
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%08x%08x", random(), random());
        const fs::path candidate = base / (stem + "-" + suffix + ".mlmodelc");
        if (fs::create_directory(candidate)) return candidate;
    }
    fail("cannot create a folder in " + base.string());
}

}  // namespace

// Translates the package's protobuf program into the MIL text our runtime
// reads, as the platform's compiler does, into a new folder in the temporary
// directory that the caller moves or removes.
std::filesystem::path MLModel::compileModel(const std::filesystem::path& modelPackage) {
    const std::string name = modelPackage.filename().empty() ? modelPackage.parent_path().filename().string()
                                                             : modelPackage.filename().string();
    std::error_code error;
    if (!fs::is_directory(modelPackage, error)) {
        throw MLModelError(MLModelError::Code::io, "no model package at " + modelPackage.string());
    }
    fs::path output;
    try {
        const fs::path modelFile = rootModelFile(modelPackage);
        const CompiledModel model = translate(readFile(modelFile, "model.mlmodel"), fs::path(name).stem().string());
        output = makeOutputFolder(fs::path(name).stem().string());
        writeFile(output / "model.mil", model.mil);
        writeFile(output / "metadata.json", model.metadata.dump(2));
        writeFile(output / "coremldata.bin", model.coreMLData);
        copyWeights(modelFile.parent_path() / "weights", output / "weights");
        return output;
    } catch (const std::exception& failure) {
        if (!output.empty()) fs::remove_all(output, error);
        throw MLModelError(MLModelError::Code::io, "cannot compile " + name + ": " + failure.what());
    }
}

}  // namespace sonoscribe
