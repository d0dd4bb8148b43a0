#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/CoreML/Runtime/DataType.hpp"

namespace sonoscribe::mil {

// Position in model.mil, 1-based.
struct SourceLocation {
    int line = 0;
    int column = 0;
};

// A value type as written in the program text.
struct TypeSpec {
    enum class Kind { Tensor, State, Dict, List, Tuple };
    Kind kind = Kind::Tensor;
    DataType dtype = DataType::Float32;  // Tensor only
    std::vector<std::int64_t> dims;      // Tensor only; -1 where the text says "?"
    std::vector<TypeSpec> elements;      // State: the wrapped tensor; Dict: key, value; List/Tuple: members

    bool isTensor() const { return kind == Kind::Tensor; }
    bool hasUnknownDims() const;
    std::string toString() const;
};

// An inline value: a typed literal, a reference into the weight file, or a dictionary of strings.
struct Literal {
    enum class Kind { Values, Blob, Dict };
    Kind kind = Kind::Values;
    TypeSpec type;
    std::vector<double> numbers;       // row-major; bools as 0/1
    std::vector<std::string> strings;  // string tensors
    std::string blobPath;
    std::uint64_t blobOffset = 0;
    std::vector<std::pair<std::string, std::string>> dict;
    SourceLocation location;
};

// One operand: a variable name or an inline literal.
struct Binding {
    std::string name;
    std::shared_ptr<const Literal> literal;
    SourceLocation location;

    bool isLiteral() const { return literal != nullptr; }
};

// An op input: one binding, or a parenthesised tuple of them (concat values, ...).
struct Argument {
    std::vector<Binding> values;
    bool isTuple = false;
};

struct NamedType {
    TypeSpec type;
    std::string name;
    SourceLocation location;
};

struct Operation;

struct Block {
    std::vector<NamedType> inputs;
    std::vector<Operation> operations;
    std::vector<std::string> outputs;
    SourceLocation location;
};

struct Operation {
    std::string type;
    SourceLocation location;
    std::vector<NamedType> results;
    std::vector<std::pair<std::string, Argument>> inputs;
    std::vector<std::pair<std::string, Binding>> attributes;
    std::vector<Block> blocks;

    const Argument* input(const std::string& name) const;
    const Binding* attribute(const std::string& name) const;
};

struct Function {
    std::string name;
    std::string opset;
    std::vector<NamedType> inputs;
    Block body;
    SourceLocation location;
};

struct Program {
    int majorVersion = 1;
    int minorVersion = 0;
    std::vector<Function> functions;

    const Function* function(const std::string& name) const;
};

}  // namespace sonoscribe::mil
