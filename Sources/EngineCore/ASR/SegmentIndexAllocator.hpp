#pragma once

#include <cstdint>
#include <mutex>

namespace tallowin {

// The session's segment numbers, from 0, shared by both channels' transcribers.
class SegmentIndexAllocator {
public:
    std::int64_t allocate() {
        std::lock_guard guard(lock_);
        return next_++;
    }

    std::int64_t count() const {
        std::lock_guard guard(lock_);
        return next_;
    }

private:
    mutable std::mutex lock_;
    std::int64_t next_ = 0;
};

}  // namespace tallowin
