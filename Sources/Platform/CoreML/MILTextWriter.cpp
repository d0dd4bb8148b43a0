/*
 * Turns a serialised ML Program protobuf into its textual form, reading each message field by
 * field with ProtobufReader and building text as it goes. Control descends from program to
 * function to block to operation. Operation inputs expand through argument and value, and types
 * through namedType, valueType and tensorType; blocks nested in an operation recurse back into
 * block with a growing depth. Any malformed or unsupported field ends the conversion with
 * mil::RuntimeError. Its message names the context built on the way down: where_, then the
 * function, then the operation type.
 */
#include "Platform/CoreML/MILTextWriter.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/Runtime/ProtobufReader.hpp"
#include "Platform/CoreML/Runtime/RuntimeError.hpp"

namespace sonoscribe {

using mil::ProtobufField;
using mil::ProtobufReader;
using Wire = ProtobufField::Wire;

namespace {

// Deeper nesting than any real program has; it bounds the recursion a hostile file could ask for.
constexpr int kMaxNesting = 64;

// Being [[noreturn]] lets a value-returning function end with a call to fail and no return
// statement.
[[noreturn]] void fail(const std::string& message) {
    throw mil::RuntimeError(message);
}

// The protobuf names an opset by Core ML release ("CoreML5" … "CoreML8"), the text by the system release it
// first shipped with ("ios15" … "ios18"); the first ML Program opset serves every release up to Core ML 5.
std::string opsetName(const std::string& opset) {
    // Names already in the text form pass through unchanged.
    if (opset.rfind("ios", 0) == 0) return opset;
    int generation = 0;
    // The start is clamped so that a string shorter than the six-character prefix does not point
    // past its end. The prefix itself is checked on the next lines.
    const char* begin = opset.data() + std::min<std::size_t>(6, opset.size());
    const auto result = std::from_chars(begin, opset.data() + opset.size(), generation);
    if (opset.rfind("CoreML", 0) != 0 || result.ec != std::errc() || result.ptr != opset.data() + opset.size()) {
        fail("unknown opset \"" + opset + "\"");
    }
    // For example, "CoreML3" and "CoreML5" both give ios15, "CoreML7" gives ios17, and "CoreML9"
    // reaches the failure below.
    if (generation <= 5) return "ios15";
    if (generation <= 8) return "ios" + std::to_string(10 + generation);
    fail("opset \"" + opset + "\" is newer than this runtime supports");
}

// The protobuf's DataType enumeration.
std::optional<mil::DataType> milDataType(std::uint64_t code) {
    using mil::DataType;
    // Codes missing from this table yield nullopt, which tensorType turns into an error that names
    // the code.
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

// Whole numbers in decimal, others as C99 hex floats, which keep every bit of the value through the text
// (9e15 stays below 2^53, so every whole number written in decimal is exact).
std::string formatNumber(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Example: 3.0 prints as 3 and 0.5 as 0x1p-1. The sign is written before the prefix because
    // only the magnitude is formatted.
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
        // Quotes and backslashes gain a leading backslash, and a newline becomes a backslash
        // followed by n. Every other byte is copied as is.
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string MILTextWriter::program(std::string_view bytes) {
    ProtobufReader reader(bytes, where_);
    std::string functions;
    bool ios18 = false;
    for (ProtobufField field; reader.next(field);) {
        // Only field 2 is read, the map from function names to function messages; all other fields
        // are skipped.
        if (field.number != 2) continue;
        const auto [name, body] = field.asMapEntry(where_);
        // Each function may set ios18, and once any function sets it, it stays set.
        functions += function(name, body, ios18);
    }
    if (functions.empty()) fail(where_ + " has no functions");
    // Programs with an ios18 function carry the newer syntax version, as the platform's compiler writes them.
    return std::string("program(") + (ios18 ? "1.3" : "1.0") + ")\n{\n" + functions + "}\n";
}

std::string MILTextWriter::function(const std::string& name, std::string_view bytes, bool& ios18) {
    const std::string what = where_ + " function " + name;
    std::vector<std::string> inputs;
    std::string opset;
    // Field 3 maps an opset name to the block specialised for it; if a key repeats, the last entry
    // wins.
    std::map<std::string, std::string_view> blocks;
    ProtobufReader reader(bytes, what);
    for (ProtobufField field; reader.next(field);) {
        if (field.number == 1) inputs.push_back(namedType(field.asMessage(what), what));
        if (field.number == 2) opset = field.asText(what);
        if (field.number == 3) {
            const auto [key, block] = field.asMapEntry(what);
            blocks[key] = block;
        }
    }
    // The text holds one body per function: the one specialised for the
    // function's opset.
    auto found = blocks.find(opset);
    // If no key matches the function's opset but there is exactly one block, that block is used.
    if (found == blocks.end() && blocks.size() == 1) found = blocks.begin();
    if (found == blocks.end()) fail(what + " has no block for its opset \"" + opset + "\"");
    const std::string textOpset = opsetName(opset);
    ios18 = ios18 || textOpset == "ios18";
    // The result has the form func name<ios17>(inputs) { ... } -> (outputs). The body's operations
    // are indented 12 spaces and its closing brace 8.
    std::string out = "    func " + identifier(name, what) + "<" + textOpset + ">(";
    for (std::size_t i = 0; i < inputs.size(); ++i)
        out += (i ? ", " : "") + inputs[i];
    return out + ") " + block(found->second, what, 2, 0) + ";\n";
}

std::string MILTextWriter::identifier(const std::string& name, const std::string& what) {
    // A valid name is non-empty, does not start with a digit, and uses only letters, digits,
    // underscores and @. The name is returned unchanged, so callers use the same call both to
    // check a name and to print it.
    bool valid = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0]));
    for (char c : name)
        valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@');
    if (!valid) fail(what + " has an invalid name \"" + name + "\"");
    return name;
}

std::string MILTextWriter::block(std::string_view bytes, const std::string& what, int indent, int depth) {
    // Depth grows by one for each block nested inside an operation, so at most kMaxNesting + 1
    // levels are accepted.
    if (depth > kMaxNesting) fail(what + " nests blocks too deeply");
    std::string operations;
    std::vector<std::string> outputs;
    ProtobufReader reader(bytes, what);
    for (ProtobufField field; reader.next(field);) {
        // Field 2 lists the names the block returns and field 3 its operations, each kept in the
        // order read.
        if (field.number == 2) outputs.push_back(identifier(field.asText(what), what));
        if (field.number == 3) operations += operation(field.asMessage(what), what, indent + 1, depth);
    }
    // The closing line is indented one level less than the operations it encloses.
    std::string out = "{\n" + operations + std::string(4 * indent, ' ') + "} -> (";
    for (std::size_t i = 0; i < outputs.size(); ++i)
        out += (i ? ", " : "") + outputs[i];
    return out + ")";
}

// Reads only field 1, the block's parameters, which operation prints in the block's header.
std::vector<std::string> MILTextWriter::blockInputs(std::string_view bytes, const std::string& what) {
    std::vector<std::string> inputs;
    ProtobufReader reader(bytes, what);
    for (ProtobufField field; reader.next(field);) {
        if (field.number == 1) inputs.push_back(namedType(field.asMessage(what), what));
    }
    return inputs;
}

std::string MILTextWriter::operation(std::string_view bytes, const std::string& scope, int indent, int depth) {
    std::string type;
    std::vector<std::pair<std::string, std::string_view>> inputs;
    std::vector<std::string> outputs;
    std::vector<std::string_view> blocks;
    std::vector<std::pair<std::string, std::string_view>> attributes;
    ProtobufReader reader(bytes, scope);
    for (ProtobufField field; reader.next(field);) {
        // The fields are: 1 the type, 2 named inputs, 3 typed outputs, 4 nested blocks and 5
        // attributes. Repeated fields keep their order.
        if (field.number == 1) type = field.asText(scope);
        if (field.number == 2) inputs.push_back(field.asMapEntry(scope));
        if (field.number == 3) outputs.push_back(namedType(field.asMessage(scope), scope));
        if (field.number == 4) blocks.push_back(field.asMessage(scope));
        if (field.number == 5) attributes.push_back(field.asMapEntry(scope));
    }
    const std::string what = scope + " operation " + (type.empty() ? "?" : type);
    // Called only for its check: an operation type that is not a valid identifier ends the
    // conversion.
    identifier(type, what);
    std::string out(4 * indent, ' ');
    // The line has the form outputs = type(name = argument, ...)[attribute = value, ...]. The
    // assignment is left out when there are no outputs, and the brackets when there are no
    // attributes.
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
    // Each nested block is printed after the operation line as block0, block1 and so on, with its
    // parameters. It sits at the operation's own indentation and one level deeper in nesting.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const std::vector<std::string> params = blockInputs(blocks[i], what);
        out += std::string(4 * indent, ' ') + "block" + std::to_string(i) + "(";
        for (std::size_t k = 0; k < params.size(); ++k)
            out += (k ? ", " : "") + params[k];
        out += ") " + block(blocks[i], what, indent, depth + 1) + ";\n";
    }
    return out;
}

