/*
 * Turns audio samples into normalised log-mel features for the Cohere encoder. The constructor
 * validates the Config, picks the FFT size, and precomputes the zero-padded Hann window, the
 * Slaney filter bank and each band's span of non-zero bins. compute() then pre-emphasises and
 * centre-pads the audio, windows each frame, takes its power spectrum, sums it through the bank,
 * takes a guarded logarithm and normalises each band over the frames that hold audio. One mutex
 * serialises use of the shared FFT object across threads, and padOrTruncate fits the result to a
 * fixed frame count.
 */
#include "Sonoscribe/ASR/Cohere/CohereMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "Sonoscribe/ASR/Cohere/CohereAsrConfig.hpp"

namespace sonoscribe {

namespace {

// The model's front end was built with these single-precision constants; they are part of its features.
constexpr float twoPi = 6.283185f;
constexpr float hzPerLinearMel = 66.666664f;   // 200 / 3
constexpr float melAtBreak = 15.0f;            // mel of 1000 Hz
constexpr float logStepPerMel = 0.068751775f;  // ln(6.4) / 27
constexpr float minimumSpan = 1e-10f;
// Upper bound on winLength, which keeps the power-of-two search below within int range.
constexpr int maximumWindow = 1 << 24;

// Linear below 1000 Hz, logarithmic above: 500 Hz gives 7.5 mel, and 2000 Hz gives 15 + ln 2 /
// 0.068751775 ≈ 25.08 mel.
float hzToMel(float hz) {
    return hz < 1000.0f ? hz / hzPerLinearMel : melAtBreak + std::log(hz / 1000.0f) / logStepPerMel;
}

// Inverse of hzToMel; 15 mel maps back to exactly 1000 Hz on the logarithmic branch.
float melToHz(float mel) {
    return mel < melAtBreak ? mel * hzPerLinearMel : 1000.0f * std::exp((mel - melAtBreak) * logStepPerMel);
}

// Throws before any member that depends on the config is built, then returns the smallest power of
// two not below winLength: 400 gives 512 and 3 gives 4.
int validatedFFTSize(const CohereMelSpectrogram::Config& config) {
    const auto fail = [](const std::string& what) { throw std::invalid_argument("CohereMelSpectrogram: " + what); };
    if (config.sampleRate <= 0) fail("sampleRate must be positive (got " + std::to_string(config.sampleRate) + ")");
    if (config.hopLength <= 0) fail("hopLength must be positive (got " + std::to_string(config.hopLength) + ")");
    // A window of at least 3 keeps the Hann denominator winLength - 1 at 2 or more and the FFT
    // size at 4 or more.
    if (config.winLength < 3 || config.winLength > maximumWindow) {
        fail("winLength must give an FFT size of 4 or more and be at most 2^24 (got " +
             std::to_string(config.winLength) + ")");
    }
    if (config.nMels < 1) fail("nMels must be at least 1 (got " + std::to_string(config.nMels) + ")");
    for (const float value :
         {config.fMin, config.fMax, config.preemph, config.magPower, config.logZeroGuard, config.cmvnEpsilon}) {
        if (!std::isfinite(value)) fail("every frequency, coefficient, power, guard and epsilon must be finite");
    }
    int n = 1;
    while (n < config.winLength) n *= 2;
    return n;
}

// Symmetric Hann: the denominator winLength - 1 makes both end samples zero. It is centred in nFFT
// zeros, so 400 points in 512 occupy indices 56 to 455.
std::vector<float> hannInside(int winLength, int nFFT) {
    std::vector<float> padded(static_cast<std::size_t>(nFFT), 0.0f);
    const auto offset = static_cast<std::size_t>((nFFT - winLength) / 2);
    const auto denominator = static_cast<float>(winLength - 1);
    for (int i = 0; i < winLength; ++i) {
        padded[offset + static_cast<std::size_t>(i)] =
            0.5f * (1.0f - std::cos(twoPi * static_cast<float>(i) / denominator));
    }
    return padded;
}

}  // namespace

// Positional aggregate, in Config's field order: sampleRate, winLength, hopLength, nMels, fMin,
// fMax, preemph, magPower, logZeroGuard, cmvnEpsilon.
CohereMelSpectrogram::Config CohereMelSpectrogram::Config::cohere() {
    using Spec = CohereAsrConfig::MelSpec;
    return {CohereAsrConfig::sampleRate, 400,  Spec::hopLength, Spec::nMels, Spec::fMin, Spec::fMax,
            Spec::preemphasis,           2.0f, 0x1p-24f,        1e-5f};
}

// The initialisers depend on declaration order: nFFT_ must be validated and set before the window,
// bank and transform that use it, and config_, nFFT_, paddedWindow_, melFilter_ and fft_ are
// declared in that order.
CohereMelSpectrogram::CohereMelSpectrogram(const Config& config)
    : config_(config),
      nFFT_(validatedFFTSize(config)),
      paddedWindow_(hannInside(config.winLength, nFFT_)),
      melFilter_(slaneyMelFilter(config.sampleRate, nFFT_, config.nMels, config.fMin, config.fMax)),
      fft_(static_cast<std::size_t>(nFFT_)) {
    // Each band's first and one-past-last non-zero bin lets compute() skip zero weights. An
    // all-zero band gets the empty span {0, 0} and so an energy of 0.
    bandSpans_.reserve(melFilter_.size());
    for (const std::vector<float>& row : melFilter_) {
        const auto first = std::find_if(row.begin(), row.end(), [](float w) { return w != 0.0f; });
        const auto last = std::find_if(row.rbegin(), row.rend(), [](float w) { return w != 0.0f; }).base();
        bandSpans_.push_back(first < last ? BandSpan{static_cast<std::size_t>(first - row.begin()),
                                                     static_cast<std::size_t>(last - row.begin())}
                                          : BandSpan{});
    }
}

std::vector<std::vector<float>> CohereMelSpectrogram::slaneyMelFilter(int sampleRate, int nFFT, int nMels, float fMin,
                                                                      float fMax) {
    // Bin k sits at k·sampleRate/nFFT Hz, up to the Nyquist bin nFFT/2; at 16 kHz with 512 points
    // the bins are 31.25 Hz apart.
    const auto bins = static_cast<std::size_t>(nFFT / 2 + 1);
    std::vector<float> binHz(bins);
    for (std::size_t k = 0; k < bins; ++k) {
        binHz[k] = static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
    }
    const float melLow = hzToMel(fMin);
    const float melHigh = hzToMel(fMax);
    // nMels + 2 edges spaced evenly in mel from fMin to fMax, converted back to Hz. Band m rises
    // from edge m to edge m+1 and falls to edge m+2.
    std::vector<float> edges(static_cast<std::size_t>(nMels) + 2);
    for (std::size_t j = 0; j < edges.size(); ++j) {
        edges[j] = melToHz(melLow + static_cast<float>(j) * (melHigh - melLow) / static_cast<float>(nMels + 1));
    }

    std::vector<std::vector<float>> bank(static_cast<std::size_t>(nMels), std::vector<float>(bins, 0.0f));
    for (std::size_t m = 0; m < bank.size(); ++m) {
        const float left = edges[m];
        const float centre = edges[m + 1];
        const float right = edges[m + 2];
        float rising = centre - left;
        float falling = right - centre;
        // Clamping the slopes avoids dividing by zero when adjacent edges coincide, as they do
        // when fMin equals fMax.
        if (rising <= minimumSpan) rising = minimumSpan;
        if (falling <= minimumSpan) falling = minimumSpan;
        const float width = right - left;
        // Area normalisation scales each triangle by 2 / width in Hz, so the wider high bands do
        // not outweigh the narrow low ones. A degenerate width gets a large fixed scale instead of
        // a division by zero.
        const float area = width <= minimumSpan ? 2e10f : 2.0f / width;
        for (std::size_t k = 0; k < bins; ++k) {
            const float f = binHz[k];
            // Bins outside the triangle keep weight zero; both edges are inclusive.
            if (f < left || f > right) continue;
            const float weight = f <= centre ? (f - left) / rising : (right - f) / falling;
            bank[m][k] = weight * area;
        }
    }
    return bank;
}

// Negative counts clamp to zero; 16,000 samples at hop 160 give 100.
int CohereMelSpectrogram::validFrameCount(std::int64_t samples) const {
    return static_cast<int>(std::max<std::int64_t>(samples, 0) / config_.hopLength);
}

// real and imaginary each hold nFFT/2 values in packed form. real[0] carries the DC term and
// imaginary[0] the Nyquist term, so those two are split out before the loop over bins 1 to nFFT/2
// - 1.
void CohereMelSpectrogram::powerSpectrum(const float* frame, float* spectrum, float* real, float* imaginary) const {
    fft_.forward(frame, real, imaginary);
    const auto half = static_cast<std::size_t>(nFFT_ / 2);
    const float power = config_.magPower;
    // The transform comes back doubled: halve before taking magnitudes.
    const auto raised = [power](float squaredMagnitude) {
        // Fast paths for power 2 (squared magnitude as is) and power 1 (plain magnitude); other
        // powers go through std::pow.
        if (power == 2.0f) return squaredMagnitude;
        const float magnitude = std::sqrt(squaredMagnitude);
        return power == 1.0f ? magnitude : std::pow(magnitude, power);
    };
    const float dc = 0.5f * real[0];
    const float nyquist = 0.5f * imaginary[0];
    spectrum[0] = raised(dc * dc);
    spectrum[half] = raised(nyquist * nyquist);
    for (std::size_t k = 1; k < half; ++k) {
        const float re = 0.5f * real[k];
        const float im = 0.5f * imaginary[k];
        spectrum[k] = raised(re * re + im * im);
    }
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(std::span<const float> audio) const {
    const std::size_t n = audio.size();
    const auto size = static_cast<std::size_t>(nFFT_);
    // Centre padding: with nFFT/2 zeros on each side, frame t is centred on input sample t·hop.
    const std::size_t pad = size / 2;
    const auto hop = static_cast<std::size_t>(config_.hopLength);

    // Pre-emphasised samples between nFFT/2 zeros on either side.
    std::vector<float> padded(n + 2 * pad, 0.0f);
    // With pre-emphasis, y[0] = x[0] and y[i] = x[i] − preemph·x[i−1]. Audio of a single sample,
    // or with preemph 0, is copied unchanged.
    if (config_.preemph == 0.0f || n < 2) {
        std::copy(audio.begin(), audio.end(), padded.begin() + static_cast<std::ptrdiff_t>(pad));
    } else {
        padded[pad] = audio[0];
        for (std::size_t i = 1; i < n; ++i) padded[pad + i] = audio[i] - config_.preemph * audio[i - 1];
    }

    // The number of frames that fit the padded signal, which works out to n/hop + 1. For example,
    // 560,000 samples at hop 160 give 3,501 frames, of which the first 3,500 are valid. Empty
    // audio gives one frame and no valid ones.
    const std::size_t frames = (padded.size() - size) / hop + 1;
    const auto validFrames = std::min<std::size_t>(n / hop, frames);
    const std::size_t bands = melFilter_.size();
    Output output;
    output.mel.assign(bands, std::vector<float>(frames, 0.0f));
    output.validFrames = static_cast<int>(validFrames);

    std::vector<float> frame(size);
    std::vector<float> real(pad);
    std::vector<float> imaginary(pad);
    std::vector<float> spectrum(pad + 1);
    {
        // One lock covers all frames, because fft_ and its own scratch are shared by every caller
        // of this const method.
        const std::lock_guard lock(fftMutex_);
        for (std::size_t t = 0; t < validFrames; ++t) {
            const float* start = padded.data() + t * hop;
            for (std::size_t i = 0; i < size; ++i) frame[i] = start[i] * paddedWindow_[i];
            powerSpectrum(frame.data(), spectrum.data(), real.data(), imaginary.data());
            for (std::size_t m = 0; m < bands; ++m) {
                const std::vector<float>& weights = melFilter_[m];
                float energy = 0.0f;
                for (std::size_t k = bandSpans_[m].first; k < bandSpans_[m].last; ++k)
                    energy += weights[k] * spectrum[k];
                // The guard keeps the logarithm finite for silent frames: with the Cohere config,
                // an energy of 0 gives ln(2^-24) ≈ −16.6.
                output.mel[m][t] = std::log(config_.logZeroGuard + energy);
            }
        }
    }
    // Frames from validFrames on hold no audio of their own and stay zero.

    if (validFrames > 1) {
        // Per-band normalisation covers valid frames only. It runs in double precision and uses
        // the sample (n − 1) standard deviation. A single valid frame is left as it is, since its
        // deviation is undefined.
        const auto count = static_cast<double>(validFrames);
        for (std::vector<float>& row : output.mel) {
            double sum = 0.0;
            for (std::size_t t = 0; t < validFrames; ++t) sum += row[t];
            const double mean = sum / count;
            double squares = 0.0;
            for (std::size_t t = 0; t < validFrames; ++t) squares += (row[t] - mean) * (row[t] - mean);
            double deviation = std::sqrt(squares / (count - 1.0));
            // A non-finite deviation, for example from NaN input, is treated as zero, leaving
            // cmvnEpsilon as the whole divisor.
            if (!std::isfinite(deviation)) deviation = 0.0;
            const auto mu = static_cast<float>(mean);
            const float divisor = static_cast<float>(deviation) + config_.cmvnEpsilon;
            for (std::size_t t = 0; t < validFrames; ++t) row[t] = (row[t] - mu) / divisor;
        }
    }
    return output;
}

// Takes mel by value so callers can move it in. Every row is assumed as long as the first: padding
// appends fixed minus the first row's length zeros to each row, and cutting trims only the rows
// longer than fixed.
CohereMelSpectrogram::PaddedMel CohereMelSpectrogram::padOrTruncate(std::vector<std::vector<float>> mel,
                                                                    int validFrames, int fixedFrames) {
    if (fixedFrames < 0) {
        throw std::invalid_argument("CohereMelSpectrogram: fixedFrames must not be negative (got " +
                                    std::to_string(fixedFrames) + ")");
    }
    if (mel.empty()) return {std::move(mel), 0};
    const auto fixed = static_cast<std::size_t>(fixedFrames);
    const std::size_t length = mel.front().size();
    if (fixed > length) {
        for (std::vector<float>& row : mel) row.resize(row.size() + (fixed - length), 0.0f);
    } else if (fixed < length) {
        for (std::vector<float>& row : mel) {
            if (row.size() > fixed) row.resize(fixed);
        }
    }
    // featureLength never exceeds fixedFrames: 5,000 valid frames cut to 3,500 give 3,500.
    return {std::move(mel), std::min(validFrames, fixedFrames)};
}

}  // namespace sonoscribe
