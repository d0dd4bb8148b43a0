/*
 * Builds the sliding-window recogniser's settings: a full constructor, a two-value shorthand with
 * standard context lengths, two shared presets, a copy with new decoding limits, and the
 * conversion to the inner recogniser's ASRConfig. The presets are function-local statics, built on
 * first call and returned by reference.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"

#include <algorithm>

namespace sonoscribe {

SlidingWindowAsrConfig::SlidingWindowAsrConfig(double chunkSeconds, double hypothesisChunkSeconds,
                                               double leftContextSeconds, double rightContextSeconds,
                                               double minContextForConfirmation, double confirmationThreshold,
                                               std::optional<TdtConfig> tdtConfig)
    : chunkSeconds(chunkSeconds),
      hypothesisChunkSeconds(hypothesisChunkSeconds),
      leftContextSeconds(leftContextSeconds),
      rightContextSeconds(rightContextSeconds),
      minContextForConfirmation(minContextForConfirmation),
      confirmationThreshold(confirmationThreshold),
      tdtConfig(std::move(tdtConfig)) {}

// The order is (threshold, duration), the reverse of custom(). For example, chunkDuration 4 gives
// a hypothesis chunk of min(2, 1) = 1 s, and 1.5 gives 0.75 s. tdtConfig stays unset.
SlidingWindowAsrConfig::SlidingWindowAsrConfig(double confirmationThreshold, double chunkDuration)
    : SlidingWindowAsrConfig(chunkDuration, /*hypothesisChunkSeconds=*/std::min(chunkDuration * 0.5, 1.0),
                             /*leftContextSeconds=*/10.0, /*rightContextSeconds=*/2.0,
                             /*minContextForConfirmation=*/10.0, confirmationThreshold) {}

SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
    // Brace initialisation with two doubles picks the shorthand constructor, so the arguments are
    // swapped into its (threshold, duration) order here.
    return {confirmationThreshold, chunkDuration};
}

const SlidingWindowAsrConfig& SlidingWindowAsrConfig::defaultConfig() {
    static const SlidingWindowAsrConfig config(/*chunkSeconds=*/15.0, /*hypothesisChunkSeconds=*/2.0,
                                               /*leftContextSeconds=*/10.0, /*rightContextSeconds=*/2.0,
                                               /*minContextForConfirmation=*/10.0, /*confirmationThreshold=*/0.85);
    return config;
}

// 2 + 11 + 2 = 15 s per regular window.
const SlidingWindowAsrConfig& SlidingWindowAsrConfig::streaming() {
    static const SlidingWindowAsrConfig config(/*chunkSeconds=*/11.0, /*hypothesisChunkSeconds=*/1.0,
                                               /*leftContextSeconds=*/2.0, /*rightContextSeconds=*/2.0,
                                               /*minContextForConfirmation=*/10.0, /*confirmationThreshold=*/0.8);
    return config;
}

// Every other field is copied unchanged; the receiver is not modified.
SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(const TdtConfig& limits) const {
    SlidingWindowAsrConfig copy = *this;
    copy.tdtConfig = limits;
    return copy;
}

ASRConfig SlidingWindowAsrConfig::asrConfig() const {
    ASRConfig config;
    config.sampleRate = ASRConstants::sampleRate;
    // An unset tdtConfig takes TdtConfig::defaultConfig() fresh on each call.
    config.tdtConfig = tdtConfig.value_or(TdtConfig::defaultConfig());
    return config;
}

}  // namespace sonoscribe
