#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace sonoscribe {

class MappedFile;

// The audio stream a recognition layer keeps apart from the other.
enum class AudioSource { microphone, system };

// The case name: "microphone" or "system".
constexpr std::string_view name(AudioSource source) { return source == AudioSource::system ? "system" : "microphone"; }

// Mono samples at the model rate, copied out window by window.
class AudioSampleSource {
public:
    virtual ~AudioSampleSource() = default;

    virtual std::int64_t sampleCount() const = 0;

    // Copies min(sampleCount - offset, count) samples from `offset` (negative counts as 0) to the start of
    // `destination`, and never more than it holds; copies nothing for an offset at or past the end or a
    // count of 0 or less. Values after the copied ones are left untouched.
    virtual void copySamples(std::span<float> destination, std::int64_t offset, std::int64_t count) const = 0;
};

// Samples already in memory.
class ArrayAudioSampleSource final : public AudioSampleSource {
public:
    explicit ArrayAudioSampleSource(std::vector<float> samples) : samples_(std::move(samples)) {}

    const std::vector<float>& samples() const { return samples_; }
    std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
    void copySamples(std::span<float> destination, std::int64_t offset, std::int64_t count) const override;

private:
    std::vector<float> samples_;
};

// Samples in a headerless file of native 32-bit floats, mapped into memory (read into it where mapping is not
// possible). Copies share the mapping and the file; the owner removes the file with cleanup().
class DiskBackedAudioSampleSource final : public AudioSampleSource {
public:
    // Maps the whole file. Throws std::system_error when it cannot be opened or read.
    explicit DiskBackedAudioSampleSource(std::filesystem::path fileURL);

    const std::filesystem::path& fileURL() const { return fileURL_; }
    std::int64_t floatStride() const { return sizeof(float); }
    std::int64_t sampleCount() const override { return sampleCount_; }
    void copySamples(std::span<float> destination, std::int64_t offset, std::int64_t count) const override;

    // Removes the file; failures are ignored. The mapped samples stay readable.
    void cleanup() const noexcept;

private:
    std::shared_ptr<const MappedFile> mappedData_;
    std::filesystem::path fileURL_;
    std::int64_t sampleCount_ = 0;
};

}  // namespace sonoscribe
