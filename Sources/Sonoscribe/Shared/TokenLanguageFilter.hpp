#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "Sonoscribe/Shared/Script.hpp"

namespace sonoscribe {

namespace TokenLanguageFilter {

struct Choice {
    std::int64_t tokenId = 0;
    float probability = 0;
};

// The best of the joint's top-K candidates whose piece (word-boundary marks removed) is written in the
// preferred script, with its softmax probability over all considered logits; none when no candidate qualifies.
std::optional<Choice> filterTopK(std::span<const std::int64_t> topKIds, std::span<const float> topKLogits,
                                 const std::unordered_map<std::int64_t, std::string>& vocabulary,
                                 Script preferredScript);

}  // namespace TokenLanguageFilter

}  // namespace sonoscribe
