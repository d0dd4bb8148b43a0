#pragma once

#include <algorithm>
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

#include "Platform/CoreML/Runtime/ThreadRunTimes.hpp"

namespace sonoscribe::mil {

// The interpreter's worker threads: large kernels split their work into ranges that the workers and the
// calling thread run together. Several predictions may use the pool at once, and a range body may itself
// split its work: a caller always runs whatever no worker has taken, so it never waits on a busy pool, and it
// waits only for ranges a worker has started, never for a worker that was woken but has not run yet (on a busy
// machine that one may stay preempted for a while). While the pool lends its full width (the machine has
// processors to spare), a worker that finished a range looks for the next call for a fraction of a millisecond
// before it sleeps, and a caller looks for its last ranges to end before it sleeps: waking a sleeping thread
// costs tens of microseconds, more than many of the products a model splits. Once contention narrows the pool
// (or its width is fixed) nothing spins: idle workers and waiting callers sleep. The workers are owned and
// joined when the pool is destroyed.
//
// A pool that follows contention uses fewer threads while the machine has no processors to spare: a call split
// over the pool ends with its slowest range, and a thread preempted while it holds one stalls the call for a
// scheduler slice, so on a busy machine fewer threads finish sooner. A few times a second a caller reads how
// long the pool's threads (and itself) waited for a processor while ready to run, against how long they ran:
// the width halves when waiting is a large share, and grows by one thread when it is a small one. Where the
// kernel keeps no such figures the pool keeps its full width. Kernels split work only along their outputs, so
// results do not depend on the width.
class ThreadPool {
public:
    // `workers` threads besides the callers; with `followContention`, calls use fewer of them while the machine
    // is busy (see above).
    explicit ThreadPool(std::size_t workers, bool followContention = false);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The pool kernels use: one worker per core beyond the caller, at most kMaxConcurrency in all, following
    // contention. Linking the pool also keeps OpenBLAS to the thread that calls it, from the start of the process:
    // matrix products are split over this pool instead, and OpenBLAS's own threads would only compete with it.
    static ThreadPool& shared();
    static constexpr std::size_t kMaxConcurrency = 8;

    // Threads that work on one parallelFor: the caller and up to concurrency() - 1 workers. The limit below, or
    // fewer while the pool follows contention.
    std::size_t concurrency() const {
        const std::size_t limit = limit_.load(std::memory_order_relaxed);
        return follow_.load(std::memory_order_relaxed) ? std::min(limit, width_.load(std::memory_order_relaxed))
                                                       : limit;
    }
    // Limits later parallelFor calls to `threads` threads, the caller included (clamped to 1 ... workers + 1):
    // with 1 every kernel runs on its calling thread, which is how one-thread speed is measured. Kernels that
    // size their parts by concurrency() follow the limit.
    void setConcurrency(std::size_t threads);
    std::size_t concurrencyLimit() const { return limit_.load(std::memory_order_relaxed); }
    // Whether the width follows contention; turned off, calls use the full limit (benchmarks compare fixed widths
    // so) and the width learnt so far is kept for when following resumes.
    bool followsContention() const { return follow_.load(std::memory_order_relaxed); }
    void setFollowsContention(bool follow);

    // The width after a period in which the pool's threads ran `running` and waited `waiting` nanoseconds for a
    // processor while ready, for a pool now `width` threads wide of at most `most`: half when waiting is a large
    // share, one more when it is a small one, the same in between or when too little ran to tell.
    static std::size_t widthAfter(std::size_t width, std::size_t most, RunTimes times);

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
    void workerLoop(std::size_t index);
    static void work(Job& job);
    void followContention();
    // Whether threads may look for work a while before they sleep: only while the pool follows contention and
    // lends all its threads (a fixed width says nothing about the machine, so it never spins).
    bool spinning() const {
        return follow_.load(std::memory_order_relaxed) && !threads_.empty() &&
               limit_.load(std::memory_order_relaxed) == threads_.size() + 1 &&
               width_.load(std::memory_order_relaxed) == threads_.size() + 1;
    }

    std::atomic<std::size_t> limit_;
    std::atomic<std::size_t> width_;
    std::atomic<bool> follow_;
    // When the next look at the threads' run times is due (steady clock, nanoseconds), and what they were at
    // the last one; the figures of each worker are set by the worker once it has started, and cleared under
    // lookMutex_ before they go.
    std::atomic<std::int64_t> nextLook_{0};
    std::mutex lookMutex_;
    std::vector<std::atomic<const ThreadRunTimes*>> workerTimes_;
    std::vector<RunTimes> lastWorkerTimes_;  // guarded by lookMutex_
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::atomic<std::size_t> queued_{0};  // queue_.size(), for workers that look without the mutex
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace sonoscribe::mil
