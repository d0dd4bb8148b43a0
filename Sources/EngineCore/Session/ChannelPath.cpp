#include "EngineCore/Session/ChannelPath.hpp"

#include <utility>

namespace tallowin {

ChannelPath::ChannelPath(std::unique_ptr<AudioFileWriter> writer, std::unique_ptr<Resampler> resampler,
                         std::unique_ptr<WindowedTranscriber> transcriber,
                         std::unique_ptr<Resampler> analysisResampler)
    : writer_(std::move(writer)),
      resampler_(std::move(resampler)),
      transcriber_(std::move(transcriber)),
      analysisResampler_(std::move(analysisResampler)) {}

void ChannelPath::record(const sonoscribe::PCMBuffer& buffer, double startTime) {
    writer_->write(buffer, startTime);
    if (resampler_ && transcriber_) {
        const std::vector<float> samples = resampler_->convert(buffer);
        if (!samples.empty()) {
            transcriber_->feed(samples, startTime);
        }
    }
}

std::vector<float> ChannelPath::analysisSamples(const sonoscribe::PCMBuffer& buffer) {
    return analysisResampler_ ? analysisResampler_->convert(buffer) : std::vector<float>{};
}

}  // namespace tallowin
