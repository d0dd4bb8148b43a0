#include "Platform/Audio/PCMFileWriter.hpp"

#include <sndfile.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace sonoscribe {

struct PCMFileWriter::Handle {
    SNDFILE* file = nullptr;
    ~Handle() {
        if (file != nullptr) {
            sf_close(file);
        }
    }
};

PCMFileWriter::PCMFileWriter(const std::filesystem::path& path, double sampleRate, std::int64_t headerIntervalFrames)
    : handle_(std::make_unique<Handle>()), headerInterval_(headerIntervalFrames) {
    if (!(sampleRate >= 1) || sampleRate > 1e6) {
        throw std::runtime_error("could not create " + path.string() + ": unsupported sample rate");
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(std::lround(sampleRate));
    info.channels = 1;
    info.format = SF_FORMAT_RF64 | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
    handle_->file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (handle_->file == nullptr) {
        throw std::runtime_error("could not create " + path.string() + ": " + sf_strerror(nullptr));
    }
    // Plain WAV while the file stays below 4 GiB; RF64 past it.
    sf_command(handle_->file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    sf_command(handle_->file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    sf_command(handle_->file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
}

PCMFileWriter::~PCMFileWriter() = default;

void PCMFileWriter::write(const float* samples, std::size_t count) {
    if (handle_->file == nullptr) {
        throw std::runtime_error("the file is closed");
    }
    const sf_count_t written = sf_writef_float(handle_->file, samples, static_cast<sf_count_t>(count));
    if (written != static_cast<sf_count_t>(count)) {
        throw std::runtime_error(sf_strerror(handle_->file));
    }
    sinceHeader_ += written;
    if (sinceHeader_ >= headerInterval_) {
        sinceHeader_ = 0;
        sf_command(handle_->file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    }
}

void PCMFileWriter::close() {
    if (handle_->file != nullptr) {
        sf_close(handle_->file);
        handle_->file = nullptr;
    }
}

}  // namespace sonoscribe
