/*
 * Keeps one stream's state buffers by name and hands out the shared arrays themselves, so writes
 * through them change the state.
 */
#include "Platform/CoreML/MLState.hpp"

namespace sonoscribe {

MLState::MLState(std::map<std::string, std::shared_ptr<MLMultiArray>, std::less<>> buffers)
    : buffers_(std::move(buffers)) {}

std::set<std::string> MLState::stateNames() const {
    std::set<std::string> names;
    for (const auto& entry : buffers_) {
        names.insert(entry.first);
    }
    return names;
}

std::shared_ptr<MLMultiArray> MLState::multiArray(std::string_view name) const {
    const auto found = buffers_.find(name);
    // Unknown names yield null rather than throwing.
    return found != buffers_.end() ? found->second : nullptr;
}

}  // namespace sonoscribe
