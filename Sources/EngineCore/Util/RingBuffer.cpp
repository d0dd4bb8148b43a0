/*
 * A fixed vector is used circularly: head_ is the oldest held sample and count_ how many follow
 * it. append drops the oldest samples to fit new ones, advance and popWindow consume from the
 * front, and blockMeanSquares and windowMeanSquare read energy without consuming. Each public
 * method takes lock_; copyOut and sumOfSquares rely on a caller holding it.
 */
#include "EngineCore/Util/RingBuffer.hpp"

#include <algorithm>

#include "EngineCore/Util/Precondition.hpp"
#include "EngineCore/Util/VectorMath.hpp"

namespace tallowin {

RingBuffer::RingBuffer(std::int64_t capacity) {
    precondition(capacity >= 1, "RingBuffer capacity must be at least 1");
    // Storage is never resized afterwards, so append only copies.
    storage_.assign(static_cast<std::size_t>(capacity), 0.0f);
}

std::int64_t RingBuffer::availableSamples() const {
    std::lock_guard guard(lock_);
    return count_;
}

std::int64_t RingBuffer::droppedSamples() const {
    std::lock_guard guard(lock_);
    return dropped_;
}

void RingBuffer::append(const float* samples, std::int64_t n) {
    if (n <= 0) {
        return;
    }
    std::lock_guard guard(lock_);
    const std::int64_t cap = capacity();
    // Only the newest capacity samples can survive: everything held and the rest of the input count as dropped.
    if (n >= cap) {
        // For example, capacity 8 holding 3 and appending 10: 3 + 10 - 8 = 5 dropped, the 3 held
        // plus the first 2 input samples.
        dropped_ += count_ + n - cap;
        std::copy_n(samples + (n - cap), cap, storage_.begin());
        head_ = 0;
        count_ = cap;
        return;
    }
    const std::int64_t write = (head_ + count_) % cap;
    // The oldest samples make room first, so the new ones always fit.
    if (const std::int64_t overflow = count_ + n - cap; overflow > 0) {
        dropped_ += overflow;
        head_ = (head_ + overflow) % cap;
        count_ = cap - n;
    }
    // The input is split at the end of storage; the second copy is empty when it fits before the
    // end.
    const std::int64_t first = std::min(n, cap - write);
    std::copy_n(samples, first, storage_.begin() + write);
    std::copy_n(samples + first, n - first, storage_.begin());
    count_ += n;
}

void RingBuffer::advance(std::int64_t n) {
    if (n <= 0) {
        return;
    }
    std::lock_guard guard(lock_);
    // Asking for more than is held just empties the ring.
    const std::int64_t m = std::min(n, count_);
    head_ = (head_ + m) % capacity();
    count_ -= m;
}

// n must not exceed count_; the copy wraps past the end of storage like append.
void RingBuffer::copyOut(std::int64_t n, float* out) const {
    const std::int64_t first = std::min(n, capacity() - head_);
    std::copy_n(storage_.begin() + head_, first, out);
    std::copy_n(storage_.begin(), n - first, out + first);
}

std::optional<std::vector<float>> RingBuffer::popWindow(std::int64_t n, std::int64_t advance) {
    // Checked before locking; a violation aborts the process.
    precondition(advance >= 0 && advance <= n, "RingBuffer::popWindow needs 0 <= advance <= count");
    std::lock_guard guard(lock_);
    if (count_ < n) {
        return std::nullopt;
    }
    std::vector<float> window(static_cast<std::size_t>(n));
    copyOut(n, window.data());
    // advance <= n <= count_ keeps count_ non-negative.
    head_ = (head_ + advance) % capacity();
    count_ -= advance;
    return window;
}

double RingBuffer::sumOfSquares(std::int64_t offset, std::int64_t n) const {
    const std::int64_t cap = capacity();
    // offset + n must stay within count_, or stale storage is summed.
    const std::int64_t start = (head_ + offset) % cap;
    const std::int64_t first = std::min(n, cap - start);
    // The span may wrap past the end of storage, so it is summed in two contiguous parts.
    double sum = meanSquare(storage_.data() + start, static_cast<std::size_t>(first)) * static_cast<double>(first);
    if (n > first) {
        sum += meanSquare(storage_.data(), static_cast<std::size_t>(n - first)) * static_cast<double>(n - first);
    }
    return sum;
}

std::vector<float> RingBuffer::blockMeanSquares(std::int64_t blockSize, std::int64_t startOffset,
                                                std::int64_t maxBlocks) const {
    std::vector<float> result;
    if (blockSize <= 0 || maxBlocks <= 0 || startOffset < 0) {
        return result;
    }
    std::lock_guard guard(lock_);
    if (startOffset >= count_) {
        return result;
    }
    // Trailing partial blocks are left out: count 1000, offset 100, block 256 gives 3 blocks
    // covering 768 samples, and the remaining 132 are ignored.
    const std::int64_t blocks = std::min((count_ - startOffset) / blockSize, maxBlocks);
    result.reserve(static_cast<std::size_t>(std::max<std::int64_t>(blocks, 0)));
    for (std::int64_t i = 0; i < blocks; ++i) {
        const double sum = sumOfSquares(startOffset + i * blockSize, blockSize);
        result.push_back(static_cast<float>(sum / static_cast<double>(blockSize)));
    }
    return result;
}

std::optional<float> RingBuffer::windowMeanSquare(std::int64_t n) const {
    std::lock_guard guard(lock_);
    if (n < 1 || count_ < n) {
        return std::nullopt;
    }
    // Summed in double and narrowed to float only for the result.
    return static_cast<float>(sumOfSquares(0, n) / static_cast<double>(n));
}

std::vector<float> RingBuffer::drainAll() {
    std::lock_guard guard(lock_);
    // An empty ring gives an empty vector.
    std::vector<float> all(static_cast<std::size_t>(count_));
    copyOut(count_, all.data());
    // head_ resets to 0; dropped_ is untouched.
    head_ = 0;
    count_ = 0;
    return all;
}

}  // namespace tallowin
