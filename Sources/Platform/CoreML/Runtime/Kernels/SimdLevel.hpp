#pragma once

namespace sonoscribe::mil {

// The vector instructions the weight kernels use: chosen once from the processor's features (the widest it
// has), and settable for tests and comparisons. Every level gives the same results within rounding.
enum class SimdLevel {
    portable,  // plain C++
    avx2,      // AVX2 with FMA and F16C
    avx512,    // AVX-512 F, BW and VL with FMA and F16C
};

const char* simdLevelName(SimdLevel level);

// Whether this processor (and its operating system) runs the level.
bool simdLevelSupported(SimdLevel level);

// The level in force for products started from now on.
SimdLevel simdLevel();

// Sets the level in force; throws RuntimeError for one the processor lacks.
void setSimdLevel(SimdLevel level);

}  // namespace sonoscribe::mil
