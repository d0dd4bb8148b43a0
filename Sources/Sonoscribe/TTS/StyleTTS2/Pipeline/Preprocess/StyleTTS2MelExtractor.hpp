#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sonoscribe {

// The normalised log-mel spectrogram of a StyleTTS2 reference recording: a centred STFT with reflect padding,
// a periodic Hann window centred in a longer transform frame, the power spectrum, a triangular HTK mel bank
// without area normalisation, and (ln(power + logEps) − mean) / std.
//
// Everything is built at construction; compute() keeps its scratch to the call, so any number of threads may
// share one extractor.
class StyleTTS2MelExtractor {
public:
    struct Result {
        std::vector<float> mel;  // nMels rows of `frames` values, band after band
        std::int64_t frames = 0;
    };

    // nFFT a power of two of at least 4, winLength from 1 to nFFT, hopLength, nMels and filterSampleRate
    // positive; otherwise throws std::invalid_argument. The bank spans 0 Hz to filterSampleRate / 2.
    StyleTTS2MelExtractor(std::int64_t nFFT, std::int64_t winLength, std::int64_t hopLength, std::int64_t nMels,
                          std::int64_t filterSampleRate, float mean, float stdDev, float logEpsilon);
    // The settings of StyleTTS2Constants.
    static StyleTTS2MelExtractor standard();

    // Frames (n + 2 · nFFT/2 − nFFT) / hop + 1 for n samples, at least one for the settings in use.
    Result compute(std::span<const float> audio) const;

    std::int64_t nFFT() const noexcept { return nFFT_; }
    std::int64_t winLength() const noexcept { return winLength_; }
    std::int64_t hopLength() const noexcept { return hopLength_; }
    std::int64_t nMels() const noexcept { return nMels_; }
    std::int64_t nFreqBins() const noexcept { return nFFT_ / 2 + 1; }
    std::int64_t log2N() const noexcept;
    // The normalisation: (ln(power + logEps) − normMean) / normStd.
    float normMean() const noexcept { return mean_; }
    float normStd() const noexcept { return std_; }
    float logEps() const noexcept { return logEps_; }
    const std::vector<float>& window() const noexcept { return window_; }
    // nMels rows of nFreqBins weights.
    const std::vector<float>& melFilterbankFlat() const noexcept { return melFilterbank_; }

    // nFFT values: zeros, then the periodic Hann window of winLength, then zeros.
    static std::vector<float> hannWindowPadded(std::int64_t winLength, std::int64_t nFFT);
    static std::vector<float> htkMelFilterbank(std::int64_t nMels, std::int64_t nFFT, float sampleRate, float fMin,
                                               float fMax);
    // pad mirrored samples on each side, indices clamped to the input (so short inputs repeat their ends); an
    // empty input gives 2 · pad zeros.
    static std::vector<float> reflectPad(std::span<const float> audio, std::int64_t pad);

private:
    std::int64_t nFFT_;
    std::int64_t winLength_;
    std::int64_t hopLength_;
    std::int64_t nMels_;
    float mean_;
    float std_;
    float logEps_;
    std::vector<float> window_;
    std::vector<float> melFilterbank_;
};

}  // namespace sonoscribe
