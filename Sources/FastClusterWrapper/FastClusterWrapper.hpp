#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Builds the complete centroid-linkage dendrogram of `n` row-major vectors of `dim` doubles at `data` and writes
// it to `out` as n - 1 rows of four doubles, in merge order: the smaller and the larger merged node number (the
// observations are nodes 0 ... n - 1, merge k creates node n + k), the Euclidean distance between the two
// centroids, and the new cluster's size.
//
// Status: 0 success (n = 0 and n = 1 write nothing); 1 a null pointer, or n >= 1 with dim = 0; 2 n or dim of
// 2^31 or more, or working storage beyond the addressable range; 3 outCapacity below 4 * (n - 1); 4 out of
// memory; 5 a distance that is not a number, or another standard exception; 255 any other exception.
// On a non-zero status `out` is left untouched. Thread-safe; nothing is kept between calls.
uint32_t fastcluster_compute_centroid_linkage(const double* data, uint64_t n, uint64_t dim, double* out,
                                              uint64_t outCapacity);

#ifdef __cplusplus
}
#endif
