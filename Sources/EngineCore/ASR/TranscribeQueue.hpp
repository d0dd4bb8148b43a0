#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace tallowin {

// One engine's recognition jobs, run strictly one at a time in submission order on the queue's own thread,
// whichever thread submitted them. A failed job reaches only its submitter; the next job starts at once.
// Destruction runs the jobs already submitted, then joins the thread.
class TranscribeQueue {
public:
    TranscribeQueue();
    ~TranscribeQueue();

    TranscribeQueue(const TranscribeQueue&) = delete;
    TranscribeQueue& operator=(const TranscribeQueue&) = delete;

    // Queues job behind every job submitted before; the future carries its result or error.
    template <typename Job>
    std::future<std::invoke_result_t<Job&>> submit(Job job) {
        using Result = std::invoke_result_t<Job&>;
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(job));
        std::future<Result> result = task->get_future();
        enqueue([task] { (*task)(); });
        return result;
    }

    // Submits job and waits for its result, or throws its error.
    template <typename Job>
    std::invoke_result_t<Job&> run(Job job) {
        return submit(std::move(job)).get();
    }

private:
    void enqueue(std::function<void()> job);
    void work();

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool closing_ = false;
    std::thread worker_;
};

}  // namespace tallowin
