/*
 * Computes log-mel spectrograms. Audio is cut into frames, weighted by a Hann window, transformed
 * by kiss_fft into power spectra, combined through a Slaney-normalised triangular filter bank and
 * passed through a natural logarithm. The constructor validates the configuration and builds the
 * window, the filter bank, a flattened copy of it with per-band non-zero spans, the FFT plan and
 * the scratch buffers. computeFlat and computeFlatTransposed choose the padding and frame count,
 * then share computeFrames, which pre-emphasises, pads and windows the audio and hands each value
 * to a store lambda that fixes the layout. compute takes its own path with local scratch, no
 * padding and no pre-emphasis.
 */
#include "Sonoscribe/Shared/AudioMelSpectrogram.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace sonoscribe {

namespace {

// 2π in single precision, used by the Hann window.
constexpr float twoPi = 6.2831855f;

// Slaney mel scale in single precision: linear below 1 kHz, logarithmic from there on.
constexpr float hzPerLinearMel = 66.666664f;    // 200 / 3
constexpr float melAtBreak = 15.000001f;        // 1000 / (200 / 3), rounded to single precision
constexpr float logStepPerMel = 0.068751775f;   // ln(6.4) / 27

// Example: 500 Hz gives 500 / 66.67 = 7.5 mel; 2000 Hz gives 15 + ln 2 / 0.06875 ≈ 25.08 mel.
float hzToMel(float hz) {
    if (hz < 1000.0f) {
        return hz / hzPerLinearMel;
    }
    return melAtBreak + std::log(hz / 1000.0f) / logStepPerMel;
}

// Inverse of hzToMel; mel 15 maps back to about 1000 Hz, where the linear and logarithmic parts
// meet.
float melToHz(float mel) {
    if (mel >= melAtBreak) {
        return 1000.0f * std::exp((mel - melAtBreak) * logStepPerMel);
    }
    return mel * hzPerLinearMel;
}

// Results store frame counts as int, so any larger count throws instead of wrapping.
int checkedFrameCount(std::int64_t frames) {
    if (frames > INT_MAX) {
        throw std::length_error("AudioMelSpectrogram: too many frames");
    }
    return static_cast<int>(frames);
}

}  // namespace

AudioMelSpectrogram::AudioMelSpectrogram()
    : AudioMelSpectrogram(/*sampleRate=*/16000, /*nMels=*/128, /*nFFT=*/512, /*hopLength=*/160, /*winLength=*/400,
                          /*preemph=*/0.97f, /*padTo=*/1, /*logFloor=*/0x1p-24f, LogFloorMode::additive,
                          /*windowPeriodic=*/false) {}

// A padTo below 2 (zero and negatives included) becomes 1, meaning no rounding up. fMax is the
// Nyquist frequency, and fMin_ is 0 from its member initialiser.
AudioMelSpectrogram::AudioMelSpectrogram(int sampleRate, int nMels, int nFFT, int hopLength, int winLength,
                                         float preemph, int padTo, float logFloor, LogFloorMode logFloorMode,
                                         bool windowPeriodic)
    : sampleRate_(sampleRate),
      nFFT_(nFFT),
      hopLength_(hopLength),
      winLength_(winLength),
      fMax_(static_cast<float>(sampleRate) * 0.5f),
      preemph_(preemph),
      logFloor_(logFloor),
      logFloorMode_(logFloorMode),
      nMels_(nMels),
      padTo_(padTo < 2 ? 1 : padTo),
      windowPeriodic_(windowPeriodic) {
    // Validation runs before the window, bank or FFT plan are built, so a rejected configuration
    // allocates nothing.
    if (sampleRate <= 0 || nMels <= 0 || nFFT <= 0 || hopLength <= 0 || winLength < 1 || winLength > nFFT) {
        throw std::invalid_argument("AudioMelSpectrogram: invalid configuration (sampleRate " +
                                    std::to_string(sampleRate) + ", nMels " + std::to_string(nMels) + ", nFFT " +
                                    std::to_string(nFFT) + ", hopLength " + std::to_string(hopLength) +
                                    ", winLength " + std::to_string(winLength) + ")");
    }
    hannWindow_ = createHannWindow(winLength, windowPeriodic);
    // The bands span 0 Hz to Nyquist.
    melFilterbank_ = createMelFilterbank(nFFT, nMels, sampleRate, fMin_, fMax_);

    // A real input of nFFT samples has nFFT/2 + 1 distinct bins; 512 gives 257.
    const std::size_t bins = static_cast<std::size_t>(nFFT) / 2 + 1;
    melFilterbankFlat_.reserve(static_cast<std::size_t>(nMels) * bins);
    bandSpans_.reserve(static_cast<std::size_t>(nMels));
    for (const auto& row : melFilterbank_) {
        melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
        // first and last bound the non-zero weights of the row. A row with no non-zero weight gets
        // the empty span {0, 0}, so its value is the log of the floor alone.
        const auto first = std::find_if(row.begin(), row.end(), [](float w) { return w != 0.0f; });
        const auto last = std::find_if(row.rbegin(), row.rend(), [](float w) { return w != 0.0f; }).base();
        bandSpans_.push_back(first < last ? BandSpan{static_cast<std::size_t>(first - row.begin()),
                                                     static_cast<std::size_t>(last - row.begin())}
                                          : BandSpan{});
    }

    // A null plan is allowed; powerSpectrum then yields all-zero spectra.
    fftSetup_ = kiss_fft_alloc(nFFT, /*inverse_fft=*/0, /*mem=*/nullptr, /*lenmem=*/nullptr);
    // Scratch is sized once here and reused by every flat computation.
    fftIn_.assign(static_cast<std::size_t>(nFFT), kiss_fft_cpx{0, 0});
    fftOut_.assign(static_cast<std::size_t>(nFFT), kiss_fft_cpx{0, 0});
    powerSpec_.assign(bins, 0.0f);
    frame_.assign(static_cast<std::size_t>(nFFT), 0.0f);
}

