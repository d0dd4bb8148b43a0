/*
 * Turns an audio file into a disk-backed source of mono 32-bit floats at a requested rate.
 * makeDiskBackedSource opens the input, creates a new temporary file and builds a rate converter.
 * streamConvert then reads fixed blocks, mixes each to mono, resamples it and appends it to the
 * file; when a read returns no frames it flushes the converter. After fsync and close, the file is
 * mapped as a DiskBackedAudioSampleSource. A descriptor owner and a remover guard every exit path,
 * so a failed conversion leaves no file behind.
 */
#include "Sonoscribe/Shared/AudioSourceFactory.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/MonoMix.hpp"
#include "Platform/Audio/SampleRateConverter.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"

namespace sonoscribe {

namespace {

// Frames per read. This value sizes the input buffer and the mono scratch vector, and through the
// rate ratio it sets the output reservation.
constexpr std::uint32_t blockFrames = 16384;

// Owns a descriptor; closing failures are of no interest for a file that is about to be mapped or removed.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() { close(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    int get() const { return fd_; }
    // Resetting to -1 means a second call does nothing, including the destructor's call after an
    // explicit close.
    void close() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_;
};

// Removes the temporary file unless the conversion succeeded.
class RemoveUnlessKept {
public:
    explicit RemoveUnlessKept(std::filesystem::path path) : path_(std::move(path)) {}
    ~RemoveUnlessKept() {
        if (!kept_) {
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
    }
    RemoveUnlessKept(const RemoveUnlessKept&) = delete;
    RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;

    void keep() { kept_ = true; }

private:
    std::filesystem::path path_;
    bool kept_ = false;
};

// Loops because write may take fewer bytes than asked. An interrupted call is retried, and any
// other failure throws std::system_error carrying errno.
void writeAll(int fd, const float* samples, std::size_t count) {
    const auto* bytes = reinterpret_cast<const char*>(samples);
    std::size_t remaining = count * sizeof(float);
    while (remaining > 0) {
        const ssize_t written = ::write(fd, bytes, remaining);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "write");
        }
        // Only the bytes taken are skipped: asking for 65536 and writing 40000 leaves 25536 for
        // the next call.
        bytes += written;
        remaining -= static_cast<std::size_t>(written);
    }
}

// Only float32 is named; every other sample format is reported as Int16.
std::string describe(const AudioFormat& format) {
    return std::to_string(format.channelCount) + " ch, " + decimalText(format.sampleRate) + " Hz, " +
           (format.sampleFormat == SampleFormat::float32 ? "Float32" : "Int16") +
           (format.interleaved ? ", interleaved" : ", deinterleaved");
}

}  // namespace

// Lower-cases byte by byte, so "Input" appears as "input" in the message.
AudioSourceError AudioSourceError::failedToAllocateBuffer(const std::string& kind, std::int64_t requestedFrames) {
    std::string lower = kind;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return processingFailed("Failed to allocate " + lower + " buffer (" + std::to_string(requestedFrames) +
                            " frames)");
}

std::filesystem::path AudioSourceFactory::makeTemporaryURL() {
    // A random UUID keeps names apart between concurrent conversions, and O_EXCL at open still
    // refuses a name that already exists.
    return std::filesystem::temp_directory_path() / ("sonoscribe-streaming-" + UUID::random().uuidString() + ".raw");
}

