/*
 * Picks the encoder input length for a frame count: lower_bound over the ascending buckets gives
 * 512 for 300 frames and 1800 for 2000.
 */
#include "Sonoscribe/ASR/Paraformer/ParaformerConfig.hpp"

#include <algorithm>

namespace sonoscribe {

std::int64_t ParaformerConfig::pickEncoderBucket(std::int64_t frames) noexcept {
    const auto* bucket = std::ranges::lower_bound(encoderBuckets, frames);
    return bucket == encoderBuckets.end() ? encoderBuckets.back() : *bucket;
}

}  // namespace sonoscribe
