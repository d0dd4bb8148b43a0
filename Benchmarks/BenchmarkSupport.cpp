/*
 * Helpers behind Figures::measure and the memory figures: timing statistics, OpenBLAS and
 * runtime-gemm reference passes, a memory-read limit, pinning and fixing the shared ThreadPool's
 * width, spinning load threads, and resident memory read from /proc/self. PoolThreads saves and
 * restores the pool's limit and contention setting around a pinned span, while fixPoolThreads
 * changes them for the rest of the run. The resident readings parse /proc/self/status lines, and
 * resetPeakResident clears the high-water mark that peakResidentBytes reports.
 */
#include "BenchmarkSupport.hpp"

#include <cblas.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "Platform/CoreML/Runtime/Kernels/Gemm.hpp"
#include "Platform/CoreML/Runtime/ThreadPool.hpp"

namespace tallowin::benchmark {

// Works on a sorted copy, and averages the two middle values when the count is even. For example,
// {3, 1, 4, 2} sorts to 1, 2, 3, 4 and gives 2.5. An empty set gives 0.
double Timings::median() const {
    if (seconds.empty()) return 0.0;
    std::vector<double> sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t middle = sorted.size() / 2;
    return sorted.size() % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2.0;
}

double Timings::best() const { return seconds.empty() ? 0.0 : *std::min_element(seconds.begin(), seconds.end()); }

double totalFlops(const std::vector<Product>& products) {
    double flops = 0.0;
    for (const Product& p : products) flops += p.flops();
    return flops;
}

// Each distinct (m, n, k) gets one Operands entry, filled with constants. An empty `c` marks an
// entry just made. The pointers kept in operands_ stay valid because std::map entries do not move
// when others are inserted, which is also why copying is deleted.
SgemmReference::SgemmReference(std::vector<Product> products) : products_(std::move(products)) {
    for (const Product& p : products_) {
        Operands& o = shapes_[{p.m, p.n, p.k}];
        if (o.c.empty()) {
            o.a.assign(static_cast<std::size_t>(p.m * p.k), 0.01f);
            o.b.assign(static_cast<std::size_t>(p.k * p.n), 0.02f);
            o.c.assign(static_cast<std::size_t>(p.m * p.n), 0.0f);
        }
        operands_.push_back(&o);
    }
}

double SgemmReference::flops() const { return totalFlops(products_); }

// Runs every product `count` times, with row-major A (m×k) and B (k×n). Beta 0 overwrites C each
// time. The pooled pass goes through the runtime's gemm, and the other through cblas_sgemm on
// OpenBLAS's current thread count.
double SgemmReference::pass(bool pooled) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < products_.size(); ++i) {
        const Product& p = products_[i];
        Operands& o = *operands_[i];
        for (std::int64_t c = 0; c < p.count; ++c) {
            if (pooled) {
                sonoscribe::mil::gemm(false, false, p.m, p.n, p.k, 1.0f, o.a.data(), p.k, o.b.data(), p.n, 0.0f,
                                      o.c.data(), p.n);
            } else {
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<blasint>(p.m),
                            static_cast<blasint>(p.n), static_cast<blasint>(p.k), 1.0f, o.a.data(),
                            static_cast<blasint>(p.k), o.b.data(), static_cast<blasint>(p.n), 0.0f, o.c.data(),
                            static_cast<blasint>(p.n));
            }
        }
    }
    return secondsSince(start);
}

// After this, OpenBLAS's thread count is left at 1, which is the count that oneThread's pass runs
// on.
double SgemmReference::ownThreads(int threads) {
    openblas_set_num_threads(threads);
    const double seconds = pass(false);
    openblas_set_num_threads(1);
    return seconds;
}

double SgemmReference::oneThread() { return pass(false); }

double SgemmReference::runtimePool() { return pass(true); }

// At least one word. Bytes round down to whole 8-byte words: 20 bytes give 2 words.
MemoryLimit::MemoryLimit(std::int64_t bytes)
    : bytes_(bytes), words_(static_cast<std::size_t>(std::max<std::int64_t>(bytes, 8) / 8)) {
    // Written, so that every page is really there (not the shared zero page).
    for (std::size_t i = 0; i < words_.size(); ++i) words_[i] = i;
}

// The pool is pinned to `threads` for the duration of the call. Pieces are 32768 words. For
// example, 100,000 words make 4 pieces, the last of 1,696 words. Each piece writes its own slot of
// `sums`, so no two threads share a result.
double MemoryLimit::seconds(std::size_t threads) {
    sonoscribe::mil::ThreadPool& pool = sonoscribe::mil::ThreadPool::shared();
    const PoolThreads pinned(threads);
    // Pieces of 256 KB handed out as threads come free, so that a preempted thread holds up little.
    constexpr std::int64_t kPieceWords = 32768;
    const auto count = static_cast<std::int64_t>(words_.size());
    const std::int64_t pieces = (count + kPieceWords - 1) / kPieceWords;
    std::vector<std::uint64_t> sums(static_cast<std::size_t>(pieces));
    const auto start = Clock::now();
    pool.parallelForDynamic(pieces, 1, [&](std::int64_t first, std::int64_t last) {
        for (std::int64_t piece = first; piece < last; ++piece) {
            const std::int64_t end = std::min(count, (piece + 1) * kPieceWords);
            std::uint64_t sum = 0;
            for (std::int64_t i = piece * kPieceWords; i < end; ++i) sum += words_[static_cast<std::size_t>(i)];
            sums[static_cast<std::size_t>(piece)] = sum;
        }
    });
    const double seconds = secondsSince(start);
    // The sums are used, so the reads are not optimised away.
    volatile std::uint64_t total = 0;
    for (const std::uint64_t sum : sums) total = total + sum;
    return seconds;
}

