#include "EngineCore/ASR/TranscribeQueue.hpp"

namespace tallowin {

TranscribeQueue::TranscribeQueue() : worker_([this] { work(); }) {}

TranscribeQueue::~TranscribeQueue() {
    {
        std::lock_guard guard(lock_);
        closing_ = true;
    }
    wake_.notify_one();
    worker_.join();
}

void TranscribeQueue::enqueue(std::function<void()> job) {
    {
        std::lock_guard guard(lock_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void TranscribeQueue::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [this] { return closing_ || !jobs_.empty(); });
            if (jobs_.empty()) {
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // A packaged task keeps its job's error for the submitter; nothing escapes to this thread.
        job();
    }
}

}  // namespace tallowin
