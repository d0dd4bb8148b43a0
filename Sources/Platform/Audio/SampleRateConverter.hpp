#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace sonoscribe {

// A continuous mono float32 sample-rate conversion (libsoxr) that keeps its filter state from one call to the
// next, so a stream converted piece by piece matches one converted whole.
class SampleRateConverter {
public:
    enum class Quality {
        high,     // 20-bit precision: plenty for capture and streaming
        highest,  // 32-bit precision: the library's best, for whole-file conversion
    };

    // Throws std::runtime_error when the rates are not positive or the converter cannot be made.
    SampleRateConverter(double inputRate, double outputRate, Quality quality = Quality::high);
    ~SampleRateConverter();
    SampleRateConverter(SampleRateConverter&&) noexcept;
    SampleRateConverter& operator=(SampleRateConverter&&) noexcept;

    double inputRate() const { return inputRate_; }
    double outputRate() const { return outputRate_; }

    // Appends the output for count input samples to out. Throws std::runtime_error on a converter failure.
    void process(const float* input, std::size_t count, std::vector<float>& out);

    // Ends the stream: appends what the filter still holds. Nothing may be processed after it.
    void flush(std::vector<float>& out);

private:
    struct Handle;
    double inputRate_;
    double outputRate_;
    std::unique_ptr<Handle> handle_;  // none when the rates are equal: samples pass through
};

}  // namespace sonoscribe