std::string MILTextWriter::argument(const std::string& op, const std::string& name, std::string_view bytes,
                                    const std::string& what) {
    std::vector<std::string> bindings;
    ProtobufReader reader(bytes, what);
    for (ProtobufField field; reader.next(field);) {
        // Only field 1 entries are bindings. Each holds either a variable name (part 1) or an
        // inline value (part 2), and one argument may mix both kinds.
        if (field.number != 1) continue;
        ProtobufReader binding(field.asMessage(what), what);
        for (ProtobufField part; binding.next(part);) {
            if (part.number == 1) bindings.push_back(identifier(part.asText(what), what));
            if (part.number == 2) bindings.push_back(value(part.asMessage(what), what));
        }
    }
    // Variadic inputs stay tuples even with one member; the protobuf does not
    // mark them.
    static const std::set<std::pair<std::string, std::string>> variadic{{"concat", "values"},
                                                                        {"stack", "values"},
                                                                        {"einsum", "values"},
                                                                        {"while_loop", "loop_vars"},
                                                                        {"reshape_like", "ref_tensors"}};
    // A single binding prints bare unless the pair is listed as variadic. So x stays x for most
    // inputs, but concat's values with one member prints as (x); zero bindings print as ().
    if (bindings.size() == 1 && !variadic.count({op, name})) return bindings[0];
    std::string out = "(";
    for (std::size_t i = 0; i < bindings.size(); ++i)
        out += (i ? ", " : "") + bindings[i];
    return out + ")";
}

