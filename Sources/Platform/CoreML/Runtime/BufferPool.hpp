#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace sonoscribe::mil {

// Tensor storage kept between predictions: a model run again with the same shapes takes every buffer from
// here and allocates nothing. A buffer is free again once no tensor refers to it, whichever thread drops
// the last one. The pool keeps at most twice the most it ever had in use at once.
//
// Tensor::allocate draws from the pool made current on its thread by a Scope; without one it allocates.
class BufferPool {
public:
    // Storage of at least `bytes` bytes (at least one), shared with the pool.
    std::shared_ptr<std::byte[]> acquire(std::size_t bytes);

    // Bytes the pool holds, in use or free.
    std::size_t heldBytes() const;

    // The pool Tensor::allocate uses on this thread while the scope lives; scopes nest.
    class Scope {
    public:
        explicit Scope(BufferPool& pool);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        BufferPool* previous_;
    };

    // The pool current on this thread, or null.
    static BufferPool* current();

private:
    struct Buffer {
        std::shared_ptr<std::byte[]> storage;
        std::size_t capacity = 0;
        // True while references handed out live; cleared with release order by the thread that drops the
        // last one, so that an acquire load here sees its reads and writes done.
        std::shared_ptr<std::atomic<bool>> leased;
    };

    static std::shared_ptr<std::byte[]> lease(Buffer& buffer);

    mutable std::mutex mutex_;
    std::vector<Buffer> buffers_;
    std::size_t peakInUse_ = 0;
};

}  // namespace sonoscribe::mil
