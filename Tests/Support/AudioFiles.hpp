#pragma once

#include <cstdint>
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

// A session's audio file as a listener hears it: Opus in CAF (".caf") decoded, anything else read as it is.
DecodedAudio decodeAudioFile(const std::filesystem::path& path);

// What a WAV file's header says, read chunk by chunk, and how many audio bytes the file really holds after it.
struct WavHeader {
    std::string form;  // "RIFF" or "RF64"; empty when the file is not a WAV file
    int formatTag = 0;
    int channels = 0;
    int sampleRate = 0;
    int bitsPerSample = 0;
    std::uint64_t countedBytes = 0;  // the data chunk's size as the header gives it (from "ds64" for RF64)
    std::uint64_t bytesOnDisk = 0;   // from the data chunk's start to the end of the file
};
WavHeader readWavHeader(const std::filesystem::path& path);

// Fails the calling test unless Python's own "wave" module opens the file and finds `frames` frames in it;
// skipped where no Python is installed.
void expectPythonWaveReads(const std::filesystem::path& path, std::int64_t frames);

// Output of a shell command (stdout), e.g. an ffprobe query.
std::string commandOutput(const std::string& command);

}  // namespace tallowin::test