AudioMelSpectrogram::~AudioMelSpectrogram() {
    kiss_fft_free(fftSetup_);
}

std::vector<float> AudioMelSpectrogram::createHannWindow(int length, bool periodic) {
    if (length <= 0) {
        return {};
    }
    // The periodic window divides by length and the symmetric one by length - 1. With 400
    // symmetric points, w[0] = w[399] = 0.
    const int denominator = periodic ? length : length - 1;
    // Only a symmetric window of length 1 reaches this case.
    if (denominator == 0) {
        return {1.0f};  // a one-point symmetric window passes its sample
    }
    std::vector<float> window(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i) {
        window[static_cast<std::size_t>(i)] =
            0.5f * (1.0f - std::cos(twoPi * static_cast<float>(i) / static_cast<float>(denominator)));
    }
    return window;
}

std::vector<std::vector<float>> AudioMelSpectrogram::createMelFilterbank(int nFFT, int nMels, int sampleRate,
                                                                         float fMin, float fMax) {
    const int bins = nFFT / 2 + 1;
    const float melMin = hzToMel(fMin);
    const float melMax = hzToMel(fMax);
    // The nMels + 2 edges are evenly spaced in mel. Band b uses edges b, b+1 and b+2, so each
    // triangle starts at its neighbour's centre.
    std::vector<float> edges(static_cast<std::size_t>(nMels) + 2);
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const float mel = melMin + (melMax - melMin) * static_cast<float>(i) / static_cast<float>(nMels + 1);
        edges[i] = melToHz(mel);
    }
    // Bin k's frequency is sampleRate·k/nFFT; at 16000 Hz and 512 points that is 31.25 Hz per bin.
    std::vector<float> binHz(static_cast<std::size_t>(bins));
    for (int k = 0; k < bins; ++k) {
        binHz[static_cast<std::size_t>(k)] =
            static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
    }

    std::vector<std::vector<float>> bank(static_cast<std::size_t>(nMels),
                                         std::vector<float>(static_cast<std::size_t>(bins), 0.0f));
    for (std::size_t b = 0; b < bank.size(); ++b) {
        const float lower = edges[b];
        const float centre = edges[b + 1];
        const float upper = edges[b + 2];
        // The peak of 2 / (upper - lower) gives each triangle an area of 1 over Hz.
        const float scale = 2.0f / (upper - lower);  // Slaney area normalisation
        for (std::size_t k = 0; k < binHz.size(); ++k) {
            const float f = binHz[k];
            // The rising edge is half-open and the falling edge closed, so a bin exactly at the
            // centre gets the full peak weight.
            if (lower <= f && f < centre) {
                bank[b][k] = scale * (f - lower) / (centre - lower);
            } else if (centre <= f && f <= upper) {
                bank[b][k] = scale * (upper - f) / (upper - centre);
            }
        }
    }
    return bank;
}

