#pragma once

#include <span>
#include <vector>

namespace sonoscribe {

// The Whisper-style 128-bin log-mel spectrogram the Qwen3 audio encoder was trained on: 25 ms periodic-Hann
// frames every 10 ms (no centring), a power spectrum from an explicit DFT, an HTK mel filter bank with area
// normalisation, log10, an 8-decade range below the loudest value and the rescaling (x + 4) / 4. All in single
// precision.
//
// The tables are built once; compute() writes this instance's scratch buffers, so one instance serves one
// computation at a time.
class WhisperMelSpectrogram {
public:
    static constexpr int nFFT = 400;          // samples per frame
    static constexpr int hopLength = 160;     // samples between frames
    static constexpr int nMels = 128;
    static constexpr int sampleRate = 16000;  // Hz
    static constexpr int frequencyBins = nFFT / 2 + 1;

    WhisperMelSpectrogram();

    // 128 rows (lowest band first) of ⌊N / 160⌋ frame values each; no rows at all for fewer than 160 samples.
    // Positions past the last sample count as zero.
    std::vector<std::vector<float>> compute(std::span<const float> audio);

    // Table builders: w[n] = 0.5 (1 - cos(6.283185 n / length)); rows of `nFFT / 2 + 1` weights per mel band.
    static std::vector<float> createPeriodicHannWindow(int length);
    static std::vector<std::vector<float>> createMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin,
                                                               float fMax);

private:
    std::vector<float> hannWindow_;
    std::vector<float> melFilterbankFlat_;  // nMels × frequencyBins, row-major
    std::vector<float> dftCos_;             // frequencyBins × nFFT, row-major
    std::vector<float> dftSin_;
    std::vector<float> windowedFrame_;
    std::vector<float> realPart_;
    std::vector<float> imagPart_;
    std::vector<float> powerSpec_;
    std::vector<float> melFrame_;
};

}  // namespace sonoscribe
