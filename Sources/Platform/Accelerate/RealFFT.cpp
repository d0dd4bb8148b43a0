/*
 * Wraps the kissfft real transform. The constructor checks the size, then allocates a kiss
 * configuration and a scratch spectrum of n/2+1 bins, both held in the State behind the
 * unique_ptr. forward() runs the transform into that scratch and repacks it into two split arrays
 * of n/2 doubled values, with the Nyquist real part stored in imagp[0]. normalizedHannWindow does
 * not use the class.
 */
#include "Platform/Accelerate/RealFFT.hpp"

#include <kissfft/kiss_fftr.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace sonoscribe {

struct RealFFT::State {
    kiss_fftr_cfg config = nullptr;
    std::vector<kiss_fft_cpx> spectrum;
    ~State() { kiss_fftr_free(config); }
};

RealFFT::RealFFT(std::size_t n) : n_(n), state_(std::make_unique<State>()) {
    // n & (n - 1) clears the lowest set bit, so it is zero only for powers of two: n = 12 gives 12
    // & 11 = 8 and is rejected, while n = 16 gives 0.
    if (n < 4 || (n & (n - 1)) != 0) {
        throw std::invalid_argument("RealFFT: size must be a power of two, at least 4");
    }
    state_->config = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
    if (state_->config == nullptr) {
        throw std::bad_alloc();
    }
    // The real transform yields bins 0 through n/2 inclusive, so n = 8 needs 5 bins.
    state_->spectrum.resize(n / 2 + 1);
}

RealFFT::~RealFFT() = default;

void RealFFT::forward(const float* input, float* realp, float* imagp) {
    kiss_fftr(state_->config, input, state_->spectrum.data());
    const auto& x = state_->spectrum;
    const std::size_t half = n_ / 2;
    // For real input the DC and Nyquist bins have no imaginary part, so the packed layout keeps
    // only their real parts and places the Nyquist value in imagp[0].
    realp[0] = 2.0f * x[0].r;
    imagp[0] = 2.0f * x[half].r;
    for (std::size_t k = 1; k < half; ++k) {
        realp[k] = 2.0f * x[k].r;
        imagp[k] = 2.0f * x[k].i;
    }
}

std::vector<float> normalizedHannWindow(std::size_t n) {
    std::vector<float> window(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Dividing by n rather than n - 1 makes the window periodic: it is 0 at i = 0, peaks at 2
        // * 0.8165 at i = n/2, and is not 0 again at i = n - 1.
        window[i] = static_cast<float>(0.8165 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                                   static_cast<double>(n))));
    }
    return window;
}

}  // namespace sonoscribe
