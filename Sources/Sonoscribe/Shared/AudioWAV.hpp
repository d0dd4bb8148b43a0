#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sonoscribe {

// Encodes speech as a complete 16-bit mono PCM WAV file (44-byte header), peak-normalised so the loudest
// sample reaches full scale. Non-finite samples are written as silence.
namespace AudioWAV {

// Throws std::invalid_argument for a rate outside 0 ... 2,147,483,647 Hz and std::length_error when the samples
// do not fit a WAV file.
std::vector<std::uint8_t> data(std::span<const float> samples, double sampleRate);

}  // namespace AudioWAV

}  // namespace sonoscribe
