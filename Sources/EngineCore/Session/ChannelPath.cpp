/*
 * Carries one channel's buffers to its file and transcriber. record() mixes a buffer to mono once
 * into a reusable scratch vector and gives those samples to the writer and, when the format
 * matches, to the resampler, whose output feeds the transcriber and is returned to the caller.
 * analysisSamples() converts a buffer with a second resampler kept for echo analysis.
 */
#include "EngineCore/Session/ChannelPath.hpp"

#include <algorithm>
#include <new>
#include <span>
#include <utility>

#include "Platform/Audio/MonoMix.hpp"

namespace tallowin {

ChannelPath::ChannelPath(std::unique_ptr<AudioFileWriter> writer, std::unique_ptr<Resampler> resampler,
                         std::unique_ptr<WindowedTranscriber> transcriber,
                         std::unique_ptr<Resampler> analysisResampler)
    : writer_(std::move(writer)),
      resampler_(std::move(resampler)),
      transcriber_(std::move(transcriber)),
      analysisResampler_(std::move(analysisResampler)) {}

std::vector<float> ChannelPath::record(const sonoscribe::PCMBuffer& buffer, double startTime) {
    const std::uint32_t frames = buffer.frameLength();
    // A buffer whose format differs from the resampler's input is still written to file, but
    // yields no samples and is not transcribed.
    const bool converts = resampler_ && buffer.format() == resampler_->inputFormat();
    std::vector<float> samples;
    bool mixed = false;
    if (frames > 0 && buffer.floatChannelData(0) != nullptr) {
        try {
            // The scratch vector only grows: after a 1024-frame buffer a 512-frame one reuses its
            // space. If growing fails, the writer and resampler are given the original buffer
            // instead.
            mono_.resize(std::max<std::size_t>(mono_.size(), frames));
            mixed = true;
        } catch (const std::bad_alloc&) {
            // Each consumer below mixes on its own and copes with the lack of memory its way.
        }
    }
    if (mixed) {
        sonoscribe::mixToMono(buffer, mono_.data());
        const std::span<const float> mono(mono_.data(), frames);
        writer_->write(mono, startTime);
        if (converts) {
            samples = resampler_->convert(mono);
        }
    } else {
        writer_->write(buffer, startTime);
        if (converts) {
            samples = resampler_->convert(buffer);
        }
    }
    if (transcriber_ && !samples.empty()) {
        transcriber_->feed(samples, startTime);
    }
    return samples;
}

std::vector<float> ChannelPath::analysisSamples(const sonoscribe::PCMBuffer& buffer) {
    return analysisResampler_ ? analysisResampler_->convert(buffer) : std::vector<float>{};
}

}  // namespace tallowin
