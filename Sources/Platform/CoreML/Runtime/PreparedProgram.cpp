/*
 * Prepares one named function of a model bundle and runs it with reusable workspaces. prepare
 * hands the function to ProgramBuilder, which fills the program's fields, and puts the bundle
 * folder's name in front of any error it throws. Each run leases a workspace under
 * workspaceMutex_: an idle one if there is any, otherwise a new one. It moves the inputs into the
 * first slots, runs the body through a RunContext, and returns the workspace to the idle list when
 * it finishes or throws.
 */
#include "Platform/CoreML/Runtime/PreparedProgram.hpp"

#include "Platform/CoreML/Runtime/BufferPool.hpp"
#include "Platform/CoreML/Runtime/ProgramBuilder.hpp"
#include "Platform/CoreML/Runtime/RuntimeError.hpp"

namespace sonoscribe::mil {

std::shared_ptr<const PreparedProgram> PreparedProgram::prepare(const ModelBundle& bundle,
                                                                 const std::string& functionName) {
    const std::string bundleName = bundle.folder().filename().string();
    const Function* function = bundle.program().function(functionName);
    if (!function) {
        throw RuntimeError("model bundle " + bundleName + " has no function '" + functionName + "'");
    }
    auto program = std::shared_ptr<PreparedProgram>(new PreparedProgram());
    try {
        ProgramBuilder(bundle, *program).build(*function);
    } catch (const RuntimeError& error) {
        throw RuntimeError("model bundle " + bundleName + ": model.mil " + error.what());
    }
    return program;
}

struct PreparedProgram::Workspace {
    BufferPool buffers;
    std::vector<Tensor> slots;
};

PreparedProgram::~PreparedProgram() = default;

std::unique_ptr<PreparedProgram::Workspace> PreparedProgram::takeWorkspace() const {
    {
        const std::lock_guard lock(workspaceMutex_);
        if (!idleWorkspaces_.empty()) {
            std::unique_ptr<Workspace> workspace = std::move(idleWorkspaces_.back());
            idleWorkspaces_.pop_back();
            return workspace;
        }
    }
    auto workspace = std::make_unique<Workspace>();
    // A fresh workspace has one empty slot for every slot number the builder handed out, across
    // all nested blocks.
    workspace->slots.resize(slotCount_);
    return workspace;
}

void PreparedProgram::giveBack(std::unique_ptr<Workspace> workspace) const {
    // Dropping the slots' tensors hands their buffers back to the workspace's pool.
    for (Tensor& slot : workspace->slots) slot = Tensor();
    const std::lock_guard lock(workspaceMutex_);
    idleWorkspaces_.push_back(std::move(workspace));
}

std::vector<Tensor> PreparedProgram::run(std::vector<Tensor> inputs, StateAccess* states) const {
    if (inputs.size() != inputs_.size()) throw RuntimeError("wrong number of inputs");
    struct Lease {
        const PreparedProgram& program;
        std::unique_ptr<Workspace> workspace;
        // The destructor returns the workspace even when the body throws, so a failed run still
        // leaves it for later runs.
        ~Lease() { program.giveBack(std::move(workspace)); }
    } lease{*this, takeWorkspace()};
    const BufferPool::Scope scope(lease.workspace->buffers);
    std::vector<Tensor>& slots = lease.workspace->slots;
    // The builder gave the function's tensor inputs slots 0..n-1 in declaration order, so input i
    // goes straight to slot i.
    for (std::size_t i = 0; i < inputs.size(); ++i) slots[i] = std::move(inputs[i]);
    RunContext context(slots, constants_, states);
    return context.run(body_);
}

}  // namespace sonoscribe::mil
