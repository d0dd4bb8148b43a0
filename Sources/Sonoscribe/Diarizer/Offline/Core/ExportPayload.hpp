#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sonoscribe {

// One record of the embedding export file.
struct ExportPayload {
    std::int64_t chunkIndex = 0;
    std::int64_t speakerIndex = 0;
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0;
    double startTime = 0.0;
    double endTime = 0.0;
    std::vector<float> embedding256;
    std::vector<double> rho128;
    std::int64_t cluster = -1;  // the assigned centroid; -1 when there was no assignment

    // A compact JSON array of the records, keys in field order, numbers in their shortest form. Throws
    // std::invalid_argument for a value that is not finite (JSON has none).
    static std::string encode(const std::vector<ExportPayload>& records);
    // Reads one record; all nine keys are required (JSONFields errors otherwise).
    static ExportPayload fromJSON(const nlohmann::ordered_json& json);

    friend bool operator==(const ExportPayload&, const ExportPayload&) = default;
};

}  // namespace sonoscribe
