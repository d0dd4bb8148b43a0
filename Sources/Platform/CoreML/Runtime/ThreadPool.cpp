#include "Platform/CoreML/Runtime/ThreadPool.hpp"

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace sonoscribe::mil {

namespace {

// Before main, so that every thread of the process that calls BLAS (the pool's, a recogniser's, a caller's that
// never touches the pool) finds it on one thread. The setting is process-wide in OpenBLAS's threaded builds.
[[maybe_unused]] const bool blasOnCallingThread = [] {
    openblas_set_num_threads(1);
    return true;
}();

// How often a pool that follows contention looks at its threads' run times, and how much they must have run
// (or waited to) since the last look for it to judge: a look reads one small file per thread.
constexpr std::int64_t kLookNanoseconds = 100'000'000;
constexpr std::uint64_t kEvidenceNanoseconds = 5'000'000;
// Shares of waiting for a processor above which the width halves, and below which it grows by one.
constexpr double kCrowded = 0.3;
constexpr double kUncrowded = 0.1;

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How long a thread looks for work (a worker) or for its ranges to end (a caller) before it sleeps, while the
// pool spins: longer than the gaps between a model's split operations, short beside the idle time between
// predictions.
constexpr std::int64_t kSpinNanoseconds = 200'000;

// Polls `ready` until it holds or kSpinNanoseconds have passed; returns whether it held.
template <typename Ready>
bool spinUntil(Ready&& ready) {
    const std::int64_t deadline = steadyNanoseconds() + kSpinNanoseconds;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
            _mm_pause();
#endif
        }
        if (steadyNanoseconds() >= deadline) return ready();
    }
}

RunTimes operator-(const RunTimes& later, const RunTimes& earlier) {
    // Figures only grow; a thread that reads lower than before (none should) counts as idle.
    return {later.running > earlier.running ? later.running - earlier.running : 0,
            later.waiting > earlier.waiting ? later.waiting - earlier.waiting : 0};
}

RunTimes& operator+=(RunTimes& sum, const RunTimes& more) {
    sum.running += more.running;
    sum.waiting += more.waiting;
    return sum;
}

// A calling thread's own figures, kept from the last look it took part in: callers are threads of their own,
// and when the pool is one thread wide the caller is all there is to look at.
struct CallerTimes {
    ThreadRunTimes clock;
    const void* pool = nullptr;
    std::int64_t at = 0;
    RunTimes last;
};

}  // namespace

// Shared by the caller and the workers that joined: a worker woken late may still look at it after the caller
// has returned, but then finds no range left and never touches the body.
struct ThreadPool::Job {
    void* body = nullptr;
    Trampoline call = nullptr;
    std::int64_t count = 0;
    std::int64_t chunk = 0;
    std::int64_t chunks = 0;
    std::atomic<std::int64_t> next{0};
    std::atomic<std::int64_t> done{0};
    std::size_t wanted = 0;   // workers asked to join; guarded by the pool's mutex
    std::size_t joined = 0;   // guarded by the pool's mutex
    std::mutex mutex;         // guards error and the wait for the last range
    std::condition_variable finished;
    std::exception_ptr error;
};

ThreadPool::ThreadPool(std::size_t workers, bool followContention)
    : limit_(workers + 1),
      width_(workers + 1),
      follow_(followContention),
      workerTimes_(workers),
      lastWorkerTimes_(workers) {
    threads_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this, i] { workerLoop(i); });
}

ThreadPool::~ThreadPool() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

ThreadPool& ThreadPool::shared() {
    static ThreadPool pool([] {
        const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
        return std::min(cores, kMaxConcurrency) - 1;
    }(), /*followContention=*/true);
    return pool;
}

void ThreadPool::setConcurrency(std::size_t threads) {
    limit_.store(std::clamp<std::size_t>(threads, 1, threads_.size() + 1), std::memory_order_relaxed);
}

void ThreadPool::setFollowsContention(bool follow) {
    follow_.store(follow, std::memory_order_relaxed);
}

std::size_t ThreadPool::widthAfter(std::size_t width, std::size_t most, RunTimes times) {
    most = std::max<std::size_t>(most, 1);
    width = std::clamp<std::size_t>(width, 1, most);
    const double total = static_cast<double>(times.running) + static_cast<double>(times.waiting);
    if (total <= 0.0) return width;
    const double share = static_cast<double>(times.waiting) / total;
    if (share >= kCrowded) return std::max<std::size_t>(width / 2, 1);
    if (share <= kUncrowded) return std::min(width + 1, most);
    return width;
}

