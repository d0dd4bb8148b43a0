/*
 * Wraps a libsoxr resampler for one mono channel of float32 samples, held in Handle so its filter
 * state carries from one call to the next. When the two rates are equal, no resampler is made and
 * process copies its input straight to the output. Callers pass samples through process any number
 * of times, then call flush once to drain the filter's delayed tail. Both calls append to the
 * caller's vector rather than replacing its contents.
 */
#include "Platform/Audio/SampleRateConverter.hpp"

#include <soxr.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace sonoscribe {

struct SampleRateConverter::Handle {
    soxr_t soxr = nullptr;
    ~Handle() { soxr_delete(soxr); }
};

SampleRateConverter::SampleRateConverter(double inputRate, double outputRate, Quality quality)
    : inputRate_(inputRate), outputRate_(outputRate) {
    // The checks are written as negations so that NaN rates, for which every comparison is false,
    // are rejected too.
    if (!(inputRate > 0) || !(outputRate > 0) || !std::isfinite(inputRate) || !std::isfinite(outputRate)) {
        throw std::runtime_error("sample-rate converter: invalid rates");
    }
    if (inputRate == outputRate) {
        return;
    }
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t recipe = soxr_quality_spec(quality == Quality::highest ? SOXR_32_BITQ : SOXR_HQ, 0);
    soxr_error_t error = nullptr;
    soxr_t soxr = soxr_create(inputRate, outputRate, 1, &error, &io, &recipe, nullptr);
    if (error != nullptr || soxr == nullptr) {
        soxr_delete(soxr);
        throw std::runtime_error(std::string("sample-rate converter: ") + (error ? error : "create failed"));
    }
    handle_ = std::make_unique<Handle>();
    handle_->soxr = soxr;
}

SampleRateConverter::~SampleRateConverter() = default;
SampleRateConverter::SampleRateConverter(SampleRateConverter&&) noexcept = default;
SampleRateConverter& SampleRateConverter::operator=(SampleRateConverter&&) noexcept = default;

void SampleRateConverter::process(const float* input, std::size_t count, std::vector<float>& out) {
    if (count == 0) {
        return;  // a null input would end the stream
    }
    if (!handle_) {
        out.insert(out.end(), input, input + count);
        return;
    }
    // Input is consumed in full, and output is taken for as long as the converter fills the room it gets.
    std::size_t consumed = 0;
    for (;;) {
        // Room is the expected output for the remaining input plus 64 samples of slack. For
        // example, 480 samples at 48000 to 16000 Hz give ceil(160) + 64 = 224.
        const std::size_t room =
            static_cast<std::size_t>(std::ceil(static_cast<double>(count - consumed) * outputRate_ / inputRate_)) + 64;
        const std::size_t before = out.size();
        out.resize(before + room);
        std::size_t used = 0;
        std::size_t produced = 0;
        const soxr_error_t error = soxr_process(handle_->soxr, input + consumed, count - consumed, &used,
                                                out.data() + before, room, &produced);
        out.resize(before + produced);
        if (error != nullptr) {
            throw std::runtime_error(error);
        }
        consumed += used;
        // The loop stops once all input is taken and the converter left part of its room unfilled,
        // which means it had nothing more to give. It also stops after a call that neither took
        // input nor produced output, so it cannot spin.
        if ((consumed >= count && produced < room) || (used == 0 && produced == 0)) {
            return;
        }
    }
}

void SampleRateConverter::flush(std::vector<float>& out) {
    if (!handle_) {
        return;
    }
    for (;;) {
        constexpr std::size_t room = 4096;  // per call; the loop runs until the converter's tail is out
        const std::size_t before = out.size();
        out.resize(before + room);
        std::size_t produced = 0;
        // A null input with length 0 tells soxr that the input has ended, so it releases the
        // samples still held in its filter.
        const soxr_error_t error =
            soxr_process(handle_->soxr, nullptr, 0, nullptr, out.data() + before, room, &produced);
        out.resize(before + produced);
        if (error != nullptr) {
            throw std::runtime_error(error);
        }
        if (produced == 0) {
            return;
        }
    }
}

}  // namespace sonoscribe
