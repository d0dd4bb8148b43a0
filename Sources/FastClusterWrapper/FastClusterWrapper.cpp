#include "FastClusterWrapper/FastClusterWrapper.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <utility>
#include <vector>

// The generic agglomerative algorithm for vector data: every cluster keeps a nearest-neighbour candidate among
// the active clusters numbered below it, candidates sit in a min-heap by squared distance, and a stale candidate
// (one merged away) is only recomputed when its cluster reaches the top of the heap. Every merge makes a new
// node with its own centroid, so the n x n distance matrix is never built.
//
// This file is compiled with -ffp-contract=off: the distances and centroids use std::fma exactly where the
// reference algorithm does, and nowhere else, so merge orders with ties come out the same on every machine.

namespace {

using Index = std::int64_t;

// A squared distance came out as NaN.
struct nan_error {};

std::size_t at(Index index) { return static_cast<std::size_t>(index); }

// The observations, the centroids of the merged nodes and their member counts; distances between any two nodes.
class CentroidDissimilarity {
public:
    CentroidDissimilarity(const double* data, Index n, Index dim)
        : data_(data), n_(n), dim_(dim), centroids_(at((n - 1) * dim), 0.0), members_(at(2 * n - 1), 0) {
        std::fill(members_.begin(), members_.begin() + n, 1);
    }

    // Squared Euclidean distance between nodes x and y.
    double operator()(Index x, Index y) const {
        const double* a = row(x);
        const double* b = row(y);
        double sum = 0.0;
        for (Index d = 0; d < dim_; ++d) {
            const double difference = a[d] - b[d];
            sum = std::fma(difference, difference, sum);
        }
        if (std::isnan(sum)) {
            throw nan_error{};
        }
        return sum;
    }

    // Writes the centroid of node `into`, the union of nodes a and b.
    void merge(Index a, Index b, Index into) {
        const double sizeA = static_cast<double>(members_[at(a)]);
        const double sizeB = static_cast<double>(members_[at(b)]);
        const double* xa = row(a);
        const double* xb = row(b);
        double* target = centroids_.data() + (into - n_) * dim_;
        for (Index d = 0; d < dim_; ++d) {
            target[d] = std::fma(xa[d], sizeA, xb[d] * sizeB) / (sizeA + sizeB);
        }
        members_[at(into)] = members_[at(a)] + members_[at(b)];
    }

private:
    const double* row(Index x) const { return x < n_ ? data_ + x * dim_ : centroids_.data() + (x - n_) * dim_; }

    const double* data_;
    Index n_;
    Index dim_;
    std::vector<double> centroids_;  // row k: node n + k
    std::vector<Index> members_;
};

// A min-heap of nodes ordered by keys[node]; positions map to nodes and nodes back to positions.
class binary_min_heap {
public:
    // Positions 0 ... size - 1 start out holding nodes 1 ... size.
    binary_min_heap(const double* keys, Index size, Index nodeCount)
        : keys_(keys), size_(size), nodeAt_(at(size)), positionOf_(at(nodeCount)) {
        for (Index p = 0; p < size; ++p) {
            nodeAt_[at(p)] = p + 1;
            positionOf_[at(p + 1)] = p;
        }
    }

    Index top() const { return nodeAt_[0]; }

    void heapify() {
        for (Index p = size_ / 2 - 1; p >= 0; --p) {
            siftDown(p);
        }
    }

    // The node's key has been raised (or kept): it can only move down.
    void keyRaised(Index node) { siftDown(positionOf_[at(node)]); }

    void remove(Index node) {
        const Index position = positionOf_[at(node)];
        --size_;
        if (position == size_) {
            return;
        }
        const Index moved = nodeAt_[at(size_)];
        place(moved, position);
        if (keys_[at(moved)] <= keys_[at(node)]) {
            siftUp(position);
        } else {
            siftDown(position);
        }
    }

    // `newNode` takes `oldNode`'s place; its key must already be stored.
    void replace(Index oldNode, Index newNode) {
        const Index position = positionOf_[at(oldNode)];
        place(newNode, position);
        if (keys_[at(newNode)] <= keys_[at(oldNode)]) {
            siftUp(position);
        } else {
            siftDown(position);
        }
    }

private:
    double key(Index position) const { return keys_[at(nodeAt_[at(position)])]; }

    void place(Index node, Index position) {
        nodeAt_[at(position)] = node;
        positionOf_[at(node)] = position;
    }

    void swap(Index p, Index q) {
        const Index nodeP = nodeAt_[at(p)];
        place(nodeAt_[at(q)], p);
        place(nodeP, q);
    }

    void siftUp(Index p) {
        while (p > 0) {
            const Index parent = (p - 1) / 2;
            if (!(key(p) < key(parent))) {
                return;
            }
            swap(p, parent);
            p = parent;
        }
    }

