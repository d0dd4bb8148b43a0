#include "Platform/CoreML/Runtime/BufferPool.hpp"

#include <algorithm>
#include <atomic>

namespace sonoscribe::mil {

namespace {

thread_local BufferPool* currentPool = nullptr;

// A free buffer serves a request it does not exceed by more than this much, so that small tensors do not
// pin large buffers.
bool fits(std::size_t capacity, std::size_t bytes) { return capacity >= bytes && capacity <= 2 * bytes + 256; }

}  // namespace

std::shared_ptr<std::byte[]> BufferPool::acquire(std::size_t bytes) {
    bytes = std::max<std::size_t>(bytes, 1);
    const std::lock_guard lock(mutex_);
    Buffer* best = nullptr;
    std::size_t inUse = 0;
    std::size_t held = 0;
    for (Buffer& buffer : buffers_) {
        held += buffer.capacity;
        // Only the pool hands out references, under this lock, so a count of one stays one.
        if (buffer.storage.use_count() != 1) {
            inUse += buffer.capacity;
        } else if (fits(buffer.capacity, bytes) && (!best || buffer.capacity < best->capacity)) {
            best = &buffer;
        }
    }
    if (best) {
        // Pairs with the release of the thread that dropped the last reference: its reads are done.
        std::atomic_thread_fence(std::memory_order_acquire);
        peakInUse_ = std::max(peakInUse_, inUse + best->capacity);
        return best->storage;
    }
    peakInUse_ = std::max(peakInUse_, inUse + bytes);
    // Keep at most twice the peak: free buffers of shapes no longer seen go first, largest first.
    held += bytes;
    if (held > 2 * peakInUse_) {
        std::sort(buffers_.begin(), buffers_.end(),
                  [](const Buffer& a, const Buffer& b) { return a.capacity > b.capacity; });
        for (auto it = buffers_.begin(); it != buffers_.end() && held > 2 * peakInUse_;) {
            if (it->storage.use_count() == 1) {
                held -= it->capacity;
                it = buffers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    Buffer buffer{std::shared_ptr<std::byte[]>(new std::byte[bytes]), bytes};
    buffers_.push_back(buffer);
    return buffer.storage;
}

std::size_t BufferPool::heldBytes() const {
    const std::lock_guard lock(mutex_);
    std::size_t held = 0;
    for (const Buffer& buffer : buffers_) held += buffer.capacity;
    return held;
}

BufferPool::Scope::Scope(BufferPool& pool) : previous_(currentPool) { currentPool = &pool; }

BufferPool::Scope::~Scope() { currentPool = previous_; }

BufferPool* BufferPool::current() { return currentPool; }

}  // namespace sonoscribe::mil
