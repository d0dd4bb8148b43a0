#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ModelWriter.hpp"

namespace tallowin::benchmark {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times of repeated runs of one piece of work.
struct Timings {
    std::vector<double> seconds;
    double median() const;
    double best() const;
};

// `iterations` timed calls of `body` after one untimed warm-up call.
template <typename Body>
Timings repeat(int iterations, Body&& body) {
    body();
    Timings timings;
    for (int i = 0; i < std::max(iterations, 1); ++i) {
        const auto start = Clock::now();
        body();
        timings.seconds.push_back(secondsSince(start));
    }
    return timings;
}

// OpenBLAS alone on `products` (one sgemm call per product and repetition), each the median of `iterations` runs
// after a warm-up run: on OpenBLAS's own `threads` threads, on one thread, and split over the model runtime's
// thread pool as the runtime splits its products (one OpenBLAS thread per part). Under load OpenBLAS's own
// spinning threads lose most, so the best of the three is the reference.
struct SgemmTimes {
    double ownThreads = 0.0;
    double oneThread = 0.0;
    double runtimePool = 0.0;
    double best() const { return std::min({ownThreads, oneThread, runtimePool}); }
};
SgemmTimes sgemmSeconds(const std::vector<Product>& products, int iterations, int threads);

double totalFlops(const std::vector<Product>& products);

// Resident memory of this process now, and the most it reached since the last resetPeakResident().
std::int64_t residentBytes();
// The part of residentBytes() that is this process's own (heap and other anonymous memory), not pages of
// mapped files, which every mapping of the same file shares.
std::int64_t ownResidentBytes();
std::int64_t peakResidentBytes();
void resetPeakResident();

// Where benchmarks keep the model bundles they write: the given folder, else $XDG_CACHE_HOME/tallowin-benchmarks
// (~/.cache when unset).
std::filesystem::path cacheFolder(const std::string& given);

// Megabytes, for printing.
inline double megabytes(std::int64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace tallowin::benchmark
