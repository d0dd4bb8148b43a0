/*
 * Implements the gain ring: append writes one slot past the newest point and, once the ring is
 * full, advances head_ so the oldest point is overwritten, while gain binary-searches by age for
 * the pair around t and interpolates linearly, e.g. points (0.0 s, 1.0) and (0.016 s, 0.5) give
 * 0.75 at 0.008 s.
 */
#include "EngineCore/DSP/GainTimeline.hpp"

#include <cmath>
#include <stdexcept>

namespace tallowin {

GainTimeline::GainTimeline(std::size_t capacityFrames) : times_(capacityFrames, 0.0), gains_(capacityFrames, 1.0f) {
    if (capacityFrames < 2) {
        throw std::invalid_argument("GainTimeline: capacity must be at least 2");
    }
}

void GainTimeline::append(float gain, double frameTime) {
    std::lock_guard guard(lock_);
    // The negated comparison also drops a time that compares unordered; equal times are kept, so
    // times stay non-decreasing for the search.
    if (std::isnan(frameTime) || (count_ > 0 && !(frameTime >= times_[index(count_ - 1)]))) {
        return;
    }
    const std::size_t slot = index(count_);
    times_[slot] = frameTime;
    gains_[slot] = gain;
    // When full, slot was head_ (the oldest point), so head moves on and count stays at capacity.
    if (count_ == times_.size()) {
        head_ = (head_ + 1) % times_.size();
    } else {
        ++count_;
    }
}

std::optional<double> GainTimeline::readyThrough() const {
    std::lock_guard guard(lock_);
    if (count_ == 0) {
        return std::nullopt;
    }
    return times_[index(count_ - 1)];
}

float GainTimeline::gain(double t) const {
    std::lock_guard guard(lock_);
    if (count_ == 0 || std::isnan(t) || t < times_[head_]) {
        return 1.0f;
    }
    const std::size_t newest = index(count_ - 1);
    if (t >= times_[newest]) {
        return gains_[newest];
    }
    // Ages, not ring indices: times_[index(lo)] <= t < times_[index(hi)].
    std::size_t lo = 0;
    std::size_t hi = count_ - 1;
    while (hi - lo > 1) {
        const std::size_t mid = (lo + hi) / 2;
        if (t >= times_[index(mid)]) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    const double tLo = times_[index(lo)];
    const double tHi = times_[index(hi)];
    const float gLo = gains_[index(lo)];
    const float gHi = gains_[index(hi)];
    // Equal times give a zero span; the later point's gain is returned instead of dividing by
    // zero.
    if (tHi - tLo > 0) {
        const auto fraction = static_cast<float>((t - tLo) / (tHi - tLo));
        return gLo + (gHi - gLo) * fraction;
    }
    return gHi;
}

std::size_t GainTimeline::frameCount() const {
    std::lock_guard guard(lock_);
    return count_;
}

}  // namespace tallowin
