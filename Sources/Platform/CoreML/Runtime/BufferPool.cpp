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
        // Only the pool hands out references, under this lock, so a buffer seen free stays free.
        if (buffer.leased->load(std::memory_order_acquire)) {
            inUse += buffer.capacity;
        } else if (fits(buffer.capacity, bytes) && (!best || buffer.capacity < best->capacity)) {
            best = &buffer;
        }
    }
    if (best) {
        peakInUse_ = std::max(peakInUse_, inUse + best->capacity);
        return lease(*best);
    }
    peakInUse_ = std::max(peakInUse_, inUse + bytes);
    // Keep at most twice the peak: free buffers of shapes no longer seen go first, largest first.
    held += bytes;
    if (held > 2 * peakInUse_) {
        std::sort(buffers_.begin(), buffers_.end(),
                  [](const Buffer& a, const Buffer& b) { return a.capacity > b.capacity; });
        for (auto it = buffers_.begin(); it != buffers_.end() && held > 2 * peakInUse_;) {
            if (!it->leased->load(std::memory_order_acquire)) {
                held -= it->capacity;
                it = buffers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    buffers_.push_back({std::shared_ptr<std::byte[]>(new std::byte[bytes]), bytes,
                        std::make_shared<std::atomic<bool>>(false)});
    return lease(buffers_.back());
}

std::shared_ptr<std::byte[]> BufferPool::lease(Buffer& buffer) {
    buffer.leased->store(true, std::memory_order_relaxed);  // read only under the pool's lock until released
    // The handed-out references share one count of their own; the storage lives on while any of them does,
    // even if the pool drops the buffer or goes away first.
    return std::shared_ptr<std::byte[]>(buffer.storage.get(),
                                        [storage = buffer.storage, leased = buffer.leased](std::byte*) {
                                            leased->store(false, std::memory_order_release);
                                        });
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
