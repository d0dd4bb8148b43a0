#include "Platform/CoreML/Runtime/ThreadPool.hpp"

#include <cblas.h>

#include <algorithm>
#include <exception>

namespace sonoscribe::mil {

namespace {

// Before main, so that every thread of the process that calls BLAS (the pool's, a recogniser's, a caller's that
// never touches the pool) finds it on one thread. The setting is process-wide in OpenBLAS's threaded builds.
[[maybe_unused]] const bool blasOnCallingThread = [] {
    openblas_set_num_threads(1);
    return true;
}();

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

ThreadPool::ThreadPool(std::size_t workers) : concurrency_(workers + 1) {
    threads_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { workerLoop(); });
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
    }());
    return pool;
}

void ThreadPool::setConcurrency(std::size_t threads) {
    concurrency_.store(std::clamp<std::size_t>(threads, 1, threads_.size() + 1), std::memory_order_relaxed);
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
    }
    for (std::size_t i = 0; i < job->wanted; ++i) wake_.notify_one();
    work(*job);
    {
        // Every range is taken: workers that have not joined yet need not.
        const std::lock_guard lock(mutex_);
        const auto queued = std::find(queue_.begin(), queue_.end(), job);
        if (queued != queue_.end()) queue_.erase(queued);
    }
    {
        std::unique_lock lock(job->mutex);
        job->finished.wait(lock, [&job] { return job->done.load(std::memory_order_acquire) == job->chunks; });
    }
    if (job->error) std::rethrow_exception(job->error);
}

void ThreadPool::workerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        std::shared_ptr<Job> job = queue_.front();
        if (++job->joined >= job->wanted) queue_.pop_front();
        lock.unlock();
        work(*job);
        job.reset();
        lock.lock();
    }
}

}  // namespace sonoscribe::mil
