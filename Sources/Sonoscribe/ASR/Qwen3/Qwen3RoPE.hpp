#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace sonoscribe {

// Rotary cos/sin rows for the Qwen3 decoder, precomputed for the 512 positions its state holds and computed on
// demand beyond. A row is the 64 frequencies' values followed by the same 64 again (the rotate-half layout).
//
// Immutable after construction; copies share the tables and any number of threads may read at once.
class Qwen3RoPE {
public:
    static constexpr int headDim = 128;
    static constexpr int maxPosition = 512;
    // Cosines and sines, position-major.
    using Rows = std::pair<std::vector<float>, std::vector<float>>;

    Qwen3RoPE();

    // Positions s ... s + n - 1; from the tables when they all lie inside, else every row computed.
    Rows computeRange(std::int64_t startPosition, std::int64_t count) const;
    // One position's 128 cosines and 128 sines into the caller's buffers; allocates nothing inside the table.
    void fill(std::int64_t position, float* cosPtr, float* sinPtr) const;
    Rows compute(std::int64_t position) const;

    const std::array<float, headDim / 2>& invFreq() const { return tables_->invFreq; }

private:
    struct Tables {
        std::array<float, headDim / 2> invFreq{};
        std::vector<float> cosTable;  // maxPosition × headDim
        std::vector<float> sinTable;
    };

    void computeRow(std::int64_t position, float* cosRow, float* sinRow) const;
    Rows computeDynamic(std::int64_t position) const;
    Rows computeRangeDynamic(std::int64_t startPosition, std::int64_t count) const;

    std::shared_ptr<const Tables> tables_;
};

}  // namespace sonoscribe
