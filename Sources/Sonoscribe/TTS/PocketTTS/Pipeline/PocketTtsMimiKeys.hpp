#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"

namespace sonoscribe {

// Feature names of the Mimi decoder, which carries its streaming state through plain inputs and outputs: the
// audio output [1, 1, 1920] and, per known state input, the output that returns its next value.
struct PocketTtsMimiKeys {
    struct StatePair {
        std::string input;
        std::string output;

        bool operator==(const StatePair&) const = default;
    };

    class DiscoveryError : public std::runtime_error {
    public:
        enum class Kind { unmatchedStateInput, missingAudioOutput };

        static DiscoveryError unmatchedStateInput(const std::string& name, const std::vector<std::int64_t>& shape);
        static DiscoveryError missingAudioOutput();

        Kind kind() const noexcept { return kind_; }

    private:
        DiscoveryError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}

        Kind kind_;
    };

    // The decoder states in pairing order: when several inputs share a shape, an earlier name takes the output
    // with the lower trailing number.
    static constexpr std::array<std::string_view, 24> canonicalStateOrder = {
        "upsample_partial", "attn0_cache",       "attn0_offset",     "attn1_cache",      "attn1_offset",
        "conv0_prev",       "conv0_first",       "convtr0_partial",  "res0_conv0_prev",  "res0_conv0_first",
        "res0_conv1_prev",  "res0_conv1_first",  "convtr1_partial",  "res1_conv0_prev",  "res1_conv0_first",
        "res1_conv1_prev",  "res1_conv1_first",  "convtr2_partial",  "res2_conv0_prev",  "res2_conv0_first",
        "res2_conv1_prev",  "res2_conv1_first",  "conv_final_prev",  "conv_final_first",
    };

    std::string audioOutput;
    std::vector<StatePair> stateMapping;                            // canonical order
    std::map<std::string, std::vector<std::int64_t>> stateShapes;  // every multi-array input but "latent"

    // An output named like a state input pairs with it; otherwise each canonical state takes the first unpaired
    // output of its exact shape. Throws DiscoveryError.
    static PocketTtsMimiKeys discover(const MLModel& model);
};

}  // namespace sonoscribe
