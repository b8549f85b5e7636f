// Forest proximity: Hamming distances between rows of leaf ids, and k-medoids on a
// precomputed distance matrix.
//
// Leaf distances: entry (i, j) = (number of trees in which row i of `a` and row j of `b`
// fall into different leaves) / (number of trees), the same double as SciPy's and
// scikit-learn's "hamming" metric.  Leaf ids are recoded per tree to small integers (the
// reference rows' distinct ids; ids of `a` not among them get a code of their own), so
// that the comparisons run over bytes in cache-sized blocks, in parallel over the rows.
//
// k-medoids, on an m x m matrix d (d[o * m + c] = distance of point o to point c):
//  - BUILD: the first medoid minimises the total distance; each further one maximises the
//    total gain over the current nearest-medoid distances (first index on ties);
//  - "pam": BUILD, then the best swap of a medoid with a non-medoid, repeated while it
//    lowers the total distance (by more than rounding noise).  The best swap of every
//    candidate is found in one pass over the points for all medoids at once (FastPAM1's
//    shared gains), so an iteration costs O(m^2) instead of O(k m^2);
//  - "alternate": BUILD, then assign every point to its nearest medoid and move each
//    medoid to the member that minimises the cluster's total distance, until no medoid
//    moves.
//
// Errors are std::invalid_argument; the Python boundary turns them into ValueError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx::proximity {

// out (n x m, row-major) = Hamming distances between the n rows of `a` and the m rows
// of `b`, both row-major with `trees` leaf ids per row.
void leaf_hamming(const std::int64_t* a, std::size_t n, const std::int64_t* b, std::size_t m,
                  std::size_t trees, double* out);

enum class Method : int { pam = 0, alternate = 1 };

struct KMedoids {
    std::vector<std::int64_t> medoids;  // point indices, in cluster-id order
    std::size_t iterations = 0;         // swaps ("pam") or re-centring rounds ("alternate")
    double cost = 0.0;                  // total distance of the points to their nearest medoid
};

// k-medoids of m points from their distance matrix (finite values); 1 <= k <= m.
KMedoids kmedoids(const double* d, std::size_t m, std::size_t k, Method method,
                  std::size_t max_iter);

}  // namespace qx::proximity