void AudioMelSpectrogram::powerSpectrum(const float* frame, float* power, kiss_fft_cpx* fftIn,
                                        kiss_fft_cpx* fftOut) const {
    const std::size_t bins = static_cast<std::size_t>(nFFT_) / 2 + 1;
    if (fftSetup_ == nullptr) {
        std::fill(power, power + bins, 0.0f);
        return;
    }
    for (int i = 0; i < nFFT_; ++i) {
        // The frame goes in as the real parts with zero imaginary parts. Only the first bins are
        // read back, since a real input's spectrum mirrors around Nyquist.
        fftIn[i] = kiss_fft_cpx{frame[i], 0.0f};
    }
    kiss_fft(fftSetup_, fftIn, fftOut);
    for (std::size_t k = 0; k < bins; ++k) {
        // Squared magnitude with no scaling by nFFT.
        power[k] = fftOut[k].r * fftOut[k].r + fftOut[k].i * fftOut[k].i;
    }
}

float AudioMelSpectrogram::melValue(int band, const float* power) const {
    // Each band covers a few bins only, so the product skips the zeros of its row.
    const BandSpan span = bandSpans_[static_cast<std::size_t>(band)];
    // Rows of the flat bank are bins long, which equals powerSpec_.size().
    const float* weights = melFilterbankFlat_.data() + static_cast<std::size_t>(band) * powerSpec_.size();
    float sum = 0.0f;
    for (std::size_t k = span.first; k < span.last; ++k) {
        sum += weights[k] * power[k];
    }
    // Example: a sum of 0 gives ln(2^-24) ≈ -16.64 in both modes; additive also lifts non-zero
    // sums, while clamped leaves sums above the floor as they are.
    return logFloorMode_ == LogFloorMode::additive ? std::log(sum + logFloor_) : std::log(std::max(sum, logFloor_));
}

template <class Store>
AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFrames(std::span<const float> audio,
                                                                   float lastAudioSample, int pad, int frames,
                                                                   PreEmphasis preEmphasis, Store store) {
    // Rounds the count up to a multiple of padTo_; 7 frames with padTo 4 become 8. Frames past
    // melLength stay at the zero fill.
    const std::int64_t numFrames = (static_cast<std::int64_t>(frames) + padTo_ - 1) / padTo_ * padTo_;
    FlatResult result{
        .mel = std::vector<float>(static_cast<std::size_t>(numFrames) * static_cast<std::size_t>(nMels_), 0.0f),
        .melLength = frames,
        .numFrames = checkedFrameCount(numFrames)};

    const std::size_t length = audio.size() + 2 * static_cast<std::size_t>(pad);
    std::vector<float> padded(length, padValue_);
    float* out = padded.data() + pad;
    // Pre-emphasis lifts the high frequencies that speech carries weakly. The first sample's predecessor is the
    // previous piece's last one, so the filter runs across piece boundaries as it would through one recording.
    if (preEmphasis == PreEmphasis::apply) {
        // Callers return early on empty audio, so audio[0] exists here.
        out[0] = audio[0] - preemph_ * lastAudioSample;
        for (std::size_t k = 1; k < audio.size(); ++k) {
            out[k] = audio[k] - preemph_ * audio[k - 1];
        }
    } else {
        std::copy(audio.begin(), audio.end(), out);
    }

    // A window shorter than the transform sits centred in it, the layout the models' front ends were built with.
    const std::int64_t offset = (nFFT_ - winLength_) / 2;
    for (int t = 0; t < frames; ++t) {
        std::fill(frame_.begin(), frame_.end(), 0.0f);
        const std::int64_t start = static_cast<std::int64_t>(t) * hopLength_ + offset;
        // Near the end fewer than winLength samples remain. A frame lying wholly past the padded
        // audio, as an expectedFrameCount override can produce, gets count ≤ 0 and stays zero.
        const std::int64_t count = std::min<std::int64_t>(static_cast<std::int64_t>(length) - start, winLength_);
        for (std::int64_t j = 0; j < count; ++j) {
            frame_[static_cast<std::size_t>(offset + j)] =
                padded[static_cast<std::size_t>(start + j)] * hannWindow_[static_cast<std::size_t>(j)];
        }
        powerSpectrum(frame_.data(), powerSpec_.data(), fftIn_.data(), fftOut_.data());
        for (int b = 0; b < nMels_; ++b) {
            store(result, t, b, melValue(b, powerSpec_.data()));
        }
    }
    return result;
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> audio,
                                                                 float lastAudioSample) {
    // Example: 16000 samples get 256 samples of padding on each side, giving 16512, so (16512 -
    // 400) / 160 + 1 = 101 frames.
    const std::int64_t pad = nFFT_ / 2;
    const std::int64_t length = static_cast<std::int64_t>(audio.size()) + 2 * pad;
    const std::int64_t frames = (length - winLength_) / hopLength_ + 1;
    // Empty or too-short audio yields a single zero frame with melLength 0, not log values.
    if (frames < 1 || audio.empty()) {
        return {.mel = std::vector<float>(static_cast<std::size_t>(nMels_), 0.0f), .melLength = 0, .numFrames = 1};
    }
    return computeFrames(audio, lastAudioSample, static_cast<int>(pad), checkedFrameCount(frames), PreEmphasis::apply,
                         [](FlatResult& r, int t, int b, float v) {
                             r.mel[static_cast<std::size_t>(b) * static_cast<std::size_t>(r.numFrames) +
                                   static_cast<std::size_t>(t)] = v;
                         });
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio,
                                                                           float lastAudioSample,
                                                                           PaddingMode paddingMode,
                                                                           std::optional<int> expectedFrameCount) {
    const std::int64_t n = static_cast<std::int64_t>(audio.size());
    std::int64_t pad = 0;
    std::int64_t frames = 0;
    if (paddingMode == PaddingMode::prePadded) {
        // Pre-padded audio adds no padding and counts frames by nFFT; 16000 samples give (15488 /
        // 160) + 1 = 97 frames.
        frames = std::max<std::int64_t>(0, (n - nFFT_) / hopLength_ + 1);
    } else {
        pad = nFFT_ / 2;
        frames = (n + 2 * pad - winLength_) / hopLength_ + 1;
    }
    if (expectedFrameCount) {
        // The override can be larger or smaller than the computed count; larger counts add silent
        // frames.
        frames = *expectedFrameCount;
    }
    if (frames < 1 || audio.empty()) {
        return {.mel = std::vector<float>(static_cast<std::size_t>(nMels_), 0.0f), .melLength = 0, .numFrames = 1};
    }
    // A zero coefficient skips the filter, so the audio is copied unchanged; computeFlat always
    // runs the filter.
    const PreEmphasis preEmphasis = preemph_ != 0.0f ? PreEmphasis::apply : PreEmphasis::skip;
    return computeFrames(audio, lastAudioSample, static_cast<int>(pad), checkedFrameCount(frames), preEmphasis,
                         [this](FlatResult& r, int t, int b, float v) {
                             // Frame-major layout: each frame's nMels values are contiguous.
                             r.mel[static_cast<std::size_t>(t) * static_cast<std::size_t>(nMels_) +
                                   static_cast<std::size_t>(b)] = v;
                         });
}

