#include "EngineCore/DSP/EchoAnalyzer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "EngineCore/Util/Log.hpp"

namespace tallowin {

namespace {

constexpr std::int64_t kRing = static_cast<std::int64_t>(EchoAnalyzer::historyFrames);
// The delay is re-estimated about once a second (62 frames of 16 ms), over the last 4 s of the near end: long
// enough for the energy envelopes to have shape, short enough to follow a changed route.
constexpr int kEstimateEveryFrames = 62;
constexpr std::int64_t kMaxWindowFrames = 250;
// Shorter gaps between captured buffers are delivery jitter, not a paused capture.
constexpr double kMinPaddedGap = 0.25;
// Padding past the history ring's span (1024 frames of 256 samples) would only push silence through it; the rest of
// a longer gap moves the stream's start time instead.
constexpr double kMaxPadSeconds = 16.384;

bool debugEstimates() {
    static const bool enabled = [] {
        const char* value = std::getenv("TALLOWIN_ECHO_DEBUG");
        return value != nullptr && std::string_view(value) == "1";
    }();
    return enabled;
}

std::string shortest(float value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::size_t ringIndex(std::int64_t frame) { return static_cast<std::size_t>(frame % kRing); }

std::pair<float, float> meanVar(const std::vector<float>& values) {
    float sum = 0;
    for (float v : values) {
        sum += v;
    }
    const float mean = sum / static_cast<float>(values.size());
    float squares = 0;
    for (float v : values) {
        squares += (v - mean) * (v - mean);
    }
    return {mean, squares / static_cast<float>(values.size())};
}

}  // namespace

const std::array<std::pair<int, int>, EchoAnalyzer::bandCount>& EchoAnalyzer::bandBinRanges() {
    static const auto ranges = [] {
        std::array<std::pair<int, int>, bandCount> result{};
        const double binHz = sampleRate / static_cast<double>(frameLength);
        const int bins = static_cast<int>(frameLength / 2);
        for (std::size_t i = 0; i < bandCount; ++i) {
            const int lo = std::max(0, static_cast<int>(std::lround(bandEdgesHz[i] / binHz)));
            const int hi = std::min(bins, std::max(lo + 1, static_cast<int>(std::lround(bandEdgesHz[i + 1] / binHz))));
            result[i] = {lo, hi};
        }
        return result;
    }();
    return ranges;
}

void EchoAnalyzer::Stream::append(const std::vector<float>& samples) {
    if (pendingStart > 0 && pendingStart >= pending.size() / 2) {
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pendingStart));
        pendingStart = 0;
    }
    pending.reserve(pending.size() + samples.size());
    for (float s : samples) {
        pending.push_back(std::isfinite(s) ? s : 0.0f);
    }
}

void EchoAnalyzer::Stream::consumeHop() { pendingStart += hop; }

EchoAnalyzer::EchoAnalyzer(std::shared_ptr<GainTimeline> timeline)
    : timeline_(std::move(timeline)),
      hann_(sonoscribe::normalizedHannWindow(frameLength)),
      realp_(frameLength / 2, 0.0f),
      imagp_(frameLength / 2, 0.0f),
      windowed_(frameLength, 0.0f),
      mags_(frameLength / 2, 0.0f),
      farBands_(historyFrames, std::array<float, bandCount>{}),
      farLog_(historyFrames, -20.0f),
      nearLog_(historyFrames, -20.0f),
      doubleTalkHistory_(historyFrames, false) {
    // A modest starting coupling (-13 dB): suppression starts gentle and the learning brings each band to its
    // room's value.
    coupling_.fill(0.05f);
}

void EchoAnalyzer::pushFar(const std::vector<float>& samples, double t) {
    std::lock_guard guard(lock_);
    push(far_, samples, t, "far");
}

void EchoAnalyzer::pushNear(const std::vector<float>& samples, double t) {
    std::lock_guard guard(lock_);
    push(near_, samples, t, "near");
}

float EchoAnalyzer::confidence() const {
    std::lock_guard guard(lock_);
    return confidenceValue_;
}

