// Sorting float64 keys: a stable, parallel least-significant-digit radix sort.
//
// Doubles are mapped to unsigned integers that order as the numbers do (-0.0 and 0.0 as
// one key, every NaN after +inf), then sorted by 8-bit digits; a digit that all keys
// share is skipped.  The order equals NumPy's stable argsort (ties keep their positions,
// NaN last), whatever the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

// The key of a double: unsigned integers in the order of the numbers.
inline std::uint64_t sort_key(double v) {
    if (v != v) return ~std::uint64_t{0};  // NaN after everything
    if (v == 0.0) v = 0.0;                 // -0.0 and 0.0 alike
    std::uint64_t u;
    __builtin_memcpy(&u, &v, sizeof u);
    return (u >> 63) ? ~u : (u | (std::uint64_t{1} << 63));
}

// The double of a key made by sort_key (NaN for the NaN key).
inline double from_sort_key(std::uint64_t k) {
    if (k == ~std::uint64_t{0}) return __builtin_nan("");
    const std::uint64_t u = (k >> 63) ? (k & ~(std::uint64_t{1} << 63)) : ~k;
    double v;
    __builtin_memcpy(&v, &u, sizeof v);
    return v;
}

// order[0..n): the positions of values[0..n) (`stride` elements apart) in stable
// ascending order.
void argsort_f64(const double* values, std::size_t n, std::int64_t stride, std::int64_t* order);

// keys[0..n) sorted ascending in place; `scratch` holds n keys.
void sort_keys(std::uint64_t* keys, std::size_t n, std::uint64_t* scratch);

}  // namespace qx
