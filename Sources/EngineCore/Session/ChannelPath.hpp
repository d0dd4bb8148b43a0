#pragma once

#include <memory>
#include <span>
#include <vector>

#include "EngineCore/ASR/WindowedTranscriber.hpp"
#include "EngineCore/Capture/Resampler.hpp"
#include "EngineCore/Session/AudioFileWriter.hpp"
#include "Platform/Audio/PCMBuffer.hpp"

namespace tallowin {

// One channel's way from a captured buffer to its file and its transcript. Both channels take the same path;
// the microphone only passes its echo stage first.
class ChannelPath {
public:
    // The writer is required; a channel whose format no converter takes has no resampler and is not
    // transcribed; only a channel analysed before its recording (the microphone, ahead of its echo stage) has
    // an analysis resampler.
    ChannelPath(std::unique_ptr<AudioFileWriter> writer, std::unique_ptr<Resampler> resampler,
                std::unique_ptr<WindowedTranscriber> transcriber, std::unique_ptr<Resampler> analysisResampler);

    // Writes the buffer at `startTime` and feeds it, at the recogniser's rate, to the transcriber; returns those
    // samples (empty while the converter fills), which are also what the echo analyser takes of this channel.
    // The buffer is mixed to mono once for the file and the converter.
    std::vector<float> record(const sonoscribe::PCMBuffer& buffer, double startTime);

    // The buffer at the echo analyser's rate: empty while the converter fills or without echo analysis.
    std::vector<float> analysisSamples(const sonoscribe::PCMBuffer& buffer);
    bool hasAnalysis() const { return analysisResampler_ != nullptr; }

    AudioFileWriter& writer() { return *writer_; }
    WindowedTranscriber* transcriber() { return transcriber_.get(); }

private:
    std::unique_ptr<AudioFileWriter> writer_;
    std::unique_ptr<Resampler> resampler_;
    std::unique_ptr<WindowedTranscriber> transcriber_;
    std::unique_ptr<Resampler> analysisResampler_;
    std::vector<float> mono_;  // reused downmix target; only grows
};

}  // namespace tallowin