bool EchoAnalyzer::isEngaged() const {
    std::lock_guard guard(lock_);
    return engagedValue_;
}

double EchoAnalyzer::estimatedDelaySeconds() const {
    std::lock_guard guard(lock_);
    return static_cast<double>(lagFractional_) * static_cast<double>(hop) / sampleRate;
}

void EchoAnalyzer::push(Stream& stream, const std::vector<float>& samples, double t, std::string_view label) {
    if (samples.empty() || !std::isfinite(t)) {
        return;
    }
    if (!stream.t0) {
        stream.t0 = t;
    }
    padForGap(stream, t, label);
    stream.append(samples);
    if (&stream == &far_) {
        drainFarFrames();
    } else {
        drainNearFrames();
    }
}

// Keeps the stream's frame grid on session time when its capture pauses.
void EchoAnalyzer::padForGap(Stream& stream, double t, std::string_view label) {
    if (!stream.t0) {
        return;
    }
    const double expected = *stream.t0 + static_cast<double>(stream.framesEmitted) * hop / sampleRate +
                            static_cast<double>(stream.pendingCount()) / sampleRate;
    const double gap = t - expected;
    if (gap < kMinPaddedGap) {
        return;
    }
    const double padded = std::min(gap, kMaxPadSeconds);
    const auto zeros = static_cast<std::size_t>(std::llround(padded * sampleRate));
    if (zeros >= 1) {
        stream.append(std::vector<float>(zeros, 0.0f));
    }
    const double shifted = gap - padded;
    if (shifted > 0) {
        *stream.t0 += shifted;
    }
    if (debugEstimates()) {
        char line[160];
        std::snprintf(line, sizeof line, "echo: %.*s gap %.2f s (padded %.2f s, shifted %.2f s)",
                      static_cast<int>(label.size()), label.data(), gap, padded, shifted);
        log(line);
    }
}

std::array<float, EchoAnalyzer::bandCount> EchoAnalyzer::bandEnergies(const float* frame) {
    for (std::size_t i = 0; i < frameLength; ++i) {
        windowed_[i] = frame[i] * hann_[i];
    }
    fft_.forward(windowed_.data(), realp_.data(), imagp_.data());
    imagp_[0] = 0.0f;  // the packed Nyquist value
    for (std::size_t k = 0; k < frameLength / 2; ++k) {
        mags_[k] = realp_[k] * realp_[k] + imagp_[k] * imagp_[k];
    }
    std::array<float, bandCount> bands{};
    const auto& ranges = bandBinRanges();
    for (std::size_t i = 0; i < bandCount; ++i) {
        float sum = 0;
        for (int k = ranges[i].first; k < ranges[i].second; ++k) {
            sum += mags_[static_cast<std::size_t>(k)];
        }
        bands[i] = sum;
    }
    return bands;
}

void EchoAnalyzer::drainFarFrames() {
    while (far_.pendingCount() >= frameLength) {
        const std::int64_t k = far_.framesEmitted;
        const auto bands = bandEnergies(far_.pendingData());
        float total = 0;
        for (float b : bands) {
            total += b;
        }
        farBands_[ringIndex(k)] = bands;
        // The floor keeps digital silence finite in the log envelope.
        farLog_[ringIndex(k)] = std::log(total + 1e-12f);
        farNewest_ = k;
        far_.framesEmitted = k + 1;
        far_.consumeHop();
    }
}

void EchoAnalyzer::drainNearFrames() {
    while (near_.pendingCount() >= frameLength) {
        const std::int64_t k = near_.framesEmitted;
        const auto bands = bandEnergies(near_.pendingData());
        float total = 0;
        for (float b : bands) {
            total += b;
        }
        nearLog_[ringIndex(k)] = std::log(total + 1e-12f);
        nearNewest_ = k;
        if (++framesSinceEstimate_ >= kEstimateEveryFrames) {
            framesSinceEstimate_ = 0;
            estimateDelay();
        }
        const float gain = gainForNearFrame(k, bands);
        // Stamped with the session time of the frame's centre.
        timeline_->append(gain, *near_.t0 + static_cast<double>(hop * k + hop) / sampleRate);
        near_.framesEmitted = k + 1;
        near_.consumeHop();
    }
}

