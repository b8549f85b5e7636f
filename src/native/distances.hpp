// Distances between two samples of one variable, one feature at a time or for all
// features of two data matrices at once (parallel over features).
//
// The numbers follow NumPy's and SciPy's own arithmetic closely, so that the Python
// layer gives the same results as the array-library formulation of each distance:
//  - PSI: bucket edges from the expected sample ("uniform": equal width between its
//    minimum and maximum; "quantile": its linear-interpolation percentiles; anything
//    else: the percentage points 0..100 themselves), counts with NumPy's histogram
//    rule (half-open buckets, last one closed, values outside not counted), shares over
//    the full sample length, empty shares floored to 1e-4, terms summed in NumPy's
//    pairwise order.  NaN follows NumPy's sort order (NaN is the largest value).
//  - KS: the two-sample Kolmogorov-Smirnov statistic, rounded to the nearest multiple
//    of 1/lcm(n1, n2) when both sizes are at most 10000 (where the exact p-value is used).
//  - WD1: the first Wasserstein distance after standard scaling of the pooled values.
//  - Energy distance: 2 * integral (F - G)^2 for one column (sort based), and the mean
//    pairwise Euclidean distances for several columns, without any n x m matrix.
//
// Errors are std::invalid_argument (a bad value) or std::out_of_range (an index that
// does not exist); the Python boundary turns them into ValueError and IndexError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "parallel.hpp"

namespace qx::dist {

enum class Bucketing : int { uniform = 0, quantile = 1, percent = 2 };
enum class Metric : int { psi = 0, wd1 = 1, ks = 2 };
// How a kernel sorts a sample: on its own thread, on all workers, or not at all
// (the caller hands it sorted values).
enum class Sorting : int { serial = 0, parallel = 1, presorted = 2 };

// Largest sample size for which the KS statistic is rounded to its exact rational value.
constexpr std::size_t ks_exact_max_n = 10000;

// Sum of n doubles in the order of NumPy's pairwise summation (np.sum of a 1-D array).
double numpy_sum(const double* a, std::size_t n);

// `n` values at data[0], data[stride], data[2 * stride], ...
struct Strided {
    const double* data;
    std::size_t n;
    std::size_t stride;
    double operator[](std::size_t i) const { return data[i * stride]; }
};

// PSI of `actual` against `expected`.  Shares are counts divided by the sample sizes
// (NaN values included in the sizes and never counted).  `scratch` is reused storage;
// `sorting` says how the quantile edges sort the expected sample.
double psi(Threads threads, Strided expected, Strided actual, Bucketing bucketing, std::int64_t buckets,
           std::vector<double>& scratch, Sorting sorting = Sorting::serial);

// A sample without NaN in run-length form: its distinct values in ascending order, the
// count of each, and the sample size.  With `unit`, `value` is simply the sorted
// sample (repeats included) and `count` is unused.
struct Runs {
    std::vector<double> value;
    std::vector<std::int64_t> count;
    std::size_t total = 0;
    bool unit = false;
    void clear() {
        value.clear();
        count.clear();
        total = 0;
        unit = false;
    }
};

// The KS statistic from the extremes of F_x - F_y over the pooled values (hi >= 0 >= lo),
// rounded to its exact rational value for sizes up to ks_exact_max_n.
double ks_from_extremes(double hi, double lo, std::size_t n1, std::size_t n2);

// Statistics of two non-empty samples in run-length form.
double ks_statistic(const Runs& x, const Runs& y);
double wasserstein1(const Runs& x, const Runs& y);
double energy_1d(const Runs& x, const Runs& y);

// One distance per variable of two data sets.  Variable j of X is the strided sample
// X.data + j * var_stride (likewise for Y).  NaN values are dropped from each sample
// first.  Runs in parallel over the variables (one variable: its sorts run in
// parallel); the error of the first failing variable (in variable order) is raised.
// `presorted`: every sample is sorted already (ascending, NaN last).
void distance_variables(const double* x, std::size_t nx, std::size_t x_value_stride,
                        std::size_t x_var_stride, const double* y, std::size_t ny,
                        std::size_t y_value_stride, std::size_t y_var_stride, std::size_t n_vars,
                        Metric metric, Bucketing bucketing, std::int64_t buckets, double* out,
                        bool presorted = false);

// PSI per variable without dropping NaN (the direct PSI operation); same layout.
void psi_variables(const double* e, std::size_t ne, std::size_t e_value_stride,
                   std::size_t e_var_stride, const double* a, std::size_t na,
                   std::size_t a_value_stride, std::size_t a_var_stride, std::size_t n_vars,
                   Bucketing bucketing, std::int64_t buckets, double* out);

// Energy distance 2 E|X - Y| - E|X - X'| - E|Y - Y'| of two row samples with `d`
// columns (row-major), every mean over all n^2 (m^2, n m) pairs, the zero self-pairs
// included.  NaN anywhere gives NaN.
double energy_distance(const double* x, std::size_t n, const double* y, std::size_t m,
                       std::size_t d);

}  // namespace qx::dist
