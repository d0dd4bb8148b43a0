#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "Sonoscribe/Repo.hpp"

namespace sonoscribe {

// The three chunk sizes of the end-of-utterance model, each with its own model set, and every number that
// depends on the chunk size. Counts are 16 kHz samples, mel frames or encoder frames.
class StreamingChunkSize {
public:
    enum Value : std::uint8_t { ms160, ms320, ms1280 };

    constexpr StreamingChunkSize(Value value) : value_(value) {}  // NOLINT: a chunk size is its case
    constexpr operator Value() const { return value_; }

    static const std::array<StreamingChunkSize, 3>& allCases();

    // Samples fed to the mel front end per chunk.
    std::int64_t chunkSamples() const;
    // Samples the window advances after each chunk (160 ms and 320 ms chunks overlap).
    std::int64_t shiftSamples() const;
    // Mel frames of one chunk: (chunkSamples + 512 - 400) / 160 + 1.
    std::int64_t melFrames() const;
    // Leading encoder frames of a chunk that are decoded.
    std::int64_t validOutputLen() const;
    // The chunk's audio length, chunkSamples / 16: 160, 630 or 1280 (630 for ms320, not 320).
    std::int64_t durationMs() const;
    // Mel frames of left context in the encoder's "pre_cache".
    std::int64_t preCacheSize() const;
    // "160ms", "320ms" or "1280ms": a label only.
    std::string_view modelSubdirectory() const;
    Repo repo() const;
    // Milliseconds per encoder frame: round(shiftSamples * 1000 / (validOutputLen * 16000)), 40 or 80.
    std::int64_t frameDurationMs() const;

private:
    Value value_;
};

}  // namespace sonoscribe

template <>
struct std::hash<sonoscribe::StreamingChunkSize> {
    std::size_t operator()(sonoscribe::StreamingChunkSize size) const noexcept {
        return std::hash<int>{}(static_cast<int>(static_cast<sonoscribe::StreamingChunkSize::Value>(size)));
    }
};
