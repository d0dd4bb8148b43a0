#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/JSONFields.hpp"

namespace sonoscribe {

// The contents of one voice-style file ("voice_styles/<voice>.json").
struct Supertonic3VoiceStyleData {
    // One tensor: "data" nested outermost dimension first, its shape "dims", and "type" as the file names the
    // element type (read, never interpreted).
    struct Component {
        std::vector<std::vector<std::vector<float>>> data;
        std::vector<std::int64_t> dims;
        std::string type;

        static Component fromJSON(const nlohmann::json& object);
        JSONFields::Object toJSON() const;
    };

    Component styleTtl;  // "style_ttl"
    Component styleDp;   // "style_dp"

    // All five keys of each component are required, other keys are ignored. Throws nlohmann's parse, type and
    // out-of-range errors; a value beyond the 32-bit float range is a type error. `source` names the text in
    // errors.
    static Supertonic3VoiceStyleData decode(std::string_view json, std::string_view source = "voice style");
    static Supertonic3VoiceStyleData fromJSON(const nlohmann::json& object);
    JSONFields::Object toJSON() const;
};

// A loaded voice style as synthesis takes it: both tensors flattened in row-major order with their shapes,
// [1, 50, 256] and [1, 8, 16] after load().
struct Supertonic3VoiceStyle {
    std::string name;  // the file name without folder and extension, e.g. "M1"
    std::vector<float> ttlValues;
    std::vector<std::int64_t> ttlDims;
    std::vector<float> dpValues;
    std::vector<std::int64_t> dpDims;

    // Reads and checks a voice-style file. Throws Supertonic3Error::voiceStyleLoadFailed when it cannot be read or
    // decoded, voiceStyleShapeMismatch when a shape differs ("style_ttl" is checked first). The number of values
    // is not compared with the shape here; the synthesizer refuses a style whose values do not fill it.
    static Supertonic3VoiceStyle load(const std::filesystem::path& location);
};

}  // namespace sonoscribe