std::string MILTextWriter::namedType(std::string_view bytes, const std::string& what) {
    std::string name;
    std::string type;
    ProtobufReader reader(bytes, what);
    for (ProtobufField field; reader.next(field);) {
        if (field.number == 1) name = field.asText(what);
        if (field.number == 2) type = valueType(field.asMessage(what), what).spelling;
    }
    // A declaration is printed as its type spelling, a space, and its name.
    if (type.empty()) fail(what + " declares \"" + name + "\" without a type");
    return type + " " + identifier(name, what);
}

MILTextWriter::TensorType MILTextWriter::valueType(std::string_view bytes, const std::string& what) {
    ProtobufReader reader(bytes, what);
    for (ProtobufField field; reader.next(field);) {
        // The first type field decides the result. Field 1 is a tensor; field 5 is a state that
        // wraps another value type, whose spelling is then enclosed in state<...>.
        if (field.number == 1) return tensorType(field.asMessage(what), what);
        if (field.number == 5) {
            ProtobufReader state(field.asMessage(what), what);
            for (ProtobufField inner; state.next(inner);) {
                if (inner.number != 1) continue;
                TensorType wrapped = valueType(inner.asMessage(what), what);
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

MILTextWriter::TensorType MILTextWriter::tensorType(std::string_view bytes, const std::string& what) {
    TensorType type;
    std::uint64_t code = 0;
    std::int64_t rank = 0;
    ProtobufReader reader(bytes, what);
    for (ProtobufField field; reader.next(field);) {
        if (field.number == 1) code = field.asNumber(what);
        if (field.number == 2) rank = static_cast<std::int64_t>(field.asNumber(what));
        // Each field 3 is one dimension. A constant dimension (kind 1) sets its size; any other
        // kind leaves -1, which is printed as ?.
        if (field.number != 3) continue;
        std::int64_t dim = -1;
        ProtobufReader dimension(field.asMessage(what), what);
        for (ProtobufField kind; dimension.next(kind);) {
            if (kind.number != 1) continue;
            ProtobufReader constant(kind.asMessage(what), what);
            for (ProtobufField size; constant.next(size);) {
                if (size.number == 1) dim = static_cast<std::int64_t>(size.asNumber(what));
            }
            // This rejects a constant dimension with no size, and a size that turns negative when
            // cast from the unsigned field.
            if (dim < 0) fail(what + " has a dimension out of range");
        }
        type.dims.push_back(dim);
    }
    const auto dtype = milDataType(code);
    if (!dtype) fail(what + " has an unsupported data type " + std::to_string(code));
    if (rank < 0) fail(what + " has a tensor of variable rank, which is not supported");
    // The rank must equal the number of dimensions read. For example, rank 2 with dimensions 1 and
    // 3 is spelled tensor<T, [1, 3]>, where T is the data type's text name.
    if (static_cast<std::size_t>(rank) != type.dims.size()) fail(what + " has a tensor whose rank and dims differ");
    type.dtype = *dtype;
    type.spelling = "tensor<" + std::string(mil::dataTypeName(*dtype)) + ", [";
    for (std::size_t i = 0; i < type.dims.size(); ++i) {
        type.spelling += (i ? ", " : "") + (type.dims[i] < 0 ? std::string("?") : std::to_string(type.dims[i]));
    }
    type.spelling += "]>";
    return type;
}

std::string MILTextWriter::value(std::string_view bytes, const std::string& what) {
    std::optional<TensorType> type;
    std::string_view immediate;
    std::optional<std::pair<std::string, std::uint64_t>> blob;
    bool haveImmediate = false;
    ProtobufReader reader(bytes, what);
    for (ProtobufField field; reader.next(field);) {
        // Field 2 is the type, field 3 an immediate value, and field 5 a reference into the weight
        // file, giving a path and a byte offset.
        if (field.number == 2) type = valueType(field.asMessage(what), what);
        if (field.number == 3) {
            immediate = field.asMessage(what);
            haveImmediate = true;
        }
        if (field.number == 5) {
            blob.emplace();
            ProtobufReader file(field.asMessage(what), what);
            for (ProtobufField part; file.next(part);) {
                if (part.number == 1) blob->first = part.asText(what);
                if (part.number == 2) blob->second = part.asNumber(what);
            }
        }
    }
    if (!type) fail(what + " has a value without a type");
    if (type->spelling.rfind("tensor<", 0) != 0) fail(what + " has a value of a state type");
    // A weight-file reference takes precedence over an immediate value when both are present. It
    // prints inside BLOBFILE(...) with the path quoted and the offset in decimal.
    if (blob) {
        return type->spelling + "(BLOBFILE(path = tensor<string, []>(" + quotedText(blob->first) +
               "), offset = tensor<uint64, []>(" + std::to_string(blob->second) + ")))";
    }
    if (!haveImmediate) fail(what + " has a value that is neither immediate nor in the weight file");
    ProtobufReader immediateReader(immediate, what);
    for (ProtobufField field; immediateReader.next(field);) {
        // Only field 1, a tensor value, is printed, in parentheses after the type spelling.
        if (field.number == 1) return type->spelling + "(" + tensorValue(field.asMessage(what), *type, what) + ")";
        if (field.number >= 2 && field.number <= 4) {
            fail(what + " has a tuple, list or dictionary value, which is not supported");
        }
    }
    fail(what + " has an immediate value of an unknown kind");
}

std::string MILTextWriter::tensorValue(std::string_view bytes, const TensorType& type, const std::string& what) {
    std::uint64_t count = 1;
    for (std::int64_t dim : type.dims) {
        if (dim < 0) fail(what + " has an immediate value of unknown shape");
        // The check comes before the multiplication so the element count never exceeds 2^32. For
        // example, dimensions 65536 and 65537 fail, since 65536 exceeds 2^32 / 65537 = 65535; a
        // zero dimension skips the check and makes the count 0.
        if (dim != 0 && count > (std::uint64_t{1} << 32) / static_cast<std::uint64_t>(dim)) {
            fail(what + " has an immediate value that is too large");
        }
        count *= static_cast<std::uint64_t>(dim);
    }
    std::vector<std::string> items;
    ProtobufReader reader(bytes, what);
    for (ProtobufField field; reader.next(field);) {
        // The outer field number selects the element kind. Within each list, field 1 holds the
        // values, which forEachScalar hands over as raw words.
        ProtobufReader list(field.asMessage(what), what);
        for (ProtobufField entry; list.next(entry);) {
            if (entry.number != 1) continue;
            switch (field.number) {
            case 1:
                ProtobufReader::forEachScalar(entry, Wire::Fixed32, what, [&](std::uint64_t raw) {
                    float v;
                    // Floats arrive as their 32-bit pattern and are reinterpreted, not converted.
                    const auto bits = static_cast<std::uint32_t>(raw);
                    std::memcpy(&v, &bits, sizeof v);
                    items.push_back(formatNumber(v));
                });
                break;
            case 2:
                ProtobufReader::forEachScalar(entry, Wire::Varint, what, [&](std::uint64_t raw) {
                    // Each int32 is truncated from the 64-bit varint, so a negative number encoded
                    // sign-extended prints as negative again.
                    items.push_back(std::to_string(static_cast<std::int32_t>(raw)));
                });
                break;
            case 3:
                ProtobufReader::forEachScalar(entry, Wire::Varint, what,
                                              [&](std::uint64_t raw) { items.push_back(raw ? "true" : "false"); });
                break;
            case 4: items.push_back(quotedText(entry.asText(what))); break;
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
            // Field 7 holds raw bytes whose layout depends on the tensor's data type; unpackBytes
            // appends all count items in one go.
            case 7: unpackBytes(entry.asMessage(what), type, count, items, what); break;
            default: fail(what + " has an immediate value of an unknown kind");
            }
            // The check runs after each entry, so an oversized list fails as soon as it passes the
            // count.
            if (items.size() > count) fail(what + " has more values than its type holds");
        }
    }
    if (items.size() != count) {
        fail(what + " has " + std::to_string(items.size()) + " values where its type holds " +
             std::to_string(count));
    }
    // A rank-0 tensor has a count of 1 and prints its single value without brackets. A zero
    // dimension gives no values and prints [].
    if (type.dims.empty()) return items[0];
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? ", " : "") + items[i];
    return out + "]";
}

void MILTextWriter::unpackBytes(std::string_view bytes, const TensorType& type, std::uint64_t count,
                                std::vector<std::string>& items, const std::string& what) {
    using mil::DataType;
    const unsigned bits = mil::elementBits(type.dtype);
    if (bits == 0 || type.dtype == DataType::BFloat16) fail(what + " has packed bytes of an unsupported type");
    // Elements are packed end to end with no padding, so the data needs count times bits, rounded
    // up to whole bytes. For example, three Int4 values need 2 bytes.
    if ((count * bits + 7) / 8 > bytes.size()) fail(what + " has fewer value bytes than its type needs");
    const bool isSigned = type.dtype == DataType::Int4 || type.dtype == DataType::Int8 ||
                          type.dtype == DataType::Int16 || type.dtype == DataType::Int32 ||
                          type.dtype == DataType::Int64;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t raw = 0;
        // Bits are read least significant first within each byte. With Int4, byte 0xF3 gives
        // element 0 = 3 and element 1 = 15.
        for (unsigned b = 0; b < bits; ++b) {
            const std::uint64_t bit = i * bits + b;
            raw |= static_cast<std::uint64_t>((static_cast<unsigned char>(bytes[bit / 8]) >> (bit % 8)) & 1) << b;
        }
        if (type.dtype == DataType::Float16) {
            // Float16 goes through halfToFloat and is then printed like any other float.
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

}  // namespace sonoscribe
