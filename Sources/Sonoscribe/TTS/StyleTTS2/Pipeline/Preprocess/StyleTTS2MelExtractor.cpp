/*
 * Turns reference audio into the normalised log-mel spectrogram. The constructor validates the
 * settings and precomputes the centred Hann window and the mel filter bank. compute() reflect-pads
 * the signal, windows each hop-spaced frame and takes its power spectrum with RealFFT. It then
 * multiplies blocks of spectra by the bank with one BLAS product per block before taking the log
 * and normalising. Only the constructor writes members.
 */
#include "Sonoscribe/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.hpp"

#include <cblas.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "Platform/Accelerate/RealFFT.hpp"
#include "Sonoscribe/TTS/StyleTTS2/StyleTTS2Constants.hpp"

namespace sonoscribe {

namespace {

// Frames whose power spectra are gathered before each product with the filter bank, bounding scratch memory.
constexpr std::int64_t kFramesPerBlock = 128;

// HTK mel scale, which melToHz inverts. For example, 700 Hz maps to 2595 · log10 2 ≈ 781.2 mel.
float hzToMel(float hz) { return 2595.0f * std::log10(1.0f + hz / 700.0f); }
float melToHz(float mel) { return 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f); }

}  // namespace

StyleTTS2MelExtractor::StyleTTS2MelExtractor(std::int64_t nFFT, std::int64_t winLength, std::int64_t hopLength,
                                             std::int64_t nMels, std::int64_t filterSampleRate, float mean,
                                             float stdDev, float logEpsilon)
    : nFFT_(nFFT), winLength_(winLength), hopLength_(hopLength), nMels_(nMels), mean_(mean), std_(stdDev),
      logEps_(logEpsilon) {
    if (nFFT < 4 || nFFT > (std::int64_t{1} << 30) || !std::has_single_bit(static_cast<std::uint64_t>(nFFT))) {
        throw std::invalid_argument("StyleTTS2MelExtractor: nFFT must be a power of two of at least 4");
    }
    if (winLength < 1 || winLength > nFFT || hopLength < 1 || nMels < 1 || nMels > 65536 || filterSampleRate < 1) {
        throw std::invalid_argument("StyleTTS2MelExtractor: window, hop, band count and filter rate must be positive"
                                    " and the window no longer than nFFT");
    }
    window_ = hannWindowPadded(winLength, nFFT);
    const auto rate = static_cast<float>(filterSampleRate);
    melFilterbank_ = htkMelFilterbank(nMels, nFFT, rate, 0.0f, rate / 2.0f);
}

StyleTTS2MelExtractor StyleTTS2MelExtractor::standard() {
    using C = StyleTTS2Constants;
    return {C::melNFFT,     C::melWinLength, C::melHopLength,    C::melNMels, C::melFilterSampleRate,
            C::melLogMean, C::melLogStd,    C::melLogEpsilon};
}

std::int64_t StyleTTS2MelExtractor::log2N() const noexcept {
    return static_cast<std::int64_t>(std::lround(std::log2(static_cast<double>(nFFT_))));
}

std::vector<float> StyleTTS2MelExtractor::hannWindowPadded(std::int64_t winLength, std::int64_t nFFT) {
    std::vector<float> window(static_cast<std::size_t>(nFFT), 0.0f);
    // Centres the window in the frame. For example, nFFT 2048 and winLength 1200 give offset 424,
    // so entries 424 to 1623 carry the window and the rest stay zero.
    const std::int64_t offset = (nFFT - winLength) / 2;
    constexpr float twoPi = 6.283185f;  // the window's exact values follow this float, not the one nearest 2π
    for (std::int64_t i = 0; i < winLength; ++i) {
        // Dividing by winLength makes the window periodic: index 0 is zero, but the last value is
        // not.
        window[static_cast<std::size_t>(offset + i)] =
            0.5f * (1.0f - std::cos(twoPi * static_cast<float>(i) / static_cast<float>(winLength)));
    }
    return window;
}

std::vector<float> StyleTTS2MelExtractor::htkMelFilterbank(std::int64_t nMels, std::int64_t nFFT, float sampleRate,
                                                           float fMin, float fMax) {
    const std::int64_t bins = nFFT / 2 + 1;
    std::vector<float> frequencies(static_cast<std::size_t>(bins));
    for (std::int64_t j = 0; j < bins; ++j) {
        // Bin j lies at j · sampleRate / nFFT Hz, reaching Nyquist at j = nFFT / 2.
        frequencies[static_cast<std::size_t>(j)] = static_cast<float>(j) * (sampleRate / static_cast<float>(nFFT));
    }
    const float melMin = hzToMel(fMin);
    const float melMax = hzToMel(fMax);
    std::vector<float> points(static_cast<std::size_t>(nMels + 2));
    for (std::int64_t i = 0; i < nMels + 2; ++i) {
        // nMels + 2 points evenly spaced in mel. Band b uses points b, b+1 and b+2 as left edge,
        // peak and right edge, so neighbouring triangles overlap.
        const float mel = melMin + (melMax - melMin) * static_cast<float>(i) / static_cast<float>(nMels + 1);
        points[static_cast<std::size_t>(i)] = melToHz(mel);
    }
    std::vector<float> bank(static_cast<std::size_t>(nMels * bins), 0.0f);
    for (std::int64_t band = 0; band < nMels; ++band) {
        const float left = points[static_cast<std::size_t>(band)];
        const float centre = points[static_cast<std::size_t>(band + 1)];
        const float right = points[static_cast<std::size_t>(band + 2)];
        float* row = bank.data() + band * bins;
        // Weights rise to 1 at the centre and fall to 0 at the edges, with no area normalisation;
        // zero-width halves give 0. For example, with nMels 1, nFFT 4 and rate 16000, the peak
        // sits near 1768 Hz. The bins at 0, 4000 and 8000 Hz then get 0, (8000 − 4000) / (8000 −
        // 1768) ≈ 0.64, and 0.
        for (std::int64_t j = 0; j < bins; ++j) {
            const float f = frequencies[static_cast<std::size_t>(j)];
            if (f < left || f > right) continue;
            float weight = 0;
            if (f <= centre) {
                weight = centre > left ? (f - left) / (centre - left) : 0.0f;
            } else {
                weight = right > centre ? (right - f) / (right - centre) : 0.0f;
            }
            row[j] = std::max(weight, 0.0f);
        }
    }
    return bank;
}

