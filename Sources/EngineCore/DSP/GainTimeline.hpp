#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace tallowin {

// A fixed-capacity ring of (session time, gain) points in non-decreasing time order, read by interpolation.
// Written by the echo analyser, read by whoever applies the gains; every access takes the one lock.
class GainTimeline {
public:
    // capacityFrames: at least 2.
    explicit GainTimeline(std::size_t capacityFrames);

    // Points earlier than the newest one (and NaN times) are dropped; a full ring overwrites its oldest point.
    void append(float gain, double frameTime);

    // The newest point's time; none while empty.
    std::optional<double> readyThrough() const;

    // 1 before the oldest point (and while empty), the newest gain from the newest point on, linear between.
    float gain(double sessionTime) const;

    std::size_t frameCount() const;
    std::size_t capacity() const { return times_.size(); }

private:
    std::size_t index(std::size_t age) const { return (head_ + age) % times_.size(); }

    std::vector<double> times_;
    std::vector<float> gains_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    mutable std::mutex lock_;
};

}  // namespace tallowin
