#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "EngineCore/DSP/GainTimeline.hpp"
#include "Platform/Accelerate/RealFFT.hpp"

namespace tallowin {

// Decides, per 16 ms near-end (microphone) frame, how much of it is echo of the far end (what the speakers
// play) and appends one suppression gain per frame to the gain timeline. Works on 16 kHz mono copies of
// both ends in eight bands of a 512-point spectrum: the echo delay comes from correlating the log energy
// envelopes, the per-band coupling is learned while the near speaker is quiet, and double talk holds the
// gain up. Never alters audio itself.
class EchoAnalyzer {
public:
    static constexpr double sampleRate = 16000.0;
    // 32 ms frames every 16 ms: half-overlapping Hann windows.
    static constexpr std::size_t frameLength = 512;
    static constexpr std::size_t hop = 256;
    static constexpr std::size_t bandCount = 8;
    // 16.4 s of far-end history: the delay search and the echo prediction look back no further.
    static constexpr std::size_t historyFrames = 1024;
    // Echo delays up to 0.5 s (speaker output buffering plus the room) are searched.
    static constexpr int maxLagFrames = 32;
    // Narrow bands where speech carries most of its energy, wider ones above; each band learns one coupling.
    static constexpr std::array<double, bandCount + 1> bandEdgesHz{0, 300, 600, 1000, 1600, 2400, 3600, 5500, 8000};

    explicit EchoAnalyzer(std::shared_ptr<GainTimeline> timeline);

    // Samples at 16 kHz and the session time of the first one. Empty pushes and pushes without a finite time
    // are ignored; non-finite samples count as silence.
    void pushFar(const std::vector<float>& samples, double t);
    void pushNear(const std::vector<float>& samples, double t);

    float confidence() const;
    bool isEngaged() const;
    double estimatedDelaySeconds() const;

    // Bins [lo, hi) of each band.
    static const std::array<std::pair<int, int>, bandCount>& bandBinRanges();

private:
    struct Stream {
        std::vector<float> pending;  // samples from pendingStart on are not yet consumed
        std::size_t pendingStart = 0;
        std::optional<double> t0;
        std::int64_t framesEmitted = 0;

        std::size_t pendingCount() const { return pending.size() - pendingStart; }
        const float* pendingData() const { return pending.data() + pendingStart; }
        void append(const std::vector<float>& samples);
        void consumeHop();
    };

    // Per band, the sum of the bin powers of the packed FFT (twice the DFT, squared) of the windowed frame.
    std::array<float, bandCount> bandEnergies(const float* frame);
    void push(Stream& stream, const std::vector<float>& samples, double t, std::string_view label);
    void padForGap(Stream& stream, double t, std::string_view label);
    void drainFarFrames();
    void drainNearFrames();
    void estimateDelay();
    float gainForNearFrame(std::int64_t k, const std::array<float, bandCount>& nearBands);
    std::optional<std::int64_t> frameOffset() const;
    bool farInRing(std::int64_t m) const {
        return m >= 0 && m <= farNewest_ && m > farNewest_ - static_cast<std::int64_t>(historyFrames);
    }
    void reject(float dtFrac);

    std::shared_ptr<GainTimeline> timeline_;
    mutable std::mutex lock_;
    sonoscribe::RealFFT fft_{frameLength};
    std::vector<float> hann_;
    std::vector<float> realp_, imagp_, windowed_, mags_;
    Stream near_, far_;
    std::vector<std::array<float, bandCount>> farBands_;
    std::vector<float> farLog_;
    std::int64_t farNewest_ = -1;
    std::vector<float> nearLog_;
    std::int64_t nearNewest_ = -1;
    std::vector<bool> doubleTalkHistory_;
    int couplingReseedRemaining_ = 0;
    std::array<float, bandCount> coupling_;
    float smoothedGain_ = 1.0f;
    int lagFrames_ = 0;
    float lagFractional_ = 0.0f;
    std::vector<int> recentLags_;
    int framesSinceEstimate_ = 0;
    float confidenceValue_ = 0.0f;
    bool engagedValue_ = false;
    float doubleTalkEnergyRatio_ = 1.0f;
    float farPeak_ = 0.0f;
};

}  // namespace tallowin
