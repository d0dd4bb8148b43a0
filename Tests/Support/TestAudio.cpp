/*
 * Test audio helpers: sine generation, writing interleaved frames through libsndfile, locating the
 * strongest spectral bin with a kiss_fft forward transform, and the piecewise SyntheticAudio
 * builder.
 */
#include "Support/TestAudio.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include <kiss_fft.h>
#include <sndfile.h>

namespace tallowin::test {

std::vector<float> sineWave(double frequency, double sampleRate, std::size_t count, float amplitude) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / sampleRate));
    }
    return samples;
}

void writeAudioFile(const std::filesystem::path& path, int sndfileFormat, int sampleRate, int channels,
                    std::span<const float> interleaved) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = sndfileFormat;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        throw std::runtime_error("cannot write " + path.string() + ": " + sf_strerror(nullptr));
    }
    // A trailing partial frame, if any, is dropped by the integer division.
    const sf_count_t frames = static_cast<sf_count_t>(interleaved.size()) / channels;
    const sf_count_t written = sf_writef_float(file, interleaved.data(), frames);
    // The file is closed before the count is checked, so the handle is released even on a short
    // write.
    sf_close(file);
    if (written != frames) {
        throw std::runtime_error("short write to " + path.string());
    }
}

double peakFrequency(std::span<const float> samples, double sampleRate) {
    const int n = static_cast<int>(samples.size());
    // The second argument, 0, selects the forward transform. The input is real, so each imaginary
    // part is set to zero.
    kiss_fft_cfg cfg = kiss_fft_alloc(n, 0, nullptr, nullptr);
    std::vector<kiss_fft_cpx> in(samples.size());
    std::vector<kiss_fft_cpx> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        in[i] = {samples[i], 0.0f};
    }
    kiss_fft(cfg, in.data(), out.data());
    kiss_fft_free(cfg);
    int best = 0;
    float bestPower = -1.0f;
    // For real input the upper half of the spectrum mirrors the lower half, so only bins 0 to n /
    // 2 are searched. Because the comparison is strict, ties keep the lower bin.
    for (int k = 0; k <= n / 2; ++k) {
        const float power = out[static_cast<std::size_t>(k)].r * out[static_cast<std::size_t>(k)].r +
                            out[static_cast<std::size_t>(k)].i * out[static_cast<std::size_t>(k)].i;
        if (power > bestPower) {
            bestPower = power;
            best = k;
        }
    }
    // Bin k lies at k × sampleRate / n Hz. For example, 1600 samples at 16000 Hz peaking at bin
    // 100 give 1000 Hz.
    return best * sampleRate / n;
}

SyntheticAudio& SyntheticAudio::tone(double seconds, double dbfs, double frequency) {
    // The peak is √2 times the linear level, since a sine's RMS is its peak over √2.
    const double amplitude = std::sqrt(2.0) * std::pow(10.0, dbfs / 20);
    const auto count = static_cast<std::size_t>(std::llround(seconds * sampleRate_));
    for (std::size_t i = 0; i < count; ++i) {
        // The index counts all samples so far, including silence, so the phase continues across
        // pieces.
        const double n = static_cast<double>(samples_.size());
        samples_.push_back(static_cast<float>(amplitude * std::sin(2.0 * M_PI * frequency * n / sampleRate_)));
    }
    return *this;
}

SyntheticAudio& SyntheticAudio::silence(double seconds) {
    samples_.resize(samples_.size() + static_cast<std::size_t>(std::llround(seconds * sampleRate_)), 0.0f);
    return *this;
}

}  // namespace tallowin::test
