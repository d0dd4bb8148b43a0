/*
 * Tests the C linkage entry point. It reads n row-major vectors of dim values, writes n - 1 merges
 * of four doubles into an output buffer of given capacity, and returns a status code. In the shown
 * cases, null pointers or zero dimensions give 1, sizes of 2^31 or beyond give 2, a short buffer
 * gives 3 and a NaN distance gives 5. Every failing call leaves the buffer as it was. Merge tables
 * are compared with hand-worked cases and with brute-force reference results.
 */
#include "FastClusterWrapper/FastClusterWrapper.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "ClusteringReference.hpp"

namespace sonoscribe {
namespace {

// Sentinel fill, so a test can tell whether any output entry was written.
constexpr double untouched = -7.5;

// The buffer has exactly the required capacity, and the call must return status 0.
std::vector<double> linkage(const std::vector<double>& data, std::uint64_t n, std::uint64_t dim) {
    std::vector<double> out(4 * (n - 1), untouched);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), n, dim, out.data(), out.size()), 0u);
    return out;
}

// Null data is reported before n is looked at, and a null output even when n is 0. A single vector
// needs no merge, so capacity 0 succeeds. The third point, (3, NaN), makes a distance NaN.
TEST(FastClusterLinkage, StatusesComeInTheirOrderAndLeaveTheOutputUntouched) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> points{0, 0, 1, 1, 3, nan};
    // Sizes from 2^31 up are refused, for n and for dim alike.
    const std::uint64_t big = std::uint64_t{1} << 31;
    struct Case {
        const char* name;
        const double* data;
        std::uint64_t n, dim, capacity;
        bool nullOut;
        std::uint32_t status;
    };
    const Case cases[] = {
        {"null data before n", nullptr, 0, 1, 0, false, 1},
        {"null out even when n is 0", points.data(), 0, 1, 0, true, 1},
        {"no vectors", points.data(), 0, 0, 0, false, 0},
        {"no dimensions", points.data(), 2, 0, 4, false, 1},
        {"n of 2^31", points.data(), big, 1, 0, false, 2},
        {"dim of 2^31", points.data(), 2, big, 4, false, 2},
        {"centroid store beyond the address range", points.data(), big - 1, big - 1, ~std::uint64_t{0}, false, 2},
        {"capacity 7 for 3 vectors", points.data(), 3, 2, 7, false, 3},
        {"one vector, capacity 0", points.data(), 1, 2, 0, false, 0},
        {"a NaN distance", points.data(), 3, 2, 8, false, 5},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<double> out(8, untouched);
        EXPECT_EQ(fastcluster_compute_centroid_linkage(row.data, row.n, row.dim, row.nullOut ? nullptr : out.data(),
                                                       row.capacity),
                  row.status);
        // The sentinel check runs for every row, including the successful ones that need no
        // merges.
        EXPECT_EQ(out, std::vector<double>(8, untouched));
    }
}

// Distances are Euclidean, and merges are listed in the order they happen. For 0, 1, 10, 11:
// points 0 and 1 merge at 1 into node 4, points 2 and 3 merge at 1 into node 5, then their
// centroids 0.5 and 10.5 merge at 10 with size 4.
TEST(FastClusterLinkage, MergeTablesInMergeOrder) {
    const double root2 = std::sqrt(2.0);
    struct Case {
        const char* name;
        std::vector<double> data;
        std::uint64_t n, dim;
        std::vector<double> table;
    };
    const Case cases[] = {
        {"two identical vectors", {0.6, 0.8, 0.6, 0.8}, 2, 2, {0, 1, 0, 2}},
        {"two orthogonal vectors", {1, 0, 0, 1}, 2, 2, {0, 1, root2, 2}},
        {"first and third equal", {1, 0, 0, 1, 1, 0}, 3, 2, {0, 2, 0, 2, 1, 3, root2, 3}},
        {"0, 1, 10, 11", {0, 1, 10, 11}, 4, 1, {0, 1, 1, 2, 2, 3, 1, 2, 4, 5, 10, 4}},
        // Equal keys: the heap top wins, the stale candidate of node 3 is recomputed from start.
        {"equal gaps", {0, 1, 2, 3}, 4, 1, {0, 1, 1, 2, 2, 3, 1, 2, 4, 5, 2, 4}},
        {"unit square", {0, 0, 1, 0, 0, 1, 1, 1}, 4, 2, {0, 1, 1, 2, 2, 3, 1, 2, 4, 5, 1, 4}},
        // The third point lies closer to the first pair's centroid than the pair's own distance.
        {"an inversion", {0, 0, 1, 0, 0.5, 0.9}, 3, 2, {0, 1, 1, 2, 2, 3, 0.9, 3}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const std::vector<double> table = linkage(row.data, row.n, row.dim);
        ASSERT_EQ(table.size(), row.table.size());
        for (std::size_t i = 0; i < table.size(); ++i) {
            EXPECT_NEAR(table[i], row.table[i], 1e-12) << "entry " << i;
        }
    }
}

// Each reference's points are flattened row-major, and dim is recovered as the flat size divided
// by the point count.
TEST(FastClusterLinkage, AgreesWithBruteForceCentroidLinkage) {
    for (const auto& reference : test::clusteringReference().at("linkage")) {
        std::vector<double> flat;
        for (const auto& point : reference.at("points")) {
            for (const auto& value : point) flat.push_back(value.get<double>());
        }
        const auto n = static_cast<std::uint64_t>(reference.at("points").size());
        SCOPED_TRACE(std::to_string(n) + " points");
        const std::vector<double> table = linkage(flat, n, flat.size() / n);
        const auto& merges = reference.at("merges");
        ASSERT_EQ(merges.size(), n - 1);
        for (std::size_t k = 0; k < merges.size(); ++k) {
            for (std::size_t column = 0; column < 4; ++column) {
                // Each of the four columns of every merge must match within 1e-12.
                EXPECT_NEAR(table[4 * k + column], merges[k][column].get<double>(), 1e-12)
                    << "merge " << k << " column " << column;
            }
        }
    }
}

}  // namespace
}  // namespace sonoscribe
