#pragma once

#include <array>
#include <cstdint>

namespace sonoscribe {

// The StyleTTS2 engine's fixed values: output format, token lengths of the bert and sampler models, the reference
// mel settings, the noise schedule and the style blend.
struct StyleTTS2Constants {
    StyleTTS2Constants() = delete;

    static constexpr std::int64_t sampleRate = 24000;  // output, and what reference audio is converted to
    static constexpr std::int64_t hopSamples = 300;
    static constexpr std::int64_t tailTrimSamples = 50;  // dropped from the end of every waveform
    static constexpr std::int64_t defaultBertTokens = 57;  // token length of the default bert and sampler
    static constexpr std::array<std::int64_t, 3> bucketTokenSizes{64, 128, 256};  // ascending

    static constexpr std::int64_t melNFFT = 2048;
    static constexpr std::int64_t melWinLength = 1200;
    static constexpr std::int64_t melHopLength = 300;
    static constexpr std::int64_t melNMels = 80;
    static constexpr std::int64_t melFilterSampleRate = 16000;  // the filter bank is laid out as if for 16 kHz
    static constexpr float melLogEpsilon = 1e-5f;
    static constexpr float melLogMean = -4.0f;
    static constexpr float melLogStd = 4.0f;

    static constexpr std::int64_t diffusionSteps = 5;
    static constexpr double sigmaMin = 0.0001;
    static constexpr double sigmaMax = 3.0;
    static constexpr double rhoSchedule = 9.0;

    static constexpr float defaultAlpha = 0.3f;  // weight of the sampled acoustic style
    static constexpr float defaultBeta = 0.7f;   // weight of the sampled prosodic style
    static constexpr std::int64_t styleDim = 256;
    static constexpr std::int64_t refSplit = 128;  // each half of a style vector
    static constexpr bool applyHifiganAsrShift = true;
};

}  // namespace sonoscribe
