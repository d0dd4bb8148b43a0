#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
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

// OpenBLAS alone on a model's matrix products (one sgemm call per product), each method timing one pass: on
// OpenBLAS's own threads, on one thread, and split over the model runtime's thread pool as the runtime splits its
// products (one OpenBLAS thread per part). Operands are made once, one set per distinct shape.
class SgemmReference {
public:
    explicit SgemmReference(std::vector<Product> products);
    SgemmReference(const SgemmReference&) = delete;
    SgemmReference& operator=(const SgemmReference&) = delete;

    double ownThreads(int threads);
    double oneThread();
    double runtimePool();
    double flops() const;

private:
    struct Operands {
        std::vector<float> a, b, c;
    };
    double pass(bool pooled);

    std::vector<Product> products_;
    std::vector<Operands*> operands_;  // per product, into shapes_
    std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, Operands> shapes_;
};

// The time to read `bytes` once, as a model's weights are read, on `threads` threads of the runtime's pool: the
// memory limit of work that has to read those weights once. The bytes are an own buffer of that size, so the
// figure also holds for weights in the caches when they fit there.
class MemoryLimit {
public:
    explicit MemoryLimit(std::int64_t bytes);
    double seconds(std::size_t threads);
    std::int64_t bytes() const { return bytes_; }

private:
    std::int64_t bytes_;
    std::vector<std::uint64_t> words_;
};

// Pins the runtime's pool to `threads` threads (1 for one-thread figures), whatever the contention, until
// destroyed.
class PoolThreads {
public:
    explicit PoolThreads(std::size_t threads);
    ~PoolThreads();
    PoolThreads(const PoolThreads&) = delete;
    PoolThreads& operator=(const PoolThreads&) = delete;

private:
    std::size_t previous_;
    bool followed_;
};

// Fixes the runtime's pool at `threads` threads for the whole run (--threads N); without it the pool's width
// follows contention.
void fixPoolThreads(int threads);
// "up to 8 threads, following contention (2 now)" or "4 threads, fixed".
std::string poolWidth();

// `count` threads that spin beside the measured work until destroyed, so that a contended figure can be
// reproduced on an idle machine. Owned and joined.
class BusyThreads {
public:
    explicit BusyThreads(int count);
    ~BusyThreads();
    BusyThreads(const BusyThreads&) = delete;
    BusyThreads& operator=(const BusyThreads&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The figures a time is judged by, taken in rounds: the work on the runtime's threads and pinned to one thread,
// OpenBLAS alone on the same products (on its own threads, on one, over the runtime's pool), and the memory
// limits: reading all the weights once, and the weights of a smaller part (say one decoder and one joint call).
struct Figures {
    Timings pooled, single, sgemmOwn, sgemmOne, sgemmPool, limit, partLimit;
    std::int64_t partBytes = 0;

    // `rounds` rounds of every figure in turn, so that a change of load meets all alike, after one untimed pass
    // of sgemm; work(times, oneThread) adds one time of the work to `times`.
    template <typename Work>
    void measure(int rounds, int threads, const std::vector<Product>& products, std::int64_t weightBytes,
                 std::int64_t partWeightBytes, Work&& work) {
        SgemmReference sgemm(products);
        MemoryLimit weights(weightBytes);
        MemoryLimit part(partWeightBytes);
        partBytes = partWeightBytes;
        sgemm.oneThread();
        for (int i = 0; i < rounds; ++i) {
            work(pooled, false);
            {
                const PoolThreads pinned(1);
                work(single, true);
            }
            sgemmOwn.seconds.push_back(sgemm.ownThreads(threads));
            sgemmOne.seconds.push_back(sgemm.oneThread());
            sgemmPool.seconds.push_back(sgemm.runtimePool());
            limit.seconds.push_back(weights.seconds(static_cast<std::size_t>(threads)));
            if (partWeightBytes > 0) partLimit.seconds.push_back(part.seconds(static_cast<std::size_t>(threads)));
        }
    }
    // The best of OpenBLAS's own threads and the runtime's pool.
    double pooledSgemm() const { return std::min(sgemmOwn.median(), sgemmPool.median()); }
    // Two lines: the pooled time against the best pooled sgemm time and the memory limit, the one-thread time
    // against one-thread sgemm. `unit` seconds of the work's audio give the real-time factor.
    void print(const char* what, int threads, double unit) const;
};

// The machine's load average over the last minute, and a line that prints it with what the benchmark adds.
double loadAverage();
void printLoad(const char* when, int busy);

double totalFlops(const std::vector<Product>& products);

// Resident memory of this process now, and the most it reached since the last resetPeakResident().
std::int64_t residentBytes();
// The part of residentBytes() that is this process's own (heap and other anonymous memory), not pages of
// mapped files, which every mapping of the same file shares.
std::int64_t ownResidentBytes();
std::int64_t peakResidentBytes();
void resetPeakResident();

// Samples this process's resident memory every few milliseconds until destroyed (an owned thread), keeping the
// peak and how it splits into own memory and pages of mapped files at that moment.
class ResidentSampler {
public:
    struct Sample {
        std::int64_t own = 0, mapped = 0;
        std::int64_t total() const { return own + mapped; }
    };
    ResidentSampler();
    ~ResidentSampler();
    ResidentSampler(const ResidentSampler&) = delete;
    ResidentSampler& operator=(const ResidentSampler&) = delete;
    // The sample of the highest total so far.
    Sample peak();

private:
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    Sample peak_;
    std::thread thread_;  // last: starts once the fields it writes exist
};

// Where benchmarks keep the model bundles they write: the given folder, else $XDG_CACHE_HOME/tallowin-benchmarks
// (~/.cache when unset).
std::filesystem::path cacheFolder(const std::string& given);

// Megabytes, for printing.
inline double megabytes(std::int64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace tallowin::benchmark
