#pragma once

#include <atomic>
#include <memory>
#include <stdexcept>

namespace sonoscribe {

// Thrown by long computations that noticed their cancellation.
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("The operation was cancelled.") {}
};

// Shared flag by which the owner of a long computation asks it to stop; copies share the flag.
// A default token is never cancelled.
class CancellationToken {
public:
    CancellationToken() = default;
    static CancellationToken make() {
        CancellationToken token;
        token.flag_ = std::make_shared<std::atomic<bool>>(false);
        return token;
    }

    void cancel() const noexcept {
        if (flag_) {
            flag_->store(true, std::memory_order_relaxed);
        }
    }
    bool isCancelled() const noexcept { return flag_ && flag_->load(std::memory_order_relaxed); }
    void checkCancellation() const {
        if (isCancelled()) {
            throw CancellationError();
        }
    }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace sonoscribe
