#pragma once

#include <map>
#include <memory>
#include <string>

#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonoscribe {

// Options of one prediction.
struct MLPredictionOptions {
    // Caller-made arrays that named outputs are written into instead of new ones. A backing whose name is not an
    // output is ignored; one whose shape or element type the output cannot take fails the prediction. The
    // returned feature holds the backing itself (same object) when it was used.
    std::map<std::string, std::shared_ptr<MLMultiArray>, std::less<>> outputBackings;
};

}  // namespace sonoscribe
