#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace sonoscribe {

// The arrays that numbers from outside size (model metadata and configurations, a bundle's declared shapes),
// added up before any of them is allocated. One budget holds them all, far above any real model (whose largest
// arrays take a few hundred megabytes), so that a hostile or broken file is refused instead of making the
// library ask for gigabytes. Sizes saturate: one beyond 64 bits is simply beyond the budget.
class MemoryBudget {
public:
    static constexpr std::int64_t limitBytes = std::int64_t{2} << 30;

    // Bytes of an array of that shape with elements of `elementBytes` (a negative dimension counts as 0).
    static std::int64_t bytesOf(std::span<const std::int64_t> shape, std::int64_t elementBytes) noexcept;
    static std::int64_t bytesOf(std::initializer_list<std::int64_t> shape, std::int64_t elementBytes) noexcept {
        return bytesOf(std::span(shape.begin(), shape.size()), elementBytes);
    }

    // Counts `bytes` under `fields`, the names of what sizes them.
    void add(const std::string& fields, std::int64_t bytes);
    void add(const std::string& fields, std::initializer_list<std::int64_t> shape, std::int64_t elementBytes) {
        add(fields, bytesOf(shape, elementBytes));
    }

    std::int64_t bytes() const noexcept { return total_; }

    // None within the budget; beyond it "would take N bytes, beyond the budget of 2147483648; those sized by F
    // alone take S", with F the fields whose arrays take the most (the first of equals in name order).
    std::optional<std::string> excess() const;

private:
    std::int64_t total_ = 0;
    std::map<std::string, std::int64_t> shares_;
};

}  // namespace sonoscribe
