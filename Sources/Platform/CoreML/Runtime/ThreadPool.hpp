#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace sonoscribe::mil {

// The interpreter's worker threads: large kernels split their work into ranges that the workers and the
// calling thread run together. Several predictions may use the pool at once, and a range body may itself
// split its work: a caller always runs whatever no worker has taken, so it never waits on a busy pool, and it
// waits only for ranges a worker has started, never for a worker that was woken but has not run yet (on a busy
// machine that one may stay preempted for a while). Nothing spins: idle workers and waiting callers sleep.
// The workers are owned and joined when the pool is destroyed.
class ThreadPool {
public:
    // `workers` threads besides the callers.
    explicit ThreadPool(std::size_t workers);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The pool kernels use: one worker per core beyond the caller, at most kMaxConcurrency in all. Linking the
    // pool also keeps OpenBLAS to the thread that calls it, from the start of the process: matrix products are
    // split over this pool instead, and OpenBLAS's own threads would only compete with it.
    static ThreadPool& shared();
    static constexpr std::size_t kMaxConcurrency = 8;

    // Threads that work on one parallelFor: the caller and up to concurrency() - 1 workers.
    std::size_t concurrency() const { return concurrency_.load(std::memory_order_relaxed); }
    // Limits later parallelFor calls to `threads` threads, the caller included (clamped to 1 ... workers + 1):
    // with 1 every kernel runs on its calling thread, which is how one-thread speed is measured. Kernels that
    // size their parts by concurrency() follow the limit.
    void setConcurrency(std::size_t threads);

    // Runs body(begin, end) over disjoint ranges covering [0, count), each at least `grain` long (except
    // perhaps the last), and returns when all have run. The first exception a body throws is rethrown here
    // once every range has finished. Small counts run on the calling thread alone.
    template <typename Body>
    void parallelFor(std::int64_t count, std::int64_t grain, Body&& body) {
        if (count <= 0) return;
        using Stored = std::remove_reference_t<Body>;
        run(count, grain, const_cast<void*>(static_cast<const void*>(&body)),
            [](void* target, std::int64_t begin, std::int64_t end) { (*static_cast<Stored*>(target))(begin, end); });
    }

    // Runs body(begin, end) over [0, count) a `grain` at a time, handed out one by one to whichever thread is
    // free, so that a thread that runs slower (or is preempted on a busy machine) takes fewer. For work that
    // splits into many more pieces than threads.
    template <typename Body>
    void parallelForDynamic(std::int64_t count, std::int64_t grain, Body&& body) {
        if (count <= 0) return;
        using Stored = std::remove_reference_t<Body>;
        run(count, grain, const_cast<void*>(static_cast<const void*>(&body)),
            [](void* target, std::int64_t begin, std::int64_t end) { (*static_cast<Stored*>(target))(begin, end); },
            true);
    }

private:
    using Trampoline = void (*)(void*, std::int64_t, std::int64_t);
    struct Job;

    void run(std::int64_t count, std::int64_t grain, void* body, Trampoline call, bool dynamic = false);
    void workerLoop();
    static void work(Job& job);

    std::atomic<std::size_t> concurrency_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace sonoscribe::mil
