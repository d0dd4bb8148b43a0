#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include <kiss_fft.h>

namespace sonoscribe {

// Configurable log-mel front end (Slaney mel scale and area normalisation, natural logarithm).
//
// One instance prepares its window, filter bank and transform once and reuses them for every chunk.
// computeFlat and computeFlatTransposed write the instance's scratch, so an instance serves one caller
// at a time; compute uses only local buffers.
class AudioMelSpectrogram {
public:
    enum class LogFloorMode {
        additive,  // ln(v + logFloor)
        clamped,   // ln(max(v, logFloor))
    };

    enum class PaddingMode {
        center,     // nFFT/2 zero samples before and after the audio
        prePadded,  // the caller has padded the audio
    };

    // Flat results: band-major (computeFlat) or frame-major (computeFlatTransposed). Frames from melLength
    // up to numFrames - 1 hold 0.
    struct FlatResult {
        std::vector<float> mel;
        int melLength = 0;
        int numFrames = 0;
    };

    // Nested result of compute: [1][nMels][frames].
    struct NestedResult {
        std::vector<std::vector<std::vector<float>>> mel;
        int melLength = 0;
    };

    // Throws std::invalid_argument unless sampleRate, nMels, nFFT and hopLength are positive and
    // 1 <= winLength <= nFFT.
    AudioMelSpectrogram(int sampleRate, int nMels, int nFFT, int hopLength, int winLength, float preemph, int padTo,
                        float logFloor, LogFloorMode logFloorMode, bool windowPeriodic);
    // The default front end: 16 kHz, 128 bands, 512-point FFT, hop 160, symmetric 400-sample Hann window,
    // pre-emphasis 0.97, frame count not rounded up, ln(v + 2^-24).
    AudioMelSpectrogram();
    ~AudioMelSpectrogram();
    AudioMelSpectrogram(const AudioMelSpectrogram&) = delete;
    AudioMelSpectrogram& operator=(const AudioMelSpectrogram&) = delete;

    // Centre padding and pre-emphasis; lastAudioSample is the sample that preceded the audio in its stream.
    FlatResult computeFlat(std::span<const float> audio, float lastAudioSample);

    // expectedFrameCount, when given, replaces the computed frame count; frames past the audio are silent.
    FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample,
                                     PaddingMode paddingMode = PaddingMode::center,
                                     std::optional<int> expectedFrameCount = std::nullopt);

    // No pre-emphasis and no padding; the window sits at the start of each frame.
    NestedResult compute(std::span<const float> audio) const;

    const std::vector<std::vector<float>>& getFilterbank() const { return melFilterbank_; }
    const std::vector<float>& getHannWindow() const { return hannWindow_; }

    int sampleRate() const { return sampleRate_; }
    int nFFT() const { return nFFT_; }
    int hopLength() const { return hopLength_; }
    int winLength() const { return winLength_; }
    int nMels() const { return nMels_; }
    int padTo() const { return padTo_; }
    float fMin() const { return fMin_; }
    float fMax() const { return fMax_; }
    float preemph() const { return preemph_; }
    float logFloor() const { return logFloor_; }
    LogFloorMode logFloorMode() const { return logFloorMode_; }
    bool windowPeriodic() const { return windowPeriodic_; }

    static std::vector<float> createHannWindow(int length, bool periodic);
    // nMels rows of nFFT/2 + 1 weights.
    static std::vector<std::vector<float>> createMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin,
                                                               float fMax);

private:
    // Non-zero weights of one band live in bins [first, last).
    struct BandSpan {
        std::size_t first = 0;
        std::size_t last = 0;
    };

    enum class PreEmphasis { apply, skip };

    template <class Store>
    FlatResult computeFrames(std::span<const float> audio, float lastAudioSample, int pad, int frames,
                             PreEmphasis preEmphasis, Store store);
    // Fills `power` from the nFFT samples of `frame`; `fftIn`/`fftOut` are nFFT values of scratch.
    void powerSpectrum(const float* frame, float* power, kiss_fft_cpx* fftIn, kiss_fft_cpx* fftOut) const;
    float melValue(int band, const float* power) const;

    int sampleRate_;
    int nFFT_;
    int hopLength_;
    int winLength_;
    float fMin_ = 0;
    float fMax_;
    float preemph_;
    float logFloor_;
    LogFloorMode logFloorMode_;
    float padValue_ = 0;
    int nMels_;
    int padTo_;
    bool windowPeriodic_;
    std::vector<float> hannWindow_;
    std::vector<std::vector<float>> melFilterbank_;
    std::vector<float> melFilterbankFlat_;
    std::vector<BandSpan> bandSpans_;
    kiss_fft_cfg fftSetup_ = nullptr;  // null when no transform of length nFFT can be made
    // Scratch of the flat computations.
    std::vector<kiss_fft_cpx> fftIn_;
    std::vector<kiss_fft_cpx> fftOut_;
    std::vector<float> powerSpec_;
    std::vector<float> frame_;
};

}  // namespace sonoscribe
