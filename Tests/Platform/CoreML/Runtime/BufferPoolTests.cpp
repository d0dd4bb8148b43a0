#include "Platform/CoreML/Runtime/BufferPool.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "Platform/CoreML/Runtime/Tensor.hpp"

using namespace sonoscribe::mil;

TEST(BufferPool, TensorsOfARepeatedRunReuseTheFirstRunsBuffers) {
    BufferPool pool;
    const auto run = [&] {
        const BufferPool::Scope scope(pool);
        std::vector<const void*> seen;
        Tensor a = Tensor::allocate(DataType::Float32, {64, 64});
        Tensor b = Tensor::allocate(DataType::Float16, {1000});
        seen.push_back(a.rawData());
        seen.push_back(b.rawData());
        a = Tensor();  // freed mid-run: the next tensor of a fitting size takes its buffer
        Tensor c = Tensor::allocate(DataType::Int32, {60, 64});
        seen.push_back(c.rawData());
        EXPECT_EQ(seen[2], seen[0]);
        return seen;
    };
    const std::vector<const void*> first = run();
    const std::size_t held = pool.heldBytes();
    EXPECT_EQ(run(), first);
    EXPECT_EQ(pool.heldBytes(), held);
}

TEST(BufferPool, BuffersComeBackFromOtherThreadsAndStayBounded) {
    BufferPool pool;
    for (int round = 0; round < 20; ++round) {
        Tensor escaped;
        {
            const BufferPool::Scope scope(pool);
            escaped = Tensor::allocate(DataType::Float32, {1000 + 100 * round});
            Tensor other = Tensor::allocate(DataType::Float32, {10});
        }
        std::thread([moved = std::move(escaped)]() mutable { moved = Tensor(); }).join();
    }
    // Shapes that grew every round: what stays is within twice the most in use at once.
    EXPECT_LE(pool.heldBytes(), 2 * (2900 + 10) * sizeof(float) + 512);
    // Without a scope, tensors do not come from the pool.
    const std::size_t held = pool.heldBytes();
    Tensor outside = Tensor::allocate(DataType::Float32, {4096});
    EXPECT_EQ(pool.heldBytes(), held);
}
