/*
 * Converts a model output array into plain floats for the offline diarizer. Element types other
 * than float32 and float16 are rejected before reading, and the reader's MLModelError is rethrown
 * as processingFailed with the same message, so callers handle one error type.
 */
#include "Sonoscribe/Diarizer/Offline/Utils/OfflineModelOutput.hpp"

#include "Platform/CoreML/MLModelError.hpp"
#include "Sonoscribe/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"

namespace sonoscribe {

std::vector<float> readOfflineModelOutput(const MLMultiArray& array, std::size_t count, const std::string& what) {
    if (array.dataType() != MLMultiArrayDataType::float32 && array.dataType() != MLMultiArrayDataType::float16) {
        throw OfflineDiarizationError::processingFailed(what + " is " + describe(array.dataType()) +
                                                        ", expected float32 or float16");
    }
    try {
        return readFloat32Values(array, count, what);
    } catch (const MLModelError& error) {
        throw OfflineDiarizationError::processingFailed(error.what());
    }
}

}  // namespace sonoscribe
