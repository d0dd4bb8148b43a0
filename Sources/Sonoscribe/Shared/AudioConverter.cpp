/*
 * Turns audio files, PCM buffers and raw sample spans into mono float samples at the target rate.
 * resampleAudioFile reads a file in blocks, mixes each block to mono, and then resamples the whole
 * collection in one pass through resampleWithConverter. That method checks the rates and the size
 * before convertMono runs a SampleRateConverter. resampleBuffer returns channel 0 when the buffer
 * already matches the target format; otherwise convertBuffer sends three or more channels to
 * linearResample and one or two to convertMono. Only targetFormat_, debug_ and the logger belong
 * to the instance; every converter and vector is local to its call.
 */
#include "Sonoscribe/Shared/AudioConverter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/MonoMix.hpp"
#include "Platform/Audio/SampleRateConverter.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"

namespace sonoscribe {

namespace {

// Largest count a 32-bit frame counter can hold. Output sizes computed in double are compared
// against it before any vector is sized.
constexpr double maxFrameCount = std::numeric_limits<std::uint32_t>::max();

// Rejects NaN, infinities, zero and negative rates; the constructor and every conversion path use
// it.
bool isUsableRate(double rate) {
    return std::isfinite(rate) && rate > 0;
}

// The vector is sized to frameLength first because mixToMono writes through a raw pointer.
std::vector<float> monoMix(const PCMBuffer& buffer) {
    std::vector<float> mono(buffer.frameLength());
    mixToMono(buffer, mono.data());
    return mono;
}

// Channel 0 of the valid frames, as float.
std::vector<float> firstChannel(const PCMBuffer& buffer) {
    std::vector<float> out(buffer.frameLength());
    // The bulk copy needs float samples laid out contiguously (stride 1). Any other layout falls
    // back to reading each sample through sample(0, i).
    if (const float* data = buffer.floatChannelData(0); data != nullptr && buffer.stride() == 1) {
        std::copy(data, data + buffer.frameLength(), out.begin());
        return out;
    }
    for (std::uint32_t i = 0; i < buffer.frameLength(); ++i) {
        out[i] = buffer.sample(0, i);
    }
    return out;
}

}  // namespace

// The default target is 16 kHz mono float32 with debug logging off.
AudioConverter::AudioConverter() : AudioConverter(16000.0) {}

AudioConverter::AudioConverter(const AudioFormat& targetFormat, bool debug)
    : targetFormat_(targetFormat), debug_(debug) {
    // Both checks run before any conversion, so later code can rely on a usable target rate and a
    // non-zero channel count.
    if (!isUsableRate(targetFormat.sampleRate) || targetFormat.channelCount == 0) {
        throw std::invalid_argument("AudioConverter: invalid target format");
    }
}

AudioConverter::AudioConverter(double sampleRate, bool debug)
    : AudioConverter(AudioFormat::float32(sampleRate, 1), debug) {}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& path) const {
    AudioFile file(path);
    const AudioFormat format = file.processingFormat();
    const double rate = format.sampleRate;

    std::vector<float> collected;
    // The header's length is only a hint: a damaged file must not make us reserve absurd amounts.
    collected.reserve(static_cast<std::size_t>(std::min<std::int64_t>(file.length(), std::int64_t{1} << 26)));
    // One second of audio per read, at least 4096 frames; a header's absurd rate must not size the block.
    const auto blockFrames = static_cast<std::uint32_t>(std::clamp(std::floor(rate), 4096.0, 262144.0));
    PCMBuffer block(format, blockFrames);
    // read returns the number of frames read; the loop stops at the first read that yields none.
    while (file.read(block, blockFrames) > 0) {
        const std::vector<float> mono = extractMonoFloat32(block);
        collected.insert(collected.end(), mono.begin(), mono.end());
    }
    // An empty file returns early, before any converter is built.
    if (collected.empty()) {
        return {};
    }
    // The rate comparison is exact. Resampling the collected signal in one call keeps the
    // converter's filter state continuous across block boundaries.
    if (rate != targetFormat_.sampleRate) {
        return resampleWithConverter(collected, rate, targetFormat_.sampleRate);
    }
    return collected;
}

std::vector<float> AudioConverter::resampleBuffer(const PCMBuffer& buffer) const {
    // The whole format must match, channel count included; a matching buffer with several channels
    // yields only channel 0.
    if (isTargetFormat(buffer.format())) {
        return firstChannel(buffer);
    }
    return convertBuffer(buffer, targetFormat_);
}

std::vector<float> AudioConverter::resample(std::span<const float> samples, double sampleRate) const {
    if (samples.empty()) {
        return {};
    }
    if (sampleRate == targetFormat_.sampleRate) {
        return {samples.begin(), samples.end()};
    }
    return resampleWithConverter(samples, sampleRate, targetFormat_.sampleRate);
}

