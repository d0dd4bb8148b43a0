#pragma once

#include "Platform/Audio/PCMBuffer.hpp"

namespace sonoscribe {

// Writes the mean of the buffer's channels, frameLength() floats, to out. Non-finite samples count as 0,
// so one bad sample cannot poison a filter or encoder downstream.
void mixToMono(const PCMBuffer& buffer, float* out);

}  // namespace sonoscribe