AudioMelSpectrogram::NestedResult AudioMelSpectrogram::compute(std::span<const float> audio) const {
    const std::int64_t n = static_cast<std::int64_t>(audio.size());
    // No padding, so audio shorter than winLength returns an empty result with no mel data at all.
    const std::int64_t frames = (n - winLength_) / hopLength_ + 1;
    if (frames < 1) {
        return {};
    }
    const int frameCount = checkedFrameCount(frames);
    NestedResult result;
    result.melLength = frameCount;
    result.mel.assign(1, std::vector<std::vector<float>>(static_cast<std::size_t>(nMels_),
                                                         std::vector<float>(static_cast<std::size_t>(frameCount))));

    // Local scratch lets this method be const and run alongside other callers of compute.
    std::vector<float> frame(static_cast<std::size_t>(nFFT_));
    std::vector<float> power(powerSpec_.size());
    std::vector<kiss_fft_cpx> fftIn(static_cast<std::size_t>(nFFT_));
    std::vector<kiss_fft_cpx> fftOut(static_cast<std::size_t>(nFFT_));
    for (int t = 0; t < frameCount; ++t) {
        std::fill(frame.begin(), frame.end(), 0.0f);
        const std::int64_t start = static_cast<std::int64_t>(t) * hopLength_;
        const std::int64_t count = std::min<std::int64_t>(winLength_, n - start);
        for (std::int64_t j = 0; j < count; ++j) {
            // The window sits at the start of the frame, unlike the centred layout in
            // computeFrames; samples from winLength to nFFT stay zero.
            frame[static_cast<std::size_t>(j)] =
                audio[static_cast<std::size_t>(start + j)] * hannWindow_[static_cast<std::size_t>(j)];
        }
        powerSpectrum(frame.data(), power.data(), fftIn.data(), fftOut.data());
        for (int b = 0; b < nMels_; ++b) {
            result.mel[0][static_cast<std::size_t>(b)][static_cast<std::size_t>(t)] = melValue(b, power.data());
        }
    }
    return result;
}

}  // namespace sonoscribe
