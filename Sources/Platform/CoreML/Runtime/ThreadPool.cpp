#include "Platform/CoreML/Runtime/ThreadPool.hpp"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <exception>

namespace sonoscribe::mil {

struct ThreadPool::Job {
    void* body = nullptr;
    Trampoline call = nullptr;
    std::int64_t count = 0;
    std::int64_t chunk = 0;
    std::int64_t chunks = 0;
    std::atomic<std::int64_t> next{0};
    int helpers = 0;  // workers inside work(); guarded by the pool's mutex
    std::mutex errorMutex;
    std::exception_ptr error;
};

ThreadPool::ThreadPool(std::size_t workers) {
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
        // Products are split over this pool; OpenBLAS's own threads would only compete with it.
        openblas_set_num_threads(1);
        const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
        return std::min(cores, kMaxConcurrency) - 1;
    }());
    return pool;
}

void ThreadPool::work(Job& job) {
    for (;;) {
        const std::int64_t index = job.next.fetch_add(1, std::memory_order_relaxed);
        if (index >= job.chunks) return;
        const std::int64_t begin = index * job.chunk;
        try {
            job.call(job.body, begin, std::min(job.count, begin + job.chunk));
        } catch (...) {
            const std::lock_guard lock(job.errorMutex);
            if (!job.error) job.error = std::current_exception();
        }
    }
}

void ThreadPool::run(std::int64_t count, std::int64_t grain, void* body, Trampoline call, bool dynamic) {
    grain = std::max<std::int64_t>(grain, 1);
    const auto most = static_cast<std::int64_t>(concurrency());
    const std::int64_t pieces = (count + grain - 1) / grain;
    const std::int64_t chunks = dynamic ? pieces : std::min(pieces, most);
    if (chunks <= 1) {
        call(body, 0, count);
        return;
    }
    Job job;
    job.body = body;
    job.call = call;
    job.count = count;
    job.chunk = dynamic ? grain : (count + chunks - 1) / chunks;
    job.chunks = (count + job.chunk - 1) / job.chunk;
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(&job);
    }
    for (std::int64_t i = 1; i < std::min(job.chunks, most); ++i) wake_.notify_one();
    work(job);
    {
        std::unique_lock lock(mutex_);
        const auto queued = std::find(queue_.begin(), queue_.end(), &job);
        if (queued != queue_.end()) queue_.erase(queued);
        finished_.wait(lock, [&job] { return job.helpers == 0; });
    }
    if (job.error) std::rethrow_exception(job.error);
}

void ThreadPool::workerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        Job* job = queue_.front();
        ++job->helpers;
        lock.unlock();
        work(*job);
        lock.lock();
        // Every range of the job is taken now: later workers look for other jobs.
        const auto queued = std::find(queue_.begin(), queue_.end(), job);
        if (queued != queue_.end()) queue_.erase(queued);
        if (--job->helpers == 0) finished_.notify_all();
    }
}

}  // namespace sonoscribe::mil
