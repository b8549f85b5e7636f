// Block kernels of the streaming passes in vector lanes: the widest instruction set the
// processor has (AVX-512, AVX2 or the baseline) is picked once, at the first call.  They
// only compare and count, so every build gives the same results.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx::lanes {

// The most edges counts_at_or_above takes.
constexpr std::size_t kMaxEdges = 17;

// Over v[0..n): the smallest and the largest value (NaN left out) into lo / hi, which hold
// the values so far (start with +inf / -inf); added to counts[0] the values that are not
// NaN, to counts[1] the zeros and to counts[2] the zeros of negative sign.  (Of equal
// extremes the first is kept within a lane: a zero extreme of a column with zeros of both
// signs may have either sign.)
void extremes(const double* v, std::size_t n, double& lo, double& hi, std::int64_t* counts);

// Over v[0..n) and the ascending edges e[0..ne) (1 <= ne <= kMaxEdges): adds the number of
// values at or above e[j] to out[j] (j < ne), of the values above e[ne - 1] to out[ne] and of
// the values that are not NaN to out[ne + 1].
void counts_at_or_above(const double* v, std::size_t n, const double* e, std::size_t ne, std::int64_t* out);

}  // namespace qx::lanes