std::optional<std::int64_t> EchoAnalyzer::frameOffset() const {
    if (!near_.t0 || !far_.t0) {
        return std::nullopt;
    }
    return std::llround((*near_.t0 - *far_.t0) * sampleRate / static_cast<double>(hop));
}

void EchoAnalyzer::estimateDelay() {
    const auto offset = frameOffset();
    if (!offset || nearNewest_ < 0 || farNewest_ < 0) {
        return;
    }
    const std::int64_t start = std::max({std::int64_t{0}, nearNewest_ - (kMaxWindowFrames - 1), maxLagFrames - *offset});
    const std::int64_t n = nearNewest_ - start + 1;
    if (n < kEstimateEveryFrames) {
        return;
    }
    std::vector<float> x(static_cast<std::size_t>(n));
    for (std::int64_t j = 0; j < n; ++j) {
        x[static_cast<std::size_t>(j)] = nearLog_[ringIndex(start + j)];
    }
    const auto [meanX, varX] = meanVar(x);
    // A flat near-end envelope correlates with nothing; its coefficient would be noise over a near-zero variance.
    if (varX <= 1e-6f) {
        return;
    }

    // Far frames below this carry no playback that could come back as echo.
    const float silentFarLog = std::log(1e-9f);
    std::int64_t active = 0;
    std::int64_t doubleTalk = 0;
    for (std::int64_t j = 0; j < n; ++j) {
        const std::int64_t m = start + j + *offset;
        if (farInRing(m) && farLog_[ringIndex(m)] > silentFarLog) {
            ++active;
        }
        if (doubleTalkHistory_[ringIndex(start + j)]) {
            ++doubleTalk;
        }
    }
    const float farActive = static_cast<float>(active) / static_cast<float>(n);
    const float dtFrac = active >= 1 ? static_cast<float>(doubleTalk) / static_cast<float>(active) : 0.0f;
    const bool debug = debugEstimates();
    if (debug) {
        log("echo est: frame=" + std::to_string(nearNewest_) + " count=" + std::to_string(n) +
            " farActive=" + shortest(farActive) + " dtFrac=" + shortest(dtFrac));
    }
    // With the far end mostly silent the envelopes share too little to say anything about the delay.
    if (farActive < 0.3f) {
        if (debug) {
            log("echo est: rejected — far end inactive");
        }
        // An engaged analyser keeps its state while the far end is quiet.
        if (!engagedValue_) {
            confidenceValue_ *= 0.9f;
            engagedValue_ = confidenceValue_ >= 0.5f;
        }
        return;
    }

    // Normalised cross-correlation of the log envelopes for every lag; -1 marks a lag that could not be measured.
    std::array<float, maxLagFrames + 1> corr;
    corr.fill(-1.0f);
    std::vector<float> y(static_cast<std::size_t>(n));
    int best = 0;
    float bestCorr = -1.0f;
    for (int w = 0; w <= maxLagFrames; ++w) {
        const std::int64_t first = start + *offset - w;
        if (!farInRing(first) || !farInRing(first + n - 1)) {
            continue;
        }
        for (std::int64_t j = 0; j < n; ++j) {
            y[static_cast<std::size_t>(j)] = farLog_[ringIndex(first + j)];
        }
        const auto [meanY, varY] = meanVar(y);
        if (varY <= 1e-6f) {
            continue;
        }
        float sum = 0;
        for (std::size_t j = 0; j < x.size(); ++j) {
            sum += (x[j] - meanX) * (y[j] - meanY);
        }
        corr[static_cast<std::size_t>(w)] = sum / (std::sqrt(varX) * static_cast<float>(n) * std::sqrt(varY));
        if (corr[static_cast<std::size_t>(w)] > bestCorr) {
            bestCorr = corr[static_cast<std::size_t>(w)];
            best = w;
        }
    }
    if (debug) {
        log("echo est: best lag=" + std::to_string(best) + " r=" + shortest(bestCorr));
    }
    // Below 0.6 the near end is not mainly delayed far end (near speech or noise dominates).
    if (bestCorr < 0.6f) {
        if (debug) {
            log("echo est: rejected — correlation below threshold");
        }
        reject(dtFrac);
        return;
    }
    // The peak must stand out from lags at least 3 frames (48 ms) away: a periodic far end (music, a steady
    // rhythm of speech) correlates at several lags, and then none of them is trusted.
    float runnerUp = -1.0f;
    for (int w = 0; w <= maxLagFrames; ++w) {
        if (std::abs(w - best) >= 3) {
            runnerUp = std::max(runnerUp, corr[static_cast<std::size_t>(w)]);
        }
    }
    if (runnerUp >= 0.0f && bestCorr < runnerUp + 0.08f) {
        if (debug) {
            log("echo est: rejected — peak not prominent (runnerUp=" + shortest(runnerUp) + ")");
        }
        reject(dtFrac);
        return;
    }

    // The median of the last five accepted lags: one stray estimate does not move the delay.
    const int previous = lagFrames_;
    recentLags_.push_back(best);
    if (recentLags_.size() > 5) {
        recentLags_.erase(recentLags_.begin());
    }
    std::vector<int> sorted = recentLags_;
    std::sort(sorted.begin(), sorted.end());
    lagFrames_ = sorted[sorted.size() / 2];
    lagFractional_ = static_cast<float>(lagFrames_);
    // A parabola through the correlations beside the lag places the delay between frames; the echo prediction
    // interpolates the far bands by that fraction.
    if (lagFrames_ >= 1 && lagFrames_ <= maxLagFrames - 1) {
        const float a = corr[static_cast<std::size_t>(lagFrames_ - 1)];
        const float b = corr[static_cast<std::size_t>(lagFrames_)];
        const float c = corr[static_cast<std::size_t>(lagFrames_ + 1)];
        const float curvature = a - 2.0f * b + c;
        if (a > -1.0f && c > -1.0f && std::abs(curvature) > 1e-6f) {
            const float delta = 0.5f * (a - c) / curvature;
            if (std::abs(delta) <= 1.0f) {
                lagFractional_ = static_cast<float>(lagFrames_) + delta;
            }
        }
    }
    confidenceValue_ = confidenceValue_ == 0.0f ? bestCorr : 0.5f * bestCorr + 0.5f * confidenceValue_;
    engagedValue_ = confidenceValue_ >= 0.5f;
    // The same lag again while most far-active frames counted as double talk: the echo is there and steady, so
    // the "double talk" is a coupling learned too low (near energy far above its predicted echo). Relearn the
    // coupling for a second without the double-talk guard.
    if (dtFrac >= 0.8f && best == previous) {
        doubleTalkEnergyRatio_ = 1.0f;
        couplingReseedRemaining_ = kEstimateEveryFrames;
        if (debug) {
            log("echo est: false double-talk latch — reseeding coupling");
        }
    }
}

