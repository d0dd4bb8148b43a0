#pragma once

#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "Platform/Dispatch/DispatchQueue.hpp"

namespace tallowin {

// One engine's recognition jobs, run strictly one at a time in submission order on the queue's own thread,
// whichever thread submitted them. A failed job reaches only its submitter; the next job starts at once.
// Destruction runs the jobs already submitted, then joins the thread.
class TranscribeQueue {
public:
    TranscribeQueue();

    // Queues job behind every job submitted before; the future carries its result or error.
    template <typename Job>
    std::future<std::invoke_result_t<Job&>> submit(Job job) {
        using Result = std::invoke_result_t<Job&>;
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(job));
        std::future<Result> result = task->get_future();
        // A packaged task keeps its job's error for the submitter; nothing escapes onto the queue.
        queue_.async([task] { (*task)(); });
        return result;
    }

    // Submits job and waits for its result, or throws its error.
    template <typename Job>
    std::invoke_result_t<Job&> run(Job job) {
        return submit(std::move(job)).get();
    }

private:
    DispatchQueue queue_;
};

}  // namespace tallowin
