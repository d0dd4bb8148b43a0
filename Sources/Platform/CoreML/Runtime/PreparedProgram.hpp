#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/CoreML/Runtime/ModelBundle.hpp"
#include "Platform/CoreML/Runtime/OpContext.hpp"

namespace sonoscribe::mil {

// One function of a program, ready to run: constants decoded, every op resolved to a kernel and every
// name to a slot. Immutable after preparation, so any number of threads may run it at once; each run
// keeps its values in its own workspace, which later runs reuse: tensor storage is allocated by the first
// runs and taken from the workspace after that.
class PreparedProgram {
public:
    ~PreparedProgram();

    // Throws RuntimeError for an unknown function, an unsupported op (naming it and its line), a bad
    // constant or an unresolved name.
    static std::shared_ptr<const PreparedProgram> prepare(const ModelBundle& bundle, const std::string& functionName);

    struct Feature {
        std::string name;
        TypeSpec type;  // for states, the wrapped tensor type
    };

    const std::vector<Feature>& inputs() const { return inputs_; }
    const std::vector<Feature>& states() const { return states_; }
    const std::vector<Feature>& outputs() const { return outputs_; }

    // `inputs` in the order of inputs(), already of the declared element type and of a shape that fits the
    // declared dims. Returns the outputs in the order of outputs().
    std::vector<Tensor> run(std::vector<Tensor> inputs, StateAccess* states) const;

private:
    std::vector<Feature> inputs_;
    std::vector<Feature> states_;
    std::vector<Feature> outputs_;
    std::vector<ConstantValue> constants_;
    PreparedBlock body_;
    std::size_t slotCount_ = 0;

    // Slots and buffers of one run at a time; as many exist as runs have overlapped.
    struct Workspace;
    std::unique_ptr<Workspace> takeWorkspace() const;
    void giveBack(std::unique_ptr<Workspace> workspace) const;
    mutable std::mutex workspaceMutex_;
    mutable std::vector<std::unique_ptr<Workspace>> idleWorkspaces_;

    friend class ProgramBuilder;
};

}  // namespace sonoscribe::mil
