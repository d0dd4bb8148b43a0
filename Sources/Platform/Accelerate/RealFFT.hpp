#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace sonoscribe {

// Forward real FFT in the packed split-complex convention of the platform vector library: for n real
// inputs it yields n/2 complex bins holding twice the unnormalised DFT, with bin 0 carrying the DC value
// in its real part and the Nyquist value in its imaginary part.
class RealFFT {
public:
    // n must be a power of two, at least 4.
    explicit RealFFT(std::size_t n);
    ~RealFFT();
    RealFFT(const RealFFT&) = delete;
    RealFFT& operator=(const RealFFT&) = delete;

    std::size_t size() const { return n_; }

    // input: n samples; realp, imagp: n/2 values each.
    void forward(const float* input, float* realp, float* imagp);

private:
    struct State;
    std::size_t n_;
    std::unique_ptr<State> state_;
};

// The normalised Hann window of the platform vector library: 0.8165 * (1 - cos(2 pi i / n)), i = 0 ... n-1.
std::vector<float> normalizedHannWindow(std::size_t n);

}  // namespace sonoscribe
