#pragma once

#include <string>
#include <vector>

namespace sonoscribe {

// Outcome of the audio check that runs before diarization.
struct AudioValidationResult {
    bool isValid = false;
    float durationSeconds = 0;        // sample count / 16000
    std::vector<std::string> issues;  // in the order found
};

}  // namespace sonoscribe
