#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "Platform/Accelerate/RealFFT.hpp"

namespace sonoscribe {

// The Cohere encoder's log-mel front end: pre-emphasis, centred zero-padded frames under a symmetric Hann window,
// magnitude spectrum raised to a power, Slaney mel bank, ln(guard + energy), and per-band mean and variance
// normalisation over the frames that hold audio. Frames after those are zero.
//
// Window, filter bank and transform are made once; compute() may be called from any thread.
class CohereMelSpectrogram {
public:
    struct Config {
        int sampleRate;      // Hz, positive
        int winLength;       // Hann window in samples; the FFT size is the next power of two (at least 4)
        int hopLength;       // samples between frame starts, positive
        int nMels;           // mel bands, at least one
        float fMin;          // lower edge of the filter bank, Hz
        float fMax;          // upper edge, Hz
        float preemph;       // 0 switches pre-emphasis off
        float magPower;      // exponent on each magnitude
        float logZeroGuard;  // added to each mel energy before the logarithm
        float cmvnEpsilon;   // added to each band's standard deviation before dividing

        // The Cohere model's front end: CohereAsrConfig::MelSpec with a 25 ms window (400 samples, so a 512-point
        // FFT), the power spectrum (magPower 2), a guard of 2^-24 and an epsilon of 1e-5.
        static Config cohere();
    };

    struct Output {
        std::vector<std::vector<float>> mel;  // nMels rows of frames
        int validFrames = 0;                  // leading frames that hold audio
    };

    struct PaddedMel {
        std::vector<std::vector<float>> mel;
        int featureLength = 0;
    };

    // Throws std::invalid_argument for a non-positive rate or hop, a window of fewer than 3 or more than 2^24
    // samples, no mel band, or a value that is not finite.
    explicit CohereMelSpectrogram(const Config& config);

    const Config& config() const noexcept { return config_; }
    int nFFT() const noexcept { return nFFT_; }

    // nMels × (n / hop + 1) values for n samples, with validFrames = n / hop.
    Output compute(std::span<const float> audio) const;
    // max(samples, 0) / hop.
    int validFrameCount(std::int64_t samples) const;

    // Every row padded with zeros or cut to fixedFrames values (from the first row's length); featureLength is
    // min(validFrames, fixedFrames). No rows: returned as given with featureLength 0. Throws
    // std::invalid_argument for a negative fixedFrames.
    static PaddedMel padOrTruncate(std::vector<std::vector<float>> mel, int validFrames, int fixedFrames);

    // nMels rows of nFFT/2 + 1 weights: Slaney mel scale and area normalisation, in single precision.
    static std::vector<std::vector<float>> slaneyMelFilter(int sampleRate, int nFFT, int nMels, float fMin, float fMax);

private:
    // Non-zero weights of a band lie in bins [first, last).
    struct BandSpan {
        std::size_t first = 0;
        std::size_t last = 0;
    };

    // Fills `spectrum` (nFFT/2 + 1 values) from one windowed frame of nFFT samples; the caller holds fftMutex_.
    void powerSpectrum(const float* frame, float* spectrum, float* real, float* imaginary) const;

    Config config_;
    int nFFT_;
    std::vector<float> paddedWindow_;
    std::vector<std::vector<float>> melFilter_;
    std::vector<BandSpan> bandSpans_;
    mutable std::mutex fftMutex_;  // the transform keeps scratch of its own
    mutable RealFFT fft_;
};

}  // namespace sonoscribe
