/*
 * Sums array sizes in 64-bit integers that stick at the maximum instead of wrapping, both in total
 * and per named field group, so that excess() can compare the total with limitBytes and name the
 * largest group.
 */
#include "Platform/Foundation/MemoryBudget.hpp"

#include <algorithm>
#include <limits>

namespace sonoscribe {

namespace {

constexpr std::int64_t kSaturated = std::numeric_limits<std::int64_t>::max();

std::int64_t saturatingSum(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? kSaturated : sum;
}

std::string bytesText(std::int64_t bytes) {
    // A saturated value is shown as a bound, because the true sum is no longer known.
    return bytes == kSaturated ? "more than " + std::to_string(kSaturated - 1) : std::to_string(bytes);
}

}  // namespace

std::int64_t MemoryBudget::bytesOf(std::span<const std::int64_t> shape, std::int64_t elementBytes) noexcept {
    std::int64_t bytes = std::max<std::int64_t>(elementBytes, 0);
    for (const std::int64_t dimension : shape) {
        // An empty or negative dimension makes the whole array empty, even after an earlier
        // overflow: {3, 0, 1<<40} gives 0.
        if (dimension <= 0) return 0;
        // Once saturated, later factors keep the maximum; {1<<32, 1<<32} with 4-byte elements
        // saturates.
        if (__builtin_mul_overflow(bytes, dimension, &bytes)) bytes = kSaturated;
    }
    return bytes;
}

void MemoryBudget::add(const std::string& fields, std::int64_t bytes) {
    bytes = std::max<std::int64_t>(bytes, 0);
    total_ = saturatingSum(total_, bytes);
    std::int64_t& share = shares_[fields];
    share = saturatingSum(share, bytes);
}

std::optional<std::string> MemoryBudget::excess() const {
    if (total_ <= limitBytes) return std::nullopt;
    // Reached only with a positive total, so shares_ is non-empty; max_element keeps the first of
    // equal shares, which is the lowest name in map order.
    const auto largest = std::max_element(shares_.begin(), shares_.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
    return "would take " + bytesText(total_) + " bytes, beyond the budget of " + std::to_string(limitBytes) +
           "; those sized by " + largest->first + " alone take " + bytesText(largest->second);
}

}  // namespace sonoscribe
