/*
 * Reads a voice-style file into two tensors and checks their shapes: decoding walks each
 * component's "data" as planes of rows of floats, and load() wraps read and decode failures in
 * Supertonic3Error, compares "dims" with the expected shapes and flattens the values row-major.
 */
#include "Sonoscribe/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

#include <exception>

#include "Platform/Foundation/FileContents.hpp"
#include "Platform/Foundation/JSONDocument.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Error.hpp"

namespace sonoscribe {

namespace {

using Json = nlohmann::json;

// Raises nlohmann's own type error 302 with the offending value as context, so a malformed "data"
// surfaces like any other decode type error.
[[noreturn]] void wrongType(const Json& value, std::string_view expected) {
    throw Json::type_error::create(
        302, "key \"data\": expected " + std::string(expected) + ", found " + value.type_name(), &value);
}

const Json& arrayValue(const Json& value, std::string_view expected) {
    if (!value.is_array()) wrongType(value, expected);
    return value;
}

// The array check comes first: without it a bare number would iterate as a one-element row, so
// [[1.0]] would pass where [[[1.0]]] is needed.
std::vector<float> floatRow(const Json& row) {
    std::vector<float> values;
    values.reserve(arrayValue(row, "an array of numbers").size());
    for (const Json& value : row) values.push_back(JSONFields::floatValue(value, "data"));
    return values;
}

// Counts first so one reserve suffices, then appends plane by plane, row by row: [[[1,2],[3]]]
// gives {1,2,3}; ragged rows are joined as they are.
std::vector<float> flatten(const std::vector<std::vector<std::vector<float>>>& data) {
    std::size_t count = 0;
    for (const auto& plane : data) {
        for (const auto& row : plane) count += row.size();
    }
    std::vector<float> values;
    values.reserve(count);
    for (const auto& plane : data) {
        for (const auto& row : plane) values.insert(values.end(), row.begin(), row.end());
    }
    return values;
}

}  // namespace

// "data" is read before "dims" and "type", so a bad "data" is reported first even when the others
// are also missing.
Supertonic3VoiceStyleData::Component Supertonic3VoiceStyleData::Component::fromJSON(const Json& object) {
    Component component;
    for (const Json& plane : arrayValue(JSONFields::require(object, "data"), "an array of arrays")) {
        std::vector<std::vector<float>> rows;
        for (const Json& row : arrayValue(plane, "an array of arrays")) rows.push_back(floatRow(row));
        component.data.push_back(std::move(rows));
    }
    component.dims = JSONFields::readIntegerArray(object, "dims");
    component.type = JSONFields::readString(object, "type");
    return component;
}

JSONFields::Object Supertonic3VoiceStyleData::Component::toJSON() const {
    JSONFields::Object object;
    object["data"] = data;
    object["dims"] = dims;
    object["type"] = type;
    return object;
}

Supertonic3VoiceStyleData Supertonic3VoiceStyleData::decode(std::string_view json, std::string_view source) {
    return fromJSON(JSONDocument::parse(json, source));
}

Supertonic3VoiceStyleData Supertonic3VoiceStyleData::fromJSON(const Json& object) {
    return {Component::fromJSON(JSONFields::require(object, "style_ttl")),
            Component::fromJSON(JSONFields::require(object, "style_dp"))};
}

JSONFields::Object Supertonic3VoiceStyleData::toJSON() const {
    JSONFields::Object object;
    object["style_ttl"] = styleTtl.toJSON();
    object["style_dp"] = styleDp.toJSON();
    return object;
}

// A read failure keeps the reader's message and a decode failure gets the prefix "decode: "; both
// name the file by the same path string.
Supertonic3VoiceStyle Supertonic3VoiceStyle::load(const std::filesystem::path& location) {
    const std::string path = location.string();
    std::string bytes;
    try {
        bytes = readFileContents(location);
    } catch (const std::exception& error) {
        throw Supertonic3Error::voiceStyleLoadFailed(path, error.what());
    }
    Supertonic3VoiceStyleData data;
    try {
        data = Supertonic3VoiceStyleData::decode(bytes, path);
    } catch (const std::exception& error) {
        throw Supertonic3Error::voiceStyleLoadFailed(path, std::string("decode: ") + error.what());
    }
    // Only the dims are compared, element by element: [1, 50, 256] passes, while [50, 256] or [1,
    // 256, 50] throws.
    const std::vector<std::int64_t> ttlShape{1, Supertonic3Constants::ttlStyleTokens,
                                             Supertonic3Constants::ttlStyleDim};
    const std::vector<std::int64_t> dpShape{1, Supertonic3Constants::dpStyleTokens, Supertonic3Constants::dpStyleDim};
    if (data.styleTtl.dims != ttlShape) {
        throw Supertonic3Error::voiceStyleShapeMismatch("style_ttl", ttlShape, data.styleTtl.dims);
    }
    if (data.styleDp.dims != dpShape) {
        throw Supertonic3Error::voiceStyleShapeMismatch("style_dp", dpShape, data.styleDp.dims);
    }
    // The name is the stem, so "voice_styles/M1.json" gives "M1".
    return {location.stem().string(), flatten(data.styleTtl.data), std::move(data.styleTtl.dims),
            flatten(data.styleDp.data), std::move(data.styleDp.dims)};
}

}  // namespace sonoscribe
