/*
 * Records a small ML program's inputs, ops, outputs and creator-defined metadata, then writes it
 * either as a compiled bundle through BundleWriter or as a model package made of a manifest and a
 * hand-serialized model.mlmodel protobuf. Both writers read the same recorded state, so one
 * program yields matching bundle and package forms. writePackage looks up each output's type among
 * the declared inputs and op results, so outputs must name something already declared. Literal
 * tensors are encoded inline as immediate values, and the private helpers nest ProtobufWriter
 * messages from the innermost tensor type outward.
 */
#include "Support/ProgramWriter.hpp"

#include <cstring>
#include <map>
#include <stdexcept>

#include "Support/ProtobufWriter.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe::test {

namespace fs = std::filesystem;

namespace {

// MIL data type codes and Core ML array data types of the few types these programs use.
std::uint64_t milType(const std::string& dtype) {
    // at() throws std::out_of_range for any dtype not in the table, so an unsupported type stops
    // the write instead of emitting an unknown code.
    static const std::map<std::string, std::uint64_t> codes{
        {"bool", 1}, {"string", 2}, {"fp16", 10}, {"fp32", 11}, {"int32", 23}};
    return codes.at(dtype);
}

std::uint64_t arrayType(const std::string& dtype) {
    static const std::map<std::string, std::uint64_t> codes{{"fp16", 0x10010}, {"fp32", 0x10020}, {"int32", 0x20020}};
    return codes.at(dtype);
}

// Base-128 varint, low seven bits first, high bit set on every byte but the last; 300 becomes 0xAC
// 0x02, and zero still emits one 0x00 byte because of the do-while.
void varint(std::string& out, std::uint64_t value) {
    do {
        auto byte = static_cast<unsigned char>(value & 0x7f);
        value >>= 7;
        if (value != 0) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (value != 0);
}

// The tensor type carries the rank, then one nested dimension message per dim; empty dims give
// rank 0, a scalar.
ProtobufWriter valueType(const ProgramWriter::Type& type) {
    ProtobufWriter tensor;
    tensor.varint(1, milType(type.dtype)).varint(2, type.dims.size());
    for (std::int64_t dim : type.dims) {
        tensor.message(3, ProtobufWriter().message(1, ProtobufWriter().varint(1, static_cast<std::uint64_t>(dim))));
    }
    return ProtobufWriter().message(1, tensor);
}

ProtobufWriter namedType(const std::string& name, const ProgramWriter::Type& type) {
    return ProtobufWriter().string(1, name).message(2, valueType(type));
}

// A Value holding an immediate tensor: floats (1), ints (2), bools (3) or strings (4).
ProtobufWriter immediate(const ProgramWriter::Argument& literal) {
    std::string payload;
    // Kind starts at 4 so text literals need no branch of their own to set it.
    std::uint32_t kind = 4;
    if (literal.isText) {
        payload = literal.text;
    } else if (literal.type.dtype == "fp32") {
        kind = 1;
        for (double value : literal.values) {
            // Each fp32 value is narrowed to float and its four bytes are appended in host byte
            // order, packed back to back.
            const auto single = static_cast<float>(value);
            char bytes[sizeof single];
            std::memcpy(bytes, &single, sizeof single);
            payload.append(bytes, sizeof single);
        }
    } else {
        // Bools and ints go through int64 before the unsigned cast, so -1 is written as a ten-byte
        // varint and fractional values are truncated.
        kind = literal.type.dtype == "bool" ? 3 : 2;
        for (double value : literal.values) {
            varint(payload, static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
        }
    }
    // The packed payload sits in field 1 of the kind-specific message, which is wrapped again as
    // the immediate tensor value.
    const ProtobufWriter tensor = ProtobufWriter().message(kind, ProtobufWriter().string(1, payload));
    return ProtobufWriter().message(2, valueType(literal.type)).message(3, ProtobufWriter().message(1, tensor));
}

ProtobufWriter arrayFeature(const std::string& name, const ProgramWriter::Type& type) {
    std::string shape;
    // The shape is one string of concatenated varints, not a repeated field.
    for (std::int64_t dim : type.dims) varint(shape, static_cast<std::uint64_t>(dim));
    const ProtobufWriter array = ProtobufWriter().string(1, shape).varint(2, arrayType(type.dtype));
    return ProtobufWriter().string(1, name).message(3, ProtobufWriter().message(5, array));
}

}  // namespace

ProgramWriter::Argument ProgramWriter::ints(const std::vector<std::int64_t>& values) {
    // Yields a one-dimensional int32 tensor whose single dimension is the number of values.
    return tensor({"int32", {static_cast<std::int64_t>(values.size())}}, {values.begin(), values.end()});
}

void ProgramWriter::input(const std::string& name, const Type& type) { inputs_.emplace_back(name, type); }

void ProgramWriter::op(const std::string& opType, std::vector<std::pair<std::string, Argument>> arguments,
                       const std::string& result, const Type& resultType) {
    ops_.push_back({opType, std::move(arguments), result, resultType});
}

void ProgramWriter::output(const std::string& name) { outputs_.push_back(name); }

// Inputs are searched before op results, so an input shadows an op result of the same name; an
// unknown name throws std::invalid_argument.
const ProgramWriter::Type& ProgramWriter::typeOf(const std::string& name) const {
    for (const auto& [input, type] : inputs_) {
        if (input == name) return type;
    }
    for (const Op& op : ops_) {
        if (op.result == name) return op.resultType;
    }
    throw std::invalid_argument("undeclared variable " + name);
}

void ProgramWriter::creatorDefined(const std::string& key, const std::string& value) {
    creatorDefined_.emplace_back(key, value);
}

fs::path ProgramWriter::writeBundle(const fs::path& bundle) const {
    BundleWriter model;
    for (const auto& [name, type] : inputs_) model.input(name, type);
    for (const Op& op : ops_) {
        BundleWriter::Arguments arguments;
        for (const auto& [name, argument] : op.arguments) {
            std::string spelled;
            // Text is checked first, then variables, so a text argument is never treated as a
            // variable or a literal.
            if (argument.isText) {
                spelled = model.string(argument.text);
            } else if (!argument.variables.empty()) {
                // One variable is passed by name; two or more become a tuple, as concat's values
                // need.
                spelled = argument.variables.size() == 1 ? argument.variables[0]
                                                         : BundleWriter::tuple(argument.variables);
            } else {
                spelled = model.value(argument.type, argument.values);
            }
            arguments.emplace_back(name, spelled);
        }
        model.op(op.type, arguments, {{op.result, op.resultType}});
    }
    for (const std::string& name : outputs_) model.output(name);
    for (const auto& [key, value] : creatorDefined_) model.creatorDefined(key, value);
    return model.write(bundle);
}

// The spec is built bottom-up: the block lists output names and then each op with its bindings,
// result type and a name attribute.
std::string ProgramWriter::modelProtobuf() const {
    ProtobufWriter block;
    for (const std::string& name : outputs_) block.string(2, name);
    for (const Op& op : ops_) {
        ProtobufWriter operation;
        operation.string(1, op.type);
        for (const auto& [name, argument] : op.arguments) {
            ProtobufWriter bindings;
            // An argument with no variables binds a single immediate value; otherwise each
            // variable becomes its own binding under the same argument name.
            if (argument.variables.empty()) {
                bindings.message(1, ProtobufWriter().message(2, immediate(argument)));
            }
            for (const std::string& variable : argument.variables) {
                bindings.message(1, ProtobufWriter().string(1, variable));
            }
            operation.entry(2, name, bindings);
        }
        operation.message(3, namedType(op.result, op.resultType));
        // Every op is named "op_" plus its result, which keeps op names unique as long as result
        // names are.
        operation.entry(5, "name", immediate(string("op_" + op.result)));
        block.message(3, operation);
    }
    // The same opset string is both the function's opset field and the key of its block map, so
    // the two always agree.
    const std::string opset = "CoreML8";
    ProtobufWriter function;
    for (const auto& [name, type] : inputs_) function.message(1, namedType(name, type));
    function.string(2, opset).entry(3, opset, block);
    ProtobufWriter description;
    for (const auto& [name, type] : inputs_) description.message(1, arrayFeature(name, type));
    // Output features take their type from typeOf, which throws if the output was never declared
    // as an input or op result.
    for (const std::string& name : outputs_) description.message(10, arrayFeature(name, typeOf(name)));
    ProtobufWriter metadata;
    metadata.string(3, "Tallowin tests");
    for (const auto& [key, value] : creatorDefined_) {
        metadata.message(100, ProtobufWriter().string(1, key).string(2, value));
    }
    description.message(100, metadata);
    return ProtobufWriter()
        .varint(1, 9)
        .message(2, description)
        .message(502, ProtobufWriter().varint(1, 1).entry(2, "main", function))
        .data();
}

fs::path ProgramWriter::writePackage(const fs::path& package) const {
    // The folders are created first so writeFile can place the model; the manifest's single item
    // points at the model.mlmodel path written next.
    fs::create_directories(package / "Data/com.apple.CoreML");
    tallowin::test::writeFile(package / "Manifest.json", R"({"fileFormatVersion": "1.0.0", "itemInfoEntries": {
        "A": {"author": "com.apple.CoreML", "description": "CoreML Model Specification", "name": "model.mlmodel",
              "path": "com.apple.CoreML/model.mlmodel"}},
        "rootModelIdentifier": "A"})");
    tallowin::test::writeFile(package / "Data/com.apple.CoreML/model.mlmodel", modelProtobuf());
    return package;
}

}  // namespace sonoscribe::test