std::vector<float> StyleTTS2MelExtractor::reflectPad(std::span<const float> audio, std::int64_t pad) {
    if (pad <= 0) return {audio.begin(), audio.end()};
    const auto p = static_cast<std::size_t>(pad);
    const std::size_t n = audio.size();
    std::vector<float> padded(n + 2 * p, 0.0f);
    if (n == 0) return padded;
    // Mirrors without repeating the edge sample: [a, b, c, d] with pad 2 becomes [c, b, a, b, c,
    // d, c, b]. Inputs shorter than pad + 1 repeat their ends through the clamped index.
    for (std::size_t k = 0; k < p; ++k) padded[k] = audio[std::min(n - 1, p - k)];
    std::copy(audio.begin(), audio.end(), padded.begin() + static_cast<std::ptrdiff_t>(p));
    for (std::size_t t = 0; t < p; ++t) padded[p + n + t] = audio[n >= 2 + t ? n - 2 - t : 0];
    return padded;
}

StyleTTS2MelExtractor::Result StyleTTS2MelExtractor::compute(std::span<const float> audio) const {
    // Padding by nFFT / 2 on each side centres frame t on input sample t · hop.
    const std::vector<float> padded = reflectPad(audio, nFFT_ / 2);
    const auto length = static_cast<std::int64_t>(padded.size());
    Result result;
    if (length < nFFT_) return result;
    // For example, 24000 samples with nFFT 2048 and hop 300 give a padded length of 26048 and
    // frames = (26048 − 2048) / 300 + 1 = 81.
    const std::int64_t frames = (length - nFFT_) / hopLength_ + 1;
    // The frame count is passed to cblas_sgemm as an int, so larger counts are rejected.
    if (frames > std::numeric_limits<int>::max()) {
        throw std::invalid_argument("StyleTTS2MelExtractor: reference audio too long");
    }
    result.frames = frames;
    result.mel.assign(static_cast<std::size_t>(nMels_ * frames), 0.0f);

    const auto n = static_cast<std::size_t>(nFFT_);
    const std::size_t half = n / 2;
    const std::int64_t bins = nFreqBins();
    RealFFT fft(n);
    std::vector<float> frame(n);
    std::vector<float> real(half);
    std::vector<float> imaginary(half);
    std::vector<float> power(static_cast<std::size_t>(std::min(frames, kFramesPerBlock) * bins));

    // Each block's product bank · powerᵀ is written with ldc = frames, so it lands in columns
    // first to first + count − 1 of every band row. Blocks therefore fill the mel array in place,
    // and beta 0 overwrites rather than adds.
    for (std::int64_t first = 0; first < frames; first += kFramesPerBlock) {
        const std::int64_t count = std::min(kFramesPerBlock, frames - first);
        for (std::int64_t k = 0; k < count; ++k) {
            // The last frame starts at (frames − 1) · hop, which is at most length − nFFT, so
            // every read stays inside padded.
            const float* samples = padded.data() + (first + k) * hopLength_;
            for (std::size_t i = 0; i < n; ++i) frame[i] = samples[i] * window_[i];
            fft.forward(frame.data(), real.data(), imaginary.data());
            // RealFFT gives twice the DFT, with the Nyquist bin in imaginary[0].
            float* spectrum = power.data() + k * bins;
            // Halving undoes RealFFT's doubling. DC and Nyquist are purely real, so their power is
            // the square of one value.
            const float dc = real[0] / 2;
            const float nyquist = imaginary[0] / 2;
            spectrum[0] = dc * dc;
            spectrum[half] = nyquist * nyquist;
            for (std::size_t bin = 1; bin < half; ++bin) {
                const float re = real[bin] / 2;
                const float im = imaginary[bin] / 2;
                spectrum[bin] = re * re + im * im;
            }
        }
        // mel[:, first ...] = bank (nMels × bins) · power (count × bins)ᵀ
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(nMels_), static_cast<int>(count),
                    static_cast<int>(bins), 1.0f, melFilterbank_.data(), static_cast<int>(bins), power.data(),
                    static_cast<int>(bins), 0.0f, result.mel.data() + first, static_cast<int>(frames));
    }
    // Runs once after all blocks. Adding logEps before ln keeps zero-power bins finite when logEps
    // is positive.
    for (float& value : result.mel) value = (std::log(logEps_ + value) - mean_) / std_;
    return result;
}

}  // namespace sonoscribe