std::vector<float> AudioConverter::convertBuffer(const PCMBuffer& buffer, const AudioFormat& format) const {
    // Three or more channels take the linear path; one or two are mixed and resampled by
    // SampleRateConverter.
    if (buffer.format().channelCount >= 3) {
        return linearResample(buffer, format);
    }
    return convertMono(monoMix(buffer), buffer.format().sampleRate, format.sampleRate);
}

std::vector<float> AudioConverter::convertMono(std::span<const float> mono, double from, double to) const {
    if (!isUsableRate(from) || !isUsableRate(to)) {
        throw AudioConverterError::failedToCreateConverter();
    }
    // Example: 441000 samples from 44100 Hz to 16000 Hz give ceil(160000) = 160000 frames, far
    // below the limit.
    if (std::ceil(to / from * static_cast<double>(mono.size())) > maxFrameCount) {
        throw AudioConverterError::failedToCreateBuffer();
    }
    std::vector<float> result;
    // Equal rates copy without building a converter, but the debug log below still runs.
    if (from == to) {
        result.assign(mono.begin(), mono.end());
    } else {
        // The converter is held in an optional so that a construction failure maps to its own
        // error, separate from processing failures.
        std::optional<SampleRateConverter> converter;
        try {
            converter.emplace(from, to, SampleRateConverter::Quality::highest);
        } catch (const std::exception&) {
            throw AudioConverterError::failedToCreateConverter();
        }
        result.reserve(static_cast<std::size_t>(std::ceil(to / from * static_cast<double>(mono.size()))));
        try {
            converter->process(mono.data(), mono.size(), result);
            // flush drains the samples the filter still holds; without it the end of the signal
            // would be missing.
            converter->flush(result);
        } catch (const std::runtime_error& error) {
            throw AudioConverterError::conversionFailed(error.what());
        }
    }
    if (debug_) {
        logger_.debug("Audio conversion: " + std::to_string(mono.size()) + " samples → " +
                      std::to_string(result.size()) + " samples, ratio: " +
                      decimalText(static_cast<double>(result.size()) / static_cast<double>(mono.size())));
    }
    return result;
}

std::vector<float> AudioConverter::linearResample(const PCMBuffer& buffer, const AudioFormat& format) const {
    if (buffer.floatChannelData(0) == nullptr) {
        throw AudioConverterError::failedToCreateBuffer();
    }
    const std::vector<float> mono = monoMix(buffer);
    const double sourceRate = buffer.format().sampleRate;
    const double targetRate = format.sampleRate;
    // Equal rates return the mix before the rates are validated.
    if (sourceRate == targetRate) {
        return mono;
    }
    if (!isUsableRate(sourceRate) || !isUsableRate(targetRate)) {
        throw AudioConverterError::failedToCreateConverter();
    }

    // Example: 48000 Hz to 16000 Hz gives step 3, so 48000 samples become 16000, and output i
    // reads mono[3i] with fraction 0.
    const double step = sourceRate / targetRate;
    const double count = std::trunc(static_cast<double>(mono.size()) / step);
    if (count > maxFrameCount) {
        throw AudioConverterError::failedToCreateBuffer();
    }
    const std::size_t frames = mono.size();
    std::vector<float> out(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double position = step * static_cast<double>(i);
        const auto index = static_cast<std::size_t>(position);
        const auto fraction = static_cast<float>(position - static_cast<double>(index));
        // Interpolates between neighbouring samples. The last input sample is used as it is, and
        // any position past the input leaves 0.
        if (index + 1 < frames) {
            out[i] = (1.0f - fraction) * mono[index] + fraction * mono[index + 1];
        } else if (index < frames) {
            out[i] = mono[index];
        }
    }
    if (debug_) {
        logger_.debug("Manual resampling: " + std::to_string(buffer.format().channelCount) + " channels → mono, " +
                      decimalText(sourceRate) + "Hz → " + decimalText(targetRate) + "Hz");
    }
    return out;
}

std::vector<float> AudioConverter::resampleWithConverter(std::span<const float> samples, double from,
                                                         double to) const {
    if (!isUsableRate(from) || !isUsableRate(to)) {
        throw AudioConverterError::failedToCreateSourceFormat();
    }
    // The input size is bounded here; convertMono bounds the output size.
    if (static_cast<double>(samples.size()) > maxFrameCount) {
        throw AudioConverterError::failedToCreateBuffer();
    }
    return convertMono(samples, from, to);
}

std::vector<float> AudioConverter::extractMonoFloat32(const PCMBuffer& buffer) {
    // An empty buffer gives an empty result without touching channel data.
    if (buffer.frameLength() == 0) {
        return {};
    }
    if (buffer.format().channelCount == 1) {
        return firstChannel(buffer);
    }
    return monoMix(buffer);
}

}  // namespace sonoscribe
