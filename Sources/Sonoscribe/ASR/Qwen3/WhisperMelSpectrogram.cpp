/*
 * Turns mono audio into a log-mel spectrogram with one column per hop. The constructor precomputes
 * a periodic Hann window, explicit cosine and sine DFT matrices, and a flattened triangular mel
 * filterbank. compute windows each frame, gets the real and imaginary parts as two matrix-vector
 * products, and sums their squares into a power spectrum. A third product projects that spectrum
 * onto the mel filters before log10. Every value is then floored eight decades below the loudest
 * and rescaled. compute writes into member scratch buffers, so two compute calls on one object at
 * the same time would interfere.
 */
#include "Sonoscribe/ASR/Qwen3/WhisperMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include <cblas.h>

namespace sonoscribe {

namespace {

constexpr float kPowerFloor = 1.0e-10F;
constexpr float kDynamicRange = 8.0F;  // decades kept below the loudest value

float hzToMel(float hz) { return 2595.0F * std::log10(1.0F + hz / 700.0F); }
float melToHz(float mel) { return 700.0F * (std::pow(10.0F, mel / 2595.0F) - 1.0F); }

}  // namespace

WhisperMelSpectrogram::WhisperMelSpectrogram()
    : hannWindow_(createPeriodicHannWindow(nFFT)),
      dftCos_(static_cast<std::size_t>(frequencyBins) * nFFT),
      dftSin_(static_cast<std::size_t>(frequencyBins) * nFFT),
      windowedFrame_(nFFT),
      realPart_(frequencyBins),
      imagPart_(frequencyBins),
      powerSpec_(frequencyBins),
      melFrame_(nMels) {
    // The flat filterbank is nMels rows of frequencyBins floats, the layout the third sgemv reads.
    // It relies on each row from createMelFilterbank having nFFT / 2 + 1 values, the same count as
    // frequencyBins.
    melFilterbankFlat_.reserve(static_cast<std::size_t>(nMels) * frequencyBins);
    for (const std::vector<float>& row : createMelFilterbank(nFFT, nMels, sampleRate, 0.0F, 8000.0F)) {
        melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
    }
    // -2π / 400 rounded to single precision; the angle is (k × step) × n.
    constexpr float step = -0.015707964F;
    for (int k = 0; k < frequencyBins; ++k) {
        for (int n = 0; n < nFFT; ++n) {
            const float angle = (static_cast<float>(k) * step) * static_cast<float>(n);
            const auto at = static_cast<std::size_t>(k) * nFFT + static_cast<std::size_t>(n);
            dftCos_[at] = std::cos(angle);
            dftSin_[at] = std::sin(angle);
        }
    }
}

std::vector<float> WhisperMelSpectrogram::createPeriodicHannWindow(int length) {
    // The window is periodic: the divisor is length, not length - 1, so it does not end on zero. A
    // zero or negative length gives an empty window.
    std::vector<float> window(static_cast<std::size_t>(std::max(length, 0)));
    for (std::size_t n = 0; n < window.size(); ++n) {
        // The literal 6.283185, not the float nearest 2π: the model was trained on this window.
        window[n] = 0.5F * (1.0F - std::cos(6.283185F * static_cast<float>(n) / static_cast<float>(length)));
    }
    return window;
}

std::vector<std::vector<float>> WhisperMelSpectrogram::createMelFilterbank(int nFFT, int nMels, int sampleRate,
                                                                           float fMin, float fMax) {
    const int bins = nFFT / 2 + 1;
    std::vector<float> frequencies(static_cast<std::size_t>(bins));
    for (int j = 0; j < bins; ++j) {
        frequencies[static_cast<std::size_t>(j)] =
            static_cast<float>(sampleRate) * static_cast<float>(j) / static_cast<float>(nFFT);
    }
    const float melMin = hzToMel(fMin);
    const float melMax = hzToMel(fMax);
    // The nMels + 2 edges are evenly spaced in mel. Filter m rises from edge m, peaks at edge m +
    // 1 and falls to edge m + 2, so neighbouring filters overlap.
    std::vector<float> edges(static_cast<std::size_t>(nMels + 2));
    for (std::size_t i = 0; i < edges.size(); ++i) {
        edges[i] = melToHz(melMin + (melMax - melMin) * static_cast<float>(i) / static_cast<float>(nMels + 1));
    }
    std::vector<std::vector<float>> filterbank(static_cast<std::size_t>(nMels), std::vector<float>(frequencies.size()));
    for (std::size_t m = 0; m < filterbank.size(); ++m) {
        const float lower = edges[m];
        const float centre = edges[m + 1];
        const float upper = edges[m + 2];
        // Scaling by 2 over the width in Hz gives each triangle unit area, so the wider
        // high-frequency filters do not gather more energy.
        const float scale = 2.0F / (upper - lower);
        for (std::size_t j = 0; j < frequencies.size(); ++j) {
            const float rising = (frequencies[j] - lower) / (centre - lower);
            const float falling = (upper - frequencies[j]) / (upper - centre);
            filterbank[m][j] = std::max(0.0F, std::min(rising, falling)) * scale;
        }
    }
    return filterbank;
}

std::vector<std::vector<float>> WhisperMelSpectrogram::compute(std::span<const float> audio) {
    // Audio shorter than one hop yields no frames. Otherwise frames = size / hop, rounded down,
    // with no padding at the start.
    if (audio.size() < static_cast<std::size_t>(hopLength)) return {};
    const std::size_t frames = audio.size() / hopLength;
    std::vector<std::vector<float>> mel(nMels, std::vector<float>(frames));
    float maximum = -std::numeric_limits<float>::infinity();
    for (std::size_t t = 0; t < frames; ++t) {
        const std::size_t start = t * hopLength;
        // available is at most nFFT. The fill clears the rest of the frame near the end, so
        // samples from the previous frame don't leak in.
        const std::size_t available = std::min<std::size_t>(nFFT, audio.size() - start);
        for (std::size_t n = 0; n < available; ++n) windowedFrame_[n] = audio[start + n] * hannWindow_[n];
        std::fill(windowedFrame_.begin() + static_cast<std::ptrdiff_t>(available), windowedFrame_.end(), 0.0F);

        // The sine matrix uses a negative angle, but the sign no longer matters once the parts are
        // squared.
        cblas_sgemv(CblasRowMajor, CblasNoTrans, frequencyBins, nFFT, 1.0F, dftCos_.data(), nFFT,
                    windowedFrame_.data(), 1, 0.0F, realPart_.data(), 1);
        cblas_sgemv(CblasRowMajor, CblasNoTrans, frequencyBins, nFFT, 1.0F, dftSin_.data(), nFFT,
                    windowedFrame_.data(), 1, 0.0F, imagPart_.data(), 1);
        for (int k = 0; k < frequencyBins; ++k) {
            const float realSquared = realPart_[static_cast<std::size_t>(k)] * realPart_[static_cast<std::size_t>(k)];
            const float imagSquared = imagPart_[static_cast<std::size_t>(k)] * imagPart_[static_cast<std::size_t>(k)];
            powerSpec_[static_cast<std::size_t>(k)] = realSquared + imagSquared;
        }
        cblas_sgemv(CblasRowMajor, CblasNoTrans, nMels, frequencyBins, 1.0F, melFilterbankFlat_.data(),
                    frequencyBins, powerSpec_.data(), 1, 0.0F, melFrame_.data(), 1);
        for (std::size_t m = 0; m < static_cast<std::size_t>(nMels); ++m) {
            // The lower clamp keeps log10 finite on silence, giving -10. The upper bound turns an
            // infinite power into the largest float.
            const float value =
                std::log10(std::clamp(melFrame_[m], kPowerFloor, std::numeric_limits<float>::max()));
            mel[m][t] = value;
            maximum = std::max(maximum, value);
        }
    }
    // Example: a loudest value of 2 gives a floor of -6. A value of -10 becomes (-6 + 4) / 4 =
    // -0.5, and the loudest becomes (2 + 4) / 4 = 1.5.
    const float floor = maximum - kDynamicRange;
    for (std::vector<float>& row : mel) {
        for (float& value : row) value = (std::max(value, floor) + 4.0F) / 4.0F;
    }
    return mel;
}

}  // namespace sonoscribe
