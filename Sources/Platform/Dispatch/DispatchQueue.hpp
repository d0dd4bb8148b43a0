#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace tallowin {

// How urgent a queue's work is. The worker thread's scheduling niceness follows it (best effort: an
// unprivileged process may only lower its priority, so userInitiated runs at the normal level).
enum class DispatchQoS { userInitiated, standard, utility };

// A serial queue: work items run one at a time, in submission order, on one worker thread the queue owns.
// Destruction runs every item already submitted with async, drops timed items not yet due, and joins the
// worker. Work items must not throw from async (the process terminates, as an escaping error would);
// sync hands an exception back to its caller.
class DispatchQueue {
public:
    using Clock = std::chrono::steady_clock;

    explicit DispatchQueue(std::string label, DispatchQoS qos = DispatchQoS::standard);
    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    const std::string& label() const { return label_; }

    // True when the caller runs on this queue's worker thread.
    bool isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }

    void async(std::function<void()> work);

    // Runs work on the queue once the clock reaches the deadline (after the items due before it).
    void asyncAt(Clock::time_point deadline, std::function<void()> work);

    // Runs work on the queue and waits for it; returns its result or rethrows its exception. Calling it from
    // the queue itself would wait forever, so that throws std::logic_error instead.
    template <typename Work>
    auto sync(Work&& work) -> std::invoke_result_t<Work&> {
        using Result = std::invoke_result_t<Work&>;
        requireNotCurrent();
        std::packaged_task<Result()> task(std::forward<Work>(work));
        std::future<Result> result = task.get_future();
        async([&task] { task(); });
        return result.get();
    }

private:
    struct Timed {
        Clock::time_point deadline;
        std::uint64_t sequence;
        std::function<void()> work;
        bool operator>(const Timed& other) const {
            return deadline != other.deadline ? deadline > other.deadline : sequence > other.sequence;
        }
    };

    void requireNotCurrent() const;
    void runWorker(DispatchQoS qos);

    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> ready_;
    std::priority_queue<Timed, std::vector<Timed>, std::greater<>> timed_;
    std::uint64_t nextSequence_ = 0;
    bool stopping_ = false;
    std::thread worker_;  // last: starts after every other member is built
};

}  // namespace tallowin
