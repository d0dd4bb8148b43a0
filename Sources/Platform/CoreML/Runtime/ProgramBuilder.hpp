#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreML/Runtime/ConstantDecoder.hpp"
#include "Platform/CoreML/Runtime/MILProgram.hpp"
#include "Platform/CoreML/Runtime/ModelBundle.hpp"
#include "Platform/CoreML/Runtime/OpContext.hpp"

namespace sonoscribe::mil {

class PreparedProgram;

// Prepares one function of a parsed program into `program`: decodes its constants (evaluating the weight
// decompression ops once), builds each op's kernel, gives every value a slot and decides after which step
// each slot can be released. Errors throw RuntimeError naming the line.
class ProgramBuilder {
public:
    ProgramBuilder(const ModelBundle& bundle, PreparedProgram& program) : decoder_(bundle), program_(program) {}

    void build(const Function& function);

private:
    static constexpr std::size_t kNeverRelease = static_cast<std::size_t>(-1);

    // The steps of the block being prepared, and for each of its slots the step that reads it last.
    struct Frame {
        std::vector<Step> steps;
        std::map<std::size_t, std::size_t> lastUse;
        std::vector<std::size_t> slots;
    };

    [[noreturn]] static void failAt(SourceLocation location, const std::string& message);

    void enterBlock();
    // Resolves the block's outputs, decides when its values are released and closes its scope.
    void leaveBlock(const Block& block, PreparedBlock& prepared);
    // A nested block sees every name of the enclosing scopes; its own names end with it.
    std::shared_ptr<const PreparedBlock> buildNested(const Block& block);
    std::size_t newSlot();
    void define(const std::string& name, const Operand& operand, SourceLocation location);
    Operand lookup(const std::string& name, SourceLocation location) const;
    Operand resolve(const Binding& binding, const std::string& where);
    // A value read from inside a nested block lives until the op that owns the block has run: the step
    // being prepared at the level where the value was defined.
    void noteUse(const Operand& operand);
    void addOperation(const Operation& operation);

    Operand addConstant(const Literal& literal, const std::string& where);
    Operand newConstant(ConstantValue value, const TypeSpec& type);
    // An op's result that is a constant.
    void defineConstant(const NamedType& result, ConstantValue value);
    // 8-bit weights with one scale (and offset) per row of the first dim are kept as stored: see QuantizedWeights.
    // False when the op is not of that form; it is then decompressed as usual.
    bool addQuantized(const Operation& operation, const std::string& where);
    // Decompresses weights once: the op's parameters (attributes in older programs, inputs in newer ones)
    // must all be constants, and its results become constants.
    void addConstexpr(const Operation& operation, const std::string& where);

    ConstantDecoder decoder_;
    PreparedProgram& program_;
    std::vector<std::map<std::string, Operand>> scopes_;  // innermost last
    std::vector<Frame> frames_;                          // innermost last
    std::vector<std::size_t> slotFrames_;                // per slot: the frame that defines it
};

}  // namespace sonoscribe::mil
