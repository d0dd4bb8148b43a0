#pragma once

#include <cstdint>
#include <string_view>

namespace sonoscribe {

// Weight precision of the PocketTTS flow-model step: fp16 loads "flowlm_step", int8 "flowlm_stepv2".
enum class PocketTtsPrecision : std::uint8_t { fp16, int8 };

// The case name, as log lines print it.
constexpr std::string_view toString(PocketTtsPrecision precision) {
    return precision == PocketTtsPrecision::fp16 ? "fp16" : "int8";
}

}  // namespace sonoscribe
