// Sort-based two-sample statistics of many variables at once (KS statistic, Wasserstein-1).
//
// The variables are handled in groups.  For each group, passes over the rows (parallel
// over fixed row chunks) drop NaN and put every value of both samples into value buckets
// shared by both samples, chosen from a spread sample so that they hold similar counts.
// The distribution functions at the bucket ends follow from the counts; only the buckets
// whose inside can matter are sorted (in cache, the two samples merged within each):
// for KS those whose range could pass the extremes found at the bucket ends, for WD1
// those where F_x - F_y may change sign (elsewhere its integral follows from the
// bucket's counts and sums).  Buckets are independent, so the work of one variable
// spreads over all threads.  The results do not depend on the number of threads.
#pragma once

#include <cstddef>
#include <string>

#include "parallel.hpp"
#include "distances.hpp"

namespace qx::dist {

// `n` values of each variable: value i of variable j is data[j * var_stride + i * value_stride].
struct Matrix {
    const double* data;
    std::size_t n;
    std::size_t value_stride;
    std::size_t var_stride;
    double at(std::size_t var, std::size_t i) const { return data[var * var_stride + i * value_stride]; }
};

// A per-variable error: 0 none, 1 invalid_argument, 2 out_of_range, 3 other, 4 bad_alloc,
// 5 length_error.
struct Failure {
    int kind = 0;
    std::string what;
};

// Whether the sorted engine takes samples of these sizes (smaller ones are cheaper the
// plain way, and keep its exact arithmetic).
bool sorted_engine_applies(std::size_t nx, std::size_t ny);

// The KS statistic or the WD1 (after pooled standard scaling) of every variable
// vars[k] of x against the same variable of y, NaN dropped, into out[vars[k]].
// Failures go to failures[vars[k]] (the results of failing variables are unspecified).
void sorted_two_sample(Threads threads, const Matrix& x, const Matrix& y, const std::size_t* vars, std::size_t n_vars,
                       Metric metric, double* out, Failure* failures);

}  // namespace qx::dist