    void siftDown(Index p) {
        for (;;) {
            Index child = 2 * p + 1;
            if (child >= size_) {
                return;
            }
            if (key(child) < key(p)) {
                if (child + 1 < size_ && key(child + 1) < key(child)) {
                    ++child;
                }
            } else if (child + 1 < size_ && key(child + 1) < key(p)) {
                ++child;
            } else {
                return;
            }
            swap(p, child);
            p = child;
        }
    }

    const double* keys_;
    Index size_;
    std::vector<Index> nodeAt_;
    std::vector<Index> positionOf_;
};

struct Merge {
    Index a;
    Index b;
    double squaredDistance;
};

// n >= 2; `out` holds 4 (n - 1) doubles and is written only once every merge is known.
void centroidLinkage(const double* data, Index n, Index dim, double* out) {
    CentroidDissimilarity distance(data, n, dim);
    const Index root = 2 * n - 2;
    std::vector<Index> candidate(at(root), 0);
    std::vector<double> key(at(root), 0.0);

    // Active nodes in increasing order; a node is inactive once its successor is 0. Nodes not yet created sit
    // above every node a scan reaches, so listing them from the start does no harm.
    std::vector<Index> successor(at(2 * n));
    std::vector<Index> predecessor(at(2 * n));
    for (Index x = 0; x < 2 * n; ++x) {
        successor[at(x)] = x + 1;
        predecessor[at(x)] = x - 1;
    }
    Index start = 0;
    const auto deactivate = [&](Index x) {
        if (x == start) {
            start = successor[at(x)];
        } else {
            successor[at(predecessor[at(x)])] = successor[at(x)];
            predecessor[at(successor[at(x)])] = predecessor[at(x)];
        }
        successor[at(x)] = 0;
    };
    // The nearest active node below `x` (the first of equals), scanning from start.
    const auto nearestBelow = [&](Index x, double& nearest) {
        Index best = start;
        nearest = distance(start, x);
        for (Index j = successor[at(start)]; j < x; j = successor[at(j)]) {
            const double d = distance(j, x);
            if (d < nearest) {
                nearest = d;
                best = j;
            }
        }
        return best;
    };

    for (Index i = 1; i < n; ++i) {
        double nearest = std::numeric_limits<double>::infinity();
        Index best = 0;
        for (Index j = 0; j < i; ++j) {
            const double d = distance(i, j);
            if (d < nearest) {
                nearest = d;
                best = j;
            }
        }
        candidate[at(i)] = best;
        key[at(i)] = nearest;
    }
    binary_min_heap heap(key.data(), n - 1, root);
    heap.heapify();

    std::vector<Merge> merges;
    merges.reserve(at(n - 1));
    for (Index i = n; i <= root; ++i) {
        Index a = heap.top();
        while (successor[at(candidate[at(a)])] == 0) {
            candidate[at(a)] = nearestBelow(a, key[at(a)]);
            heap.keyRaised(a);
            a = heap.top();
        }
        const Index b = candidate[at(a)];
        deactivate(a);
        deactivate(b);
        merges.push_back({a, b, key[at(a)]});
        if (i < root) {
            distance.merge(a, b, i);
            candidate[at(i)] = nearestBelow(i, key[at(i)]);
            // The heap holds every active node but start, which may just have moved up to a former member.
            heap.remove(std::max(b, start));
            heap.replace(a, i);
        }
    }

    for (std::size_t k = 0; k < merges.size(); ++k) {
        const Merge& merge = merges[k];
        const auto size = [&](Index x) { return x < n ? 1.0 : out[4 * at(x - n) + 3]; };
        double* row = out + 4 * k;
        row[0] = static_cast<double>(std::min(merge.a, merge.b));
        row[1] = static_cast<double>(std::max(merge.a, merge.b));
        row[2] = std::sqrt(merge.squaredDistance);
        row[3] = size(merge.a) + size(merge.b);
    }
}

}  // namespace

extern "C" uint32_t fastcluster_compute_centroid_linkage(const double* data, uint64_t n, uint64_t dim, double* out,
                                                         uint64_t outCapacity) {
    try {
        if (data == nullptr || out == nullptr) {
            return 1;
        }
        if (n == 0) {
            return 0;
        }
        if (dim == 0) {
            return 1;
        }
        constexpr uint64_t nodeLimit = uint64_t{1} << 31;
        // Both products fit 64 bits below the node limit; the stores must also be addressable.
        constexpr uint64_t elementLimit = static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) /
                                          sizeof(double);
        if (n >= nodeLimit || dim >= nodeLimit || (n - 1) * dim > elementLimit || 4 * (n - 1) > elementLimit) {
            return 2;
        }
        if (outCapacity < 4 * (n - 1)) {
            return 3;
        }
        if (n == 1) {
            return 0;
        }
        centroidLinkage(data, static_cast<Index>(n), static_cast<Index>(dim), out);
        return 0;
    } catch (const std::bad_alloc&) {
        return 4;
    } catch (const nan_error&) {
        return 5;
    } catch (const std::exception&) {
        return 5;
    } catch (...) {
        return 255;
    }
}
