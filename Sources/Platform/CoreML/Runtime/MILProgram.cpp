/*
 * Implements the query helpers of the parsed MIL program types. One checks a type for unknown
 * dimensions and one renders a type as text. The others do linear by-name lookups over operation
 * inputs, operation attributes and program functions. Each lookup returns a pointer into the
 * owning vector, or null when nothing matches.
 */
#include "Platform/CoreML/Runtime/MILProgram.hpp"

#include <string>

namespace sonoscribe::mil {

// Unknown dimensions are stored as negative numbers (-1 where the text says "?"), so any negative
// entry counts.
bool TypeSpec::hasUnknownDims() const {
    for (std::int64_t dim : dims) {
        if (dim < 0) return true;
    }
    return false;
}

std::string TypeSpec::toString() const {
    switch (kind) {
    case Kind::Tensor: {
        std::string text = "tensor<" + std::string(dataTypeName(dtype)) + ", [";
        for (std::size_t i = 0; i < dims.size(); ++i) {
            if (i) text += ", ";
            text += dims[i] < 0 ? std::string("?") : std::to_string(dims[i]);
        }
        return text + "]>";
    }
    // A state renders its first wrapped element, and an empty element list gives "state<>".
    case Kind::State: return "state<" + (elements.empty() ? std::string() : elements[0].toString()) + ">";
    case Kind::Dict: return "dict<...>";
    case Kind::List: return "list<...>";
    case Kind::Tuple: return "tuple<...>";
    }
    return {};
}

// When a name repeats, the first match wins. The returned pointer stays valid only while the
// vector is unchanged.
const Argument* Operation::input(const std::string& name) const {
    for (const auto& [key, argument] : inputs) {
        if (key == name) return &argument;
    }
    return nullptr;
}

const Binding* Operation::attribute(const std::string& name) const {
    for (const auto& [key, value] : attributes) {
        if (key == name) return &value;
    }
    return nullptr;
}

const Function* Program::function(const std::string& name) const {
    for (const Function& candidate : functions) {
        if (candidate.name == name) return &candidate;
    }
    return nullptr;
}

}  // namespace sonoscribe::mil
