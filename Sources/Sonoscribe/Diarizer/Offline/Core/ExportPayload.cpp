/*
 * Serializes embedding export records to a compact JSON array by hand, and reads a single record
 * back through the JSONFields readers. encode writes each record's keys in struct field order,
 * using std::to_string for the integers and appendNumber for the floats and doubles. A non-finite
 * number stops the whole encode with std::invalid_argument, so no partial text is returned.
 */
#include "Sonoscribe/Diarizer/Offline/Core/ExportPayload.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include "Platform/Foundation/JSONFields.hpp"

namespace sonoscribe {

namespace {

template <typename Floating>
void appendNumber(std::string& out, Floating value) {
    // JSON has no literal for NaN or infinity, so these values are rejected rather than written as
    // text no JSON reader would accept; for example, a NaN double gives the message "Unable to
    // encode Double.nan directly in JSON."
    if (!std::isfinite(value)) {
        const char* type = std::is_same_v<Floating, float> ? "Float" : "Double";
        throw std::invalid_argument(std::string("Unable to encode ") + type + "." +
                                    (std::isnan(value) ? "nan" : value > 0 ? "infinity" : "-infinity") +
                                    " directly in JSON.");
    }
    // std::to_chars without a format gives the shortest text that reads back to the same value.
    char text[64];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    out.append(text, error == std::errc() ? end : text);
}

template <typename Floating>
void appendArray(std::string& out, const std::vector<Floating>& values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        appendNumber(out, values[i]);
    }
    out += ']';
}

}  // namespace

std::string ExportPayload::encode(const std::vector<ExportPayload>& records) {
    std::string out = "[";
    for (const ExportPayload& record : records) {
        // The output is only "[" until the first record is appended, so a size above 1 means at
        // least one record was already written and needs a separating comma.
        if (out.size() > 1) {
            out += ',';
        }
        out += "{\"chunkIndex\":" + std::to_string(record.chunkIndex);
        out += ",\"speakerIndex\":" + std::to_string(record.speakerIndex);
        out += ",\"startFrame\":" + std::to_string(record.startFrame);
        out += ",\"endFrame\":" + std::to_string(record.endFrame);
        out += ",\"startTime\":";
        appendNumber(out, record.startTime);
        out += ",\"endTime\":";
        appendNumber(out, record.endTime);
        out += ",\"embedding256\":";
        appendArray(out, record.embedding256);
        out += ",\"rho128\":";
        appendArray(out, record.rho128);
        out += ",\"cluster\":" + std::to_string(record.cluster) + "}";
    }
    return out + "]";
}

ExportPayload ExportPayload::fromJSON(const nlohmann::ordered_json& json) {
    using namespace JSONFields;
    // The braced list fills the aggregate in declaration order, so these nine readers must stay in
    // the same order as the struct's fields.
    return {readInteger(json, "chunkIndex"),     readInteger(json, "speakerIndex"), readInteger(json, "startFrame"),
            readInteger(json, "endFrame"),       readNumber(json, "startTime"),     readNumber(json, "endTime"),
            readFloatArray(json, "embedding256"), readDoubleArray(json, "rho128"),  readInteger(json, "cluster")};
}

}  // namespace sonoscribe