DiskBackedSource AudioSourceFactory::makeDiskBackedSource(const std::filesystem::path& audioFile,
                                                          int targetSampleRate) const {
    // Checked before the try block, so this std::invalid_argument is not wrapped into an
    // AudioSourceError.
    if (targetSampleRate <= 0) {
        throw std::invalid_argument("AudioSourceFactory: target sample rate must be positive");
    }
    // Timing starts before the input is opened, so the reported duration covers decoding,
    // conversion, fsync and mapping.
    const auto started = std::chrono::steady_clock::now();
    try {
        AudioFile file(audioFile);
        const AudioFormat inputFormat = file.processingFormat();
        const AudioFormat outputFormat = AudioFormat::float32(targetSampleRate, 1);

        const std::filesystem::path url = makeTemporaryURL();
        // Exclusive creation, readable by its owner alone.
        FileHandle handle(::open(url.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (handle.get() < 0) {
            throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " + url.string());
        }
        // Created only after the exclusive open succeeded, so a failed open never removes a file
        // that already existed under that name.
        RemoveUnlessKept removeOnFailure(url);

        std::optional<SampleRateConverter> converter;
        try {
            converter.emplace(inputFormat.sampleRate, outputFormat.sampleRate);
        } catch (const std::exception&) {
            throw AudioSourceError::processingFailed("Unsupported audio format " + describe(inputFormat) +
                                                     "; failed to create converter");
        }
        logger_.debug("Streaming conversion " + decimalText(inputFormat.sampleRate) + "Hz×" +
                      std::to_string(inputFormat.channelCount) + "ch → " + decimalText(outputFormat.sampleRate) +
                      "Hz×" + std::to_string(outputFormat.channelCount) + "ch");

        std::int64_t written = 0;
        try {
            // Errors are logged here and rethrown unchanged. The outer handler passes an
            // AudioSourceError through as is, and wraps and logs any other exception a second
            // time.
            written = streamConvert(file, *converter, handle.get());
        } catch (const std::exception& error) {
            logger_.error(std::string("Streaming conversion failed before file mapping: ") + error.what());
            throw;
        }
        // Flushes the written samples before the file is mapped. A failure throws, and the guard
        // deletes the file.
        if (::fsync(handle.get()) != 0) {
            throw std::system_error(errno, std::generic_category(), "fsync");
        }
        // Releases the descriptor before mapping; the FileHandle destructor's close then does
        // nothing.
        handle.close();

        // The size is only logged, so an error here is ignored.
        std::error_code sizeError;
        const auto size = std::filesystem::file_size(url, sizeError);
        if (!sizeError) {
            logger_.debug("Streaming audio temp file size=" + std::to_string(size) + " bytes");
        }
        logger_.debug("Streaming audio total samples=" + std::to_string(written));

        DiskBackedAudioSampleSource source(url);
        // The mapped count, derived from the file size, is what the source reports; a mismatch is
        // only logged.
        if (source.sampleCount() != written) {
            logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                            ", tracked=" + std::to_string(written) + "); continuing");
        }
        // Reached only after mapping succeeded; any earlier throw leaves the guard to delete the
        // file.
        removeOnFailure.keep();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        return {std::move(source), elapsed.count()};
    } catch (const AudioSourceError&) {
        throw;
    } catch (const std::exception& error) {
        const std::string message = std::string("Streaming audio source creation failed: ") + error.what();
        logger_.error(message);
        throw AudioSourceError::processingFailed(message);
    }
}

// Returns the sum of the samples produced for every block plus the final flush.
std::int64_t AudioSourceFactory::streamConvert(AudioFile& audioFile, SampleRateConverter& converter, int handle) {
    const AudioFormat inputFormat = audioFile.processingFormat();
    std::optional<PCMBuffer> input;
    std::vector<float> mono;
    try {
        input.emplace(inputFormat, blockFrames);
        mono.resize(blockFrames);
    } catch (const std::bad_alloc&) {
        throw AudioSourceError::failedToAllocateBuffer("Input", blockFrames);
    }
    // Expected output per block. At 44100 Hz in and 16000 Hz out, ceil(16000 × 16384 / 44100) =
    // 5945. At least 1024 is reserved, and the vector still grows if the converter returns more.
    const double capacity = std::ceil(converter.outputRate() * blockFrames / converter.inputRate());
    std::vector<float> output;
    try {
        // Catches std::exception so that both bad_alloc and length_error from reserve are reported
        // as an allocation failure.
        output.reserve(static_cast<std::size_t>(std::max(capacity, 1024.0)));
    } catch (const std::exception&) {
        throw AudioSourceError::failedToAllocateBuffer("Output", static_cast<std::int64_t>(capacity));
    }

    std::int64_t total = 0;
    for (;;) {
        std::uint32_t frames = 0;
        try {
            frames = audioFile.read(*input, blockFrames);
        } catch (const AudioFileError& error) {
            throw AudioSourceError::processingFailed(std::string("Failed while reading audio: ") + error.what());
        }
        // Cleared on every pass so that only this block's samples are written, while its capacity
        // is reused.
        output.clear();
        try {
            // A read of zero frames marks the end of input. The converter is flushed once, and the
            // loop ends after writing what the flush returned.
            if (frames > 0) {
                mixToMono(*input, mono.data());
                converter.process(mono.data(), frames, output);
            } else {
                converter.flush(output);
            }
        } catch (const std::runtime_error& error) {
            throw AudioSourceError::processingFailed(std::string("Audio conversion failed: ") + error.what());
        }
        // Written before the end check, so the flushed tail also reaches the file.
        writeAll(handle, output.data(), output.size());
        total += static_cast<std::int64_t>(output.size());
        if (frames == 0) {
            return total;
        }
    }
}

}  // namespace sonoscribe
