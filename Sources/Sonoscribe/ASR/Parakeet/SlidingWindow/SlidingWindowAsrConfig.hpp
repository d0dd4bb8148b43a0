#pragma once

#include <optional>

#include "Sonoscribe/ASR/Parakeet/ASRConfig.hpp"

namespace sonoscribe {

// Window geometry, confirmation rule and decoding limits of the sliding-window recogniser. Lengths are seconds
// of 16 kHz audio; a regular window is left context + chunk + right context, the first one without left context.
struct SlidingWindowAsrConfig {
    double chunkSeconds;               // new audio per window, and the step between windows
    double hypothesisChunkSeconds;     // kept for callers; the recogniser does not read it
    double leftContextSeconds;         // audio before the chunk decoded again as context
    double rightContextSeconds;        // look-ahead of regular windows (not of the final flush)
    double minContextForConfirmation;  // audio the stream must have delivered before any confirmation
    double confirmationThreshold;      // lowest window confidence that confirms
    std::optional<TdtConfig> tdtConfig;  // none: TdtConfig defaults

    SlidingWindowAsrConfig(double chunkSeconds, double hypothesisChunkSeconds, double leftContextSeconds,
                           double rightContextSeconds, double minContextForConfirmation,
                           double confirmationThreshold, std::optional<TdtConfig> tdtConfig = std::nullopt);
    // A chunk of `chunkDuration` with 10 s left context, 2 s right context, 10 s minimum context and a
    // hypothesis chunk of min(chunk / 2, 1 s).
    SlidingWindowAsrConfig(double confirmationThreshold, double chunkDuration);
    static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);

    // 15 s chunks with 10 s left and 2 s right context, confirmed at 0.85. Its 27 s windows exceed the
    // recogniser's 15 s input, so starting a stream with it fails.
    static const SlidingWindowAsrConfig& defaultConfig();
    // 11 s chunks with 2 s of context on each side (15 s windows), confirmed at 0.8.
    static const SlidingWindowAsrConfig& streaming();

    SlidingWindowAsrConfig applying(const TdtConfig& limits) const;
    // The inner recogniser's configuration: ASRConfig defaults at 16 kHz with these decoding limits.
    ASRConfig asrConfig() const;

    bool operator==(const SlidingWindowAsrConfig&) const = default;
};

}  // namespace sonoscribe
