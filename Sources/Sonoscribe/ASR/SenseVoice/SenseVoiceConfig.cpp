/*
 * Picks the smallest encoder bucket that holds the frame count, falling back to the largest, 1800.
 */
#include "Sonoscribe/ASR/SenseVoice/SenseVoiceConfig.hpp"

#include <algorithm>

namespace sonoscribe {

std::int64_t SenseVoiceConfig::pickBucket(std::int64_t frames) noexcept {
    const auto* bucket = std::ranges::lower_bound(buckets, frames);
    return bucket == buckets.end() ? buckets.back() : *bucket;
}

}  // namespace sonoscribe
