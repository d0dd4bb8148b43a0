/*
 * Both sample sources copy through one clamping routine: the array source passes its vector and
 * the disk-backed source passes the floats of its mapped file. The disk-backed source counts only
 * the whole floats in the mapping when it is built. cleanup() unlinks the file and leaves the
 * shared mapping alone.
 */
#include "Sonoscribe/Shared/AudioSampleSource.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "Platform/Foundation/MappedFile.hpp"

namespace sonoscribe {

namespace {

// The run of samples a request may copy: nothing, or [first, first + count).
void copyClamped(const float* samples, std::int64_t available, std::span<float> destination, std::int64_t offset,
                 std::int64_t count) {
    if (count <= 0 || available <= 0) {
        return;
    }
    // A negative offset is read from sample 0 but does not shorten count: offset -5 with count 10
    // copies samples 0 to 9.
    const std::int64_t first = std::max<std::int64_t>(offset, 0);
    if (first >= available) {
        return;
    }
    // Three limits apply: the samples left after first, the request, and the destination's room.
    // For example, available 100, first 95, count 10 and a destination of 8 copy 5 samples.
    const std::int64_t n =
        std::min({available - first, count, static_cast<std::int64_t>(destination.size())});
    if (n > 0) {
        std::memmove(destination.data(), samples + first, static_cast<std::size_t>(n) * sizeof(float));
    }
}

}  // namespace

void ArrayAudioSampleSource::copySamples(std::span<float> destination, std::int64_t offset,
                                         std::int64_t count) const {
    copyClamped(samples_.data(), sampleCount(), destination, offset, count);
}

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::filesystem::path fileURL)
    : mappedData_(std::make_shared<const MappedFile>(fileURL)),
      fileURL_(std::move(fileURL)),
      sampleCount_(static_cast<std::int64_t>(mappedData_->size() / sizeof(float))) {}

void DiskBackedAudioSampleSource::copySamples(std::span<float> destination, std::int64_t offset,
                                              std::int64_t count) const {
    // The file was written with native floats; memmove copes with any alignment of the mapping.
    copyClamped(reinterpret_cast<const float*>(mappedData_->bytes()), sampleCount_, destination, offset, count);
}

void DiskBackedAudioSampleSource::cleanup() const noexcept {
    std::error_code ignored;
    std::filesystem::remove(fileURL_, ignored);
}

}  // namespace sonoscribe
