#include <vector>

#include "Platform/CoreML/Runtime/Kernels/WeightKernels.hpp"

namespace sonoscribe::mil::weightkernels {

namespace {

// Each weight row widened into a buffer once per group of activation rows, then dot products in plain C++.
struct Portable {
    static constexpr int kMaxRows = 8;

    // One weight row at a time.
    static constexpr int outputsFor(int) { return 1; }

    template <int Rows, int Outputs, typename, bool>
    static void tile(const Part& p, std::int64_t i0, std::int64_t o0) {
        static_assert(Outputs == 1);
        thread_local std::vector<float> row;
        row.resize(static_cast<std::size_t>(p.w.k));
        unscaled(p.w).widen(o0, 1, row.data());
        float sums[Rows];
        for (int i = 0; i < Rows; ++i) sums[i] = dot(p.x + (i0 + i) * p.ldx, row.data(), p.w.k);
        store(p, i0, o0, Rows, 1, sums);
    }

    // In independent lanes, which compilers turn into vector code without reordering a single sum.
    static float dot(const float* x, const float* w, std::int64_t k) {
        constexpr int kLanes = 8;
        float lanes[kLanes] = {};
        std::int64_t i = 0;
        for (; i + kLanes <= k; i += kLanes) {
            for (int l = 0; l < kLanes; ++l) lanes[l] += x[i + l] * w[i + l];
        }
        float sum = 0.0f;
        for (; i < k; ++i) sum += x[i] * w[i];
        for (const float lane : lanes) sum += lane;
        return sum;
    }

    // The codes less their offsets: store() applies the scales.
    static WeightMatrix unscaled(const WeightMatrix& w) {
        WeightMatrix codes = w;
        codes.scales = nullptr;
        return codes;
    }
};

}  // namespace

void multiplyPortable(const Part& part) { run<Portable>(part); }

}  // namespace sonoscribe::mil::weightkernels
