#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonoscribe {

// The state buffers of one stream through a stateful model, made by MLModel::makeState() and advanced by every
// prediction that uses it. Predictions sharing one state must not overlap, and its buffers must not be touched
// while one runs.
class MLState {
public:
    explicit MLState(std::map<std::string, std::shared_ptr<MLMultiArray>, std::less<>> buffers);
    MLState(const MLState&) = delete;
    MLState& operator=(const MLState&) = delete;

    std::set<std::string> stateNames() const;
    // The buffer of one state; null for an unknown name.
    std::shared_ptr<MLMultiArray> multiArray(std::string_view name) const;

private:
    std::map<std::string, std::shared_ptr<MLMultiArray>, std::less<>> buffers_;
};

}  // namespace sonoscribe