void ThreadPool::followContention() {
    const std::int64_t now = steadyNanoseconds();
    if (now < nextLook_.load(std::memory_order_relaxed)) return;
    const std::unique_lock lock(lookMutex_, std::try_to_lock);
    if (!lock.owns_lock() || now < nextLook_.load(std::memory_order_relaxed)) return;
    nextLook_.store(now + kLookNanoseconds, std::memory_order_relaxed);

    RunTimes since;
    std::vector<std::optional<RunTimes>> workers(workerTimes_.size());
    for (std::size_t i = 0; i < workers.size(); ++i) {
        const ThreadRunTimes* times = workerTimes_[i].load(std::memory_order_acquire);
        if (times) workers[i] = times->read();
        if (workers[i]) since += *workers[i] - lastWorkerTimes_[i];
    }
    thread_local CallerTimes caller;
    const std::optional<RunTimes> own = caller.clock.read();
    // A caller's figures since its own last look, if that was recent: a thread that called long ago may have
    // run anything since.
    const bool recent = caller.pool == this && now - caller.at <= 10 * kLookNanoseconds;
    if (own && recent) since += *own - caller.last;
    const bool judged = since.running + since.waiting >= kEvidenceNanoseconds;
    // With too little to judge, the figures add up until a later look.
    if (own && (judged || !recent)) {
        caller.pool = this;
        caller.at = now;
        caller.last = *own;
    }
    if (!judged) return;
    for (std::size_t i = 0; i < workers.size(); ++i) {
        if (workers[i]) lastWorkerTimes_[i] = *workers[i];
    }
    const std::size_t most = threads_.size() + 1;
    width_.store(widthAfter(width_.load(std::memory_order_relaxed), most, since), std::memory_order_relaxed);
}

void ThreadPool::work(Job& job) {
    for (;;) {
        const std::int64_t index = job.next.fetch_add(1, std::memory_order_relaxed);
        if (index >= job.chunks) return;
        const std::int64_t begin = index * job.chunk;
        try {
            job.call(job.body, begin, std::min(job.count, begin + job.chunk));
        } catch (...) {
            const std::lock_guard lock(job.mutex);
            if (!job.error) job.error = std::current_exception();
        }
        if (job.done.fetch_add(1, std::memory_order_acq_rel) + 1 == job.chunks) {
            // Taking the mutex orders this wake-up after the caller's check of `done`, or before its wait.
            const std::lock_guard lock(job.mutex);
            job.finished.notify_all();
        }
    }
}

void ThreadPool::run(std::int64_t count, std::int64_t grain, void* body, Trampoline call, bool dynamic) {
    if (follow_.load(std::memory_order_relaxed)) followContention();
    grain = std::max<std::int64_t>(grain, 1);
    const auto most = static_cast<std::int64_t>(concurrency());
    const std::int64_t pieces = (count + grain - 1) / grain;
    const std::int64_t chunks = dynamic ? pieces : std::min(pieces, most);
    if (chunks <= 1 || most <= 1) {
        const std::int64_t chunk = dynamic ? grain : count;
        for (std::int64_t begin = 0; begin < count; begin += chunk) call(body, begin, std::min(count, begin + chunk));
        return;
    }
    const auto job = std::make_shared<Job>();
    job->body = body;
    job->call = call;
    job->count = count;
    job->chunk = dynamic ? grain : (count + chunks - 1) / chunks;
    job->chunks = (count + job->chunk - 1) / job->chunk;
    job->wanted = static_cast<std::size_t>(std::min(job->chunks, most) - 1);
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(job);
        queued_.store(queue_.size(), std::memory_order_release);
    }
    for (std::size_t i = 0; i < job->wanted; ++i) wake_.notify_one();
    work(*job);
    {
        // Every range is taken: workers that have not joined yet need not.
        const std::lock_guard lock(mutex_);
        const auto queued = std::find(queue_.begin(), queue_.end(), job);
        if (queued != queue_.end()) queue_.erase(queued);
        queued_.store(queue_.size(), std::memory_order_release);
    }
    const auto finished = [&job] { return job->done.load(std::memory_order_acquire) == job->chunks; };
    if (!finished() && spinning()) spinUntil(finished);
    {
        std::unique_lock lock(job->mutex);
        job->finished.wait(lock, [&job] { return job->done.load(std::memory_order_acquire) == job->chunks; });
    }
    if (job->error) std::rethrow_exception(job->error);
}

void ThreadPool::workerLoop(std::size_t index) {
    const ThreadRunTimes times;
    workerTimes_[index].store(&times, std::memory_order_release);
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) {
            lock.unlock();
            // Under the look's mutex: a look that found these figures has read them before they go.
            const std::lock_guard look(lookMutex_);
            workerTimes_[index].store(nullptr, std::memory_order_release);
            return;
        }
        std::shared_ptr<Job> job = queue_.front();
        if (++job->joined >= job->wanted) queue_.pop_front();
        queued_.store(queue_.size(), std::memory_order_release);
        lock.unlock();
        work(*job);
        job.reset();
        if (spinning()) spinUntil([this] { return queued_.load(std::memory_order_acquire) > 0; });
        lock.lock();
    }
}

}  // namespace sonoscribe::mil