void EchoAnalyzer::reject(float dtFrac) {
    // Near-end speech over the echo spoils the correlation without the delay having changed.
    if (engagedValue_ && dtFrac >= 0.1f) {
        if (debugEstimates()) {
            log("echo est: rejection attributed to near-end speech — confidence kept");
        }
        return;
    }
    confidenceValue_ *= 0.9f;
    engagedValue_ = confidenceValue_ >= 0.5f;
}

float EchoAnalyzer::gainForNearFrame(std::int64_t k, const std::array<float, bandCount>& nearBands) {
    doubleTalkHistory_[ringIndex(k)] = false;
    const auto offset = frameOffset();
    if (!engagedValue_ || !offset) {
        smoothedGain_ = 1.0f;
        return 1.0f;
    }
    const auto wholeLag = static_cast<std::int64_t>(std::floor(lagFractional_));
    const float fraction = lagFractional_ - static_cast<float>(wholeLag);
    const std::int64_t m = k + *offset - wholeLag;
    if (!farInRing(m) || !farInRing(m - 1)) {
        smoothedGain_ = 1.0f;
        return 1.0f;
    }
    const auto& current = farBands_[ringIndex(m)];
    const auto& earlier = farBands_[ringIndex(m - 1)];
    std::array<float, bandCount> farPredicted{};
    float farTotal = 0;
    float nearTotal = 0;
    for (std::size_t i = 0; i < bandCount; ++i) {
        farPredicted[i] = (1.0f - fraction) * current[i] + fraction * earlier[i];
        farTotal += farPredicted[i];
        nearTotal += nearBands[i];
    }
    // A slowly decaying far-end peak (time constant about 16 s); the far end counts as playing while within
    // 40 dB of it, since only then is there echo worth predicting.
    farPeak_ = std::max(farPeak_ * 0.999f, farTotal);

    bool doubleTalk = false;
    if (farTotal > farPeak_ * 1e-4f) {
        float echo = 0;
        for (std::size_t i = 0; i < bandCount; ++i) {
            echo += farPredicted[i] * coupling_[i];
        }
        // Near energy over three times the predicted echo (about 5 dB) is the near speaker talking; the ratio
        // is smoothed over a couple of frames so that one loud frame does not flip the decision.
        const float ratio = nearTotal / std::max(echo, 1e-12f);
        doubleTalkEnergyRatio_ = 0.5f * ratio + 0.5f * doubleTalkEnergyRatio_;
        doubleTalk = doubleTalkEnergyRatio_ > 3.0f;
    } else {
        // No echo to compare with: the ratio relaxes towards "near equals echo".
        doubleTalkEnergyRatio_ = 0.5f * doubleTalkEnergyRatio_ + 0.5f;
    }
    doubleTalkHistory_[ringIndex(k)] = doubleTalk;

    const bool reseeding = couplingReseedRemaining_ > 0;
    if (reseeding) {
        --couplingReseedRemaining_;
    }
    if (reseeding || !doubleTalk) {
        for (std::size_t i = 0; i < bandCount; ++i) {
            const float f = farPredicted[i];
            if (f <= 1e-9f) {
                continue;
            }
            // Near energy well above the predicted echo is the near speaker, not echo.
            if (!reseeding && nearBands[i] >= 4.0f * coupling_[i] * f) {
                continue;
            }
            // A slow step (about 20 frames, 0.3 s) towards this frame's ratio, kept between -40 dB and 0 dB:
            // a room never returns more than the speakers played.
            coupling_[i] = std::clamp(coupling_[i] + 0.05f * (nearBands[i] / f - coupling_[i]), 1e-4f, 1.0f);
        }
    }

    // What is left of the near energy after taking away the predicted echo, over-subtracted by 1.5 to cover the
    // learned coupling's error; its root is an amplitude gain.
    float residual = 0;
    float total = 0;
    for (std::size_t i = 0; i < bandCount; ++i) {
        if (nearBands[i] > 1e-12f) {
            residual += std::max(nearBands[i] - 1.5f * coupling_[i] * farPredicted[i], 0.0f);
            total += nearBands[i];
        }
    }
    const float raw = total > 1e-12f ? std::sqrt(residual / total) : 1.0f;
    // During double talk the near speaker must stay intelligible (at most 3 dB off); otherwise echo may go down to
    // -34 dB, never to nothing, so the channel never sounds dead.
    const float floor = doubleTalk ? 0.7f : 0.02f;
    const float target = std::min(std::max(raw, floor), 1.0f);
    // The gain drops at once and recovers over about 25 frames (0.4 s), so an echo's tail stays suppressed.
    if (doubleTalk) {
        smoothedGain_ = std::max(smoothedGain_, target);
    } else if (target < smoothedGain_) {
        smoothedGain_ = target;
    } else {
        smoothedGain_ = 0.96f * smoothedGain_ + 0.04f * target;
    }
    return std::min(std::max(smoothedGain_, floor), 1.0f);
}

}  // namespace tallowin
