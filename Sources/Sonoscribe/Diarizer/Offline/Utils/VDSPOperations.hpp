#pragma once

#include <span>
#include <vector>

namespace sonoscribe {

struct VDSPOperations {
    // The values scaled to unit Euclidean length; a norm at or below 1e-12 scales by 1e12 (zeros stay zeros).
    static std::vector<float> l2Normalize(std::span<const float> values);
    // log(sum(exp(values))) without overflow; minus infinity for no values.
    static float logSumExp(std::span<const float> values);
};

}  // namespace sonoscribe
