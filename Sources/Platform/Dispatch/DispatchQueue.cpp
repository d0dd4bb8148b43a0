#include "Platform/Dispatch/DispatchQueue.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tallowin {

namespace {

// Thread names hold 15 bytes; the end of a reverse-DNS label is the telling part, cut at a dot.
void nameCurrentThread(const std::string& label) {
    constexpr std::size_t kMaxName = 15;
    std::string name = label;
    if (name.size() > kMaxName) {
        name = name.substr(name.size() - kMaxName);
        if (const auto dot = name.find('.'); dot != std::string::npos) {
            name.erase(0, dot + 1);
        }
    }
    if (!name.empty()) {
        ::pthread_setname_np(::pthread_self(), name.c_str());
    }
}

void applyQoS(DispatchQoS qos) {
    if (qos != DispatchQoS::utility) {
        return;
    }
    // Utility work yields to the capture and synthesis threads without starving: five nice steps down.
    constexpr int kUtilityNiceOffset = 5;
    const id_t thread = static_cast<id_t>(::gettid());
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, thread);
    if (errno == 0) {
        (void)::setpriority(PRIO_PROCESS, thread, current + kUtilityNiceOffset);
    }
}

}  // namespace

DispatchQueue::DispatchQueue(std::string label, DispatchQoS qos)
    : label_(std::move(label)), worker_([this, qos] { runWorker(qos); }) {}

DispatchQueue::~DispatchQueue() {
    if (isCurrent()) {
        // Joining our own thread cannot succeed; this is a programming error in the owner.
        std::fprintf(stderr, "DispatchQueue %s destroyed on its own thread\n", label_.c_str());
        std::abort();
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    worker_.join();
}

void DispatchQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void DispatchQueue::asyncAt(Clock::time_point deadline, std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        timed_.push(Timed{deadline, nextSequence_++, std::move(work)});
    }
    wake_.notify_one();
}

void DispatchQueue::requireNotCurrent() const {
    if (isCurrent()) {
        throw std::logic_error("DispatchQueue::sync called on its own queue (" + label_ + ")");
    }
}

void DispatchQueue::runWorker(DispatchQoS qos) {
    nameCurrentThread(label_);
    applyQoS(qos);
    std::unique_lock lock(mutex_);
    for (;;) {
        // Timed items that are due join the ready items in deadline order.
        const auto now = Clock::now();
        while (!timed_.empty() && timed_.top().deadline <= now) {
            ready_.push_back(std::move(const_cast<Timed&>(timed_.top()).work));
            timed_.pop();
        }
        if (!ready_.empty()) {
            std::function<void()> work = std::move(ready_.front());
            ready_.pop_front();
            lock.unlock();
            work();
            work = nullptr;  // captured state dies outside the lock too
            lock.lock();
            continue;
        }
        if (stopping_) {
            break;
        }
        if (timed_.empty()) {
            wake_.wait(lock);
        } else {
            wake_.wait_until(lock, timed_.top().deadline);
        }
    }
    // Dropped timed items may hold state whose destructor takes locks; release them unlocked.
    auto dropped = std::move(timed_);
    lock.unlock();
}

}  // namespace tallowin
