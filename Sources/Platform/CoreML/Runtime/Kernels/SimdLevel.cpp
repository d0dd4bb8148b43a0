#include "Platform/CoreML/Runtime/Kernels/SimdLevel.hpp"

#include <atomic>
#include <string>

#include "Platform/CoreML/Runtime/RuntimeError.hpp"

namespace sonoscribe::mil {

namespace {

SimdLevel bestLevel() {
    for (const SimdLevel level : {SimdLevel::avx512, SimdLevel::avx2}) {
        if (simdLevelSupported(level)) return level;
    }
    return SimdLevel::portable;
}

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
    return "?";
}

bool simdLevelSupported(SimdLevel level) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    // __builtin_cpu_supports also checks that the operating system saves the wider registers.
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                      __builtin_cpu_supports("f16c");
    switch (level) {
    case SimdLevel::portable: return true;
    case SimdLevel::avx2: return avx2;
    case SimdLevel::avx512:
        return avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl");
    }
    return false;
#else
    return level == SimdLevel::portable;
#endif
}

SimdLevel simdLevel() { return levelInForce().load(std::memory_order_relaxed); }

void setSimdLevel(SimdLevel level) {
    if (!simdLevelSupported(level)) {
        throw RuntimeError(std::string("this processor lacks the ") + simdLevelName(level) + " instructions");
    }
    levelInForce().store(level, std::memory_order_relaxed);
}

}  // namespace sonoscribe::mil
