#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tallowin::test {

struct DecodedAudio {
    double sampleRate = 0;
    std::vector<float> samples;
};

// Decodes an Opus-in-CAF file with libopus, dropping the priming and trailing padding the packet table names.
// Fails the calling test (and returns nothing) when the file is malformed.
DecodedAudio decodeOpusCAF(const std::filesystem::path& path);

// All samples of a mono audio file.
DecodedAudio readMonoFile(const std::filesystem::path& path);

// Output of a shell command (stdout), e.g. an ffprobe query.
std::string commandOutput(const std::string& command);

}  // namespace tallowin::test
