/*
 * make checks the format and builds one converter from its rate to 16 kHz, turning any exception
 * into a null result. convert(buffer) rejects empty or foreign-format buffers, downmixes into the
 * reused mono_ scratch and hands that to convert(span). convert(span) reserves the expected output
 * and runs the converter, turning any failure into an empty vector.
 */
#include "EngineCore/Capture/Resampler.hpp"

#include <exception>
#include <string>
#include <utility>

#include "EngineCore/Util/Log.hpp"
#include "Platform/Audio/MonoMix.hpp"

namespace tallowin {

std::unique_ptr<Resampler> Resampler::make(const sonoscribe::AudioFormat& inputFormat) {
    if (!inputFormat.isValid()) {
        return nullptr;
    }
    try {
        return std::unique_ptr<Resampler>(
            new Resampler(inputFormat, sonoscribe::SampleRateConverter(inputFormat.sampleRate, asrSampleRate)));
    } catch (const std::exception&) {
        return nullptr;
    }
}

Resampler::Resampler(const sonoscribe::AudioFormat& inputFormat, sonoscribe::SampleRateConverter converter)
    : converter_(std::move(converter)), inputFormat_(inputFormat) {}

std::vector<float> Resampler::convert(const sonoscribe::PCMBuffer& buffer) {
    const std::uint32_t frames = buffer.frameLength();
    // A buffer whose format differs from the one the converter was built for is dropped rather
    // than converted at the wrong rate.
    if (frames == 0 || !(buffer.format() == inputFormat_)) {
        return {};
    }
    try {
        // A failed growth returns nothing and leaves the existing scratch usable for later,
        // smaller buffers.
        if (mono_.size() < frames) {
            mono_.resize(frames);
        }
    } catch (const std::bad_alloc&) {
        return {};
    }
    sonoscribe::mixToMono(buffer, mono_.data());
    return convert(std::span<const float>(mono_.data(), frames));
}

std::vector<float> Resampler::convert(std::span<const float> mono) {
    std::vector<float> samples;
    if (mono.empty()) {
        return samples;
    }
    try {
        // Reserves the proportional output plus 32 samples of slack. Example: 4096 frames at 48000
        // Hz give 4096 × 16000 / 48000 = 1365.3, truncated to 1365, plus 32 = 1397.
        samples.reserve(static_cast<std::size_t>(static_cast<double>(mono.size()) * asrSampleRate /
                                                 inputFormat_.sampleRate) +
                        32);
        converter_.process(mono.data(), mono.size(), samples);
    } catch (const std::bad_alloc&) {
        return {};
    } catch (const std::exception& error) {
        log(std::string("resampler error: ") + error.what());
        return {};
    }
    return samples;
}

}  // namespace tallowin
