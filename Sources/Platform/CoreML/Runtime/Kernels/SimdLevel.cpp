/*
 * Chooses which vector instruction level the weight kernels use. simdLevelSupported reads
 * processor feature bits with cpuid and asks the operating system, through xgetbv, whether it
 * saves the wider registers. A process-wide atomic starts at the widest supported level the first
 * time it is used. setSimdLevel may override that level, but only with a level that is supported.
 */
#include "Platform/CoreML/Runtime/Kernels/SimdLevel.hpp"

#include <atomic>
#include <cstdint>
#include <string>

#include "Platform/CoreML/Runtime/RuntimeError.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#endif

namespace sonoscribe::mil {

namespace {

// Levels are tried widest first, so avx512 wins when both it and avx2 pass. Portable needs no
// check and is the fallback.
SimdLevel bestLevel() {
    for (const SimdLevel level : {SimdLevel::avx512, SimdLevel::avx2}) {
        if (simdLevelSupported(level)) return level;
    }
    return SimdLevel::portable;
}

// The function-local static is initialised once, on the first call to simdLevel or setSimdLevel,
// and the language makes that initialisation thread-safe. Relaxed ordering is enough because no
// other data is published through this value.
std::atomic<SimdLevel>& levelInForce() {
    static std::atomic<SimdLevel> level{bestLevel()};
    return level;
}

}  // namespace

const char* simdLevelName(SimdLevel level) {
    switch (level) {
    case SimdLevel::portable: return "portable";
    case SimdLevel::avx2: return "avx2";
    case SimdLevel::avx512: return "avx512";
    }
    // Reached only for a value outside the three enumerators.
    return "?";
}

bool simdLevelSupported(SimdLevel level) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    // The processor's feature bits, and the operating system's consent (XCR0) to save the wider registers.
    unsigned a = 0, b = 0, c = 0, d = 0;
    // If leaf 1 cannot be queried, only the portable level is reported as supported.
    if (!__get_cpuid(1, &a, &b, &c, &d)) return level == SimdLevel::portable;
    const bool fma = (c >> 12) & 1, osxsave = (c >> 27) & 1, avx = (c >> 28) & 1, f16c = (c >> 29) & 1;
    std::uint32_t low = 0, high = 0;
    // xgetbv is issued only when osxsave is set. Otherwise low stays 0, so ymmSaved and zmmSaved
    // are both false.
    if (osxsave) __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    const bool ymmSaved = (low & 0x6u) == 0x6u;
    const bool zmmSaved = (low & 0xe6u) == 0xe6u;
    // Without leaf 7, b is cleared so that every leaf-7 feature reads as absent.
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) b = 0;
    const bool avx2 = (b >> 5) & 1, avx512f = (b >> 16) & 1, avx512bw = (b >> 30) & 1, avx512vl = (b >> 31) & 1;
    const bool avx2Level = avx && avx2 && fma && f16c && ymmSaved;
    switch (level) {
    case SimdLevel::portable: return true;
    case SimdLevel::avx2: return avx2Level;
    // avx512 also demands everything that avx2Level checks, so a processor passing avx512 always
    // passes avx2.
    case SimdLevel::avx512: return avx2Level && zmmSaved && avx512f && avx512bw && avx512vl;
    }
    return false;
#else
    return level == SimdLevel::portable;
#endif
}

SimdLevel simdLevel() { return levelInForce().load(std::memory_order_relaxed); }

void setSimdLevel(SimdLevel level) {
    if (!simdLevelSupported(level)) {
        // The level in force is left unchanged when this throws.
        throw RuntimeError(std::string("this processor lacks the ") + simdLevelName(level) + " instructions");
    }
    levelInForce().store(level, std::memory_order_relaxed);
}

}  // namespace sonoscribe::mil