// Saves the pool's concurrency limit and contention setting, both of which the destructor
// restores.
PoolThreads::PoolThreads(std::size_t threads)
    : previous_(sonoscribe::mil::ThreadPool::shared().concurrencyLimit()),
      followed_(sonoscribe::mil::ThreadPool::shared().followsContention()) {
    sonoscribe::mil::ThreadPool::shared().setConcurrency(threads);
    sonoscribe::mil::ThreadPool::shared().setFollowsContention(false);
}

PoolThreads::~PoolThreads() {
    sonoscribe::mil::ThreadPool::shared().setConcurrency(previous_);
    sonoscribe::mil::ThreadPool::shared().setFollowsContention(followed_);
}

// Keeps at least one thread. Nothing restores the pool afterwards.
void fixPoolThreads(int threads) {
    sonoscribe::mil::ThreadPool::shared().setConcurrency(static_cast<std::size_t>(std::max(1, threads)));
    sonoscribe::mil::ThreadPool::shared().setFollowsContention(false);
}

std::string poolWidth() {
    const sonoscribe::mil::ThreadPool& pool = sonoscribe::mil::ThreadPool::shared();
    if (!pool.followsContention()) return std::to_string(pool.concurrency()) + " threads, fixed";
    return "up to " + std::to_string(pool.concurrencyLimit()) + " threads, following contention (" +
           std::to_string(pool.concurrency()) + " now)";
}

// Each thread starts from its own value, i + 1, and reads the stop flag once every 4,096
// multiply-add steps. The volatile sink keeps the loop's result from being discarded.
BusyThreads::BusyThreads(int count) {
    for (int i = 0; i < count; ++i) {
        threads_.emplace_back([this, i] {
            // Integer work that never sleeps and touches no shared memory but the flag.
            std::uint64_t x = static_cast<std::uint64_t>(i) + 1;
            while (!stop_.load(std::memory_order_relaxed)) {
                for (int j = 0; j < 4096; ++j) x = x * 6364136223846793005ull + 1442695040888963407ull;
            }
            volatile std::uint64_t sink = x;
            (void)sink;
        });
    }
}

// Sets the flag and then joins every thread, so none outlives the object.
BusyThreads::~BusyThreads() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
}

// Every ratio is taken between medians, so a single slow round does not move it.
void Figures::print(const char* what, int threads, double unit) const {
    std::printf("  %s on %d threads: %.3f s (best %.3f, %.3f x real time); %.2f x the best pooled sgemm (%.3f s on "
                "OpenBLAS's %d threads, %.3f s over the runtime's pool), %.1f x the memory limit\n",
                what, threads, pooled.median(), pooled.best(), pooled.median() / unit, pooled.median() / pooledSgemm(),
                sgemmOwn.median(), threads, sgemmPool.median(), pooled.median() / limit.median());
    std::printf("  %s on one thread: %.3f s (best %.3f); %.2f x one-thread sgemm (%.3f s)\n", what, single.median(),
                single.best(), single.median() / sgemmOne.median(), sgemmOne.median());
}

double loadAverage() {
    double load[1] = {0.0};
    // getloadavg returns the number of samples it filled, and anything other than 1 gives -1.
    return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

void printLoad(const char* when, int busy) {
    std::printf("load average at %s: %.2f (1 min)%s\n", when, loadAverage(),
                busy > 0 ? (", with " + std::to_string(busy) + " busy threads of this benchmark").c_str() : "");
    std::fflush(stdout);
}

namespace {

// A "Name:   1234 kB" line of /proc/self/status, in bytes.
std::int64_t statusBytes(const std::string& name) {
    // Matches the line beginning "Name:". atoll skips the spaces and stops at " kB", and the
    // result is scaled to bytes. For example, "VmRSS:   1234 kB" gives 1,263,616. A missing line
    // gives 0.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::atoll(line.c_str() + name.size() + 1) * 1024;
    }
    return 0;
}

}  // namespace

std::int64_t residentBytes() { return statusBytes("VmRSS"); }

std::int64_t ownResidentBytes() { return statusBytes("RssAnon"); }

std::int64_t peakResidentBytes() { return statusBytes("VmHWM"); }

// The thread releases the lock while reading /proc, so peak() is not held up by it. It waits up to
// 2 ms between samples, and the destructor's notify wakes it early. Mapped memory is RssFile plus
// RssShmem.
ResidentSampler::ResidentSampler()
    : thread_([this] {
          std::unique_lock lock(mutex_);
          while (!stop_) {
              lock.unlock();
              const Sample now{statusBytes("RssAnon"), statusBytes("RssFile") + statusBytes("RssShmem")};
              lock.lock();
              if (now.total() > peak_.total()) peak_ = now;
              stopped_.wait_for(lock, std::chrono::milliseconds(2));
          }
      }) {}

ResidentSampler::~ResidentSampler() {
    {
        // stop_ is set under the mutex, so the thread cannot check it and then miss the notify
        // before it waits.
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    stopped_.notify_all();
    thread_.join();
}

ResidentSampler::Sample ResidentSampler::peak() {
    const std::lock_guard lock(mutex_);
    return peak_;
}

void resetPeakResident() {
    // Writing "5" here resets the process's VmHWM to its current resident size, on Linux.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// A non-empty given folder wins. After that comes a non-empty $XDG_CACHE_HOME. Failing both,
// $HOME/.cache is used, or /tmp/.cache when HOME is unset or empty.
std::filesystem::path cacheFolder(const std::string& given) {
    if (!given.empty()) return given;
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) {
        return std::filesystem::path(cache) / "tallowin-benchmarks";
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/tmp") / ".cache" / "tallowin-benchmarks";
}

}  // namespace tallowin::benchmark
