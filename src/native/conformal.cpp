#include "conformal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "parallel.hpp"

namespace qx::conformal {

namespace {

// Element-wise loops are memory bound: split them only when each chunk is large.
constexpr std::size_t elementwise_grain = 1 << 16;

template <class Fn>
void elementwise(std::size_t n, Fn&& fn) {
    parallel_chunks(n, chunk_count(n, elementwise_grain),
                    [&](std::size_t, std::size_t b, std::size_t e) {
                        for (std::size_t i = b; i < e; ++i) fn(i);
                    });
}

// NumPy's maximum: the first operand unless the second is larger (NaN wins either way).
inline double numpy_maximum(double a, double b) { return (a >= b || std::isnan(a)) ? a : b; }

}  // namespace

double linear_quantile(double* values, std::size_t n, double q) {
    if (!(q >= 0.0 && q <= 1.0)) throw std::invalid_argument("Quantiles must be in the range [0, 1]");
    if (n == 0) throw std::out_of_range("index -1 is out of bounds for axis 0 with size 0");
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(values[i])) return std::numeric_limits<double>::quiet_NaN();
    }
    const double index = static_cast<double>(n - 1) * q;
    std::size_t lo, hi;
    double gamma;
    if (index >= static_cast<double>(n - 1)) {
        // Past the last order statistic both neighbours are the largest value; NumPy's
        // gamma is then measured from the index -1.
        lo = hi = n - 1;
        gamma = index + 1.0;
    } else {
        const double floor_index = std::floor(index);
        lo = static_cast<std::size_t>(floor_index);
        hi = lo + 1;
        gamma = index - floor_index;
    }
    std::nth_element(values, values + lo, values + n);
    const double a = values[lo];
    const double b = hi == lo ? a : *std::min_element(values + lo + 1, values + n);
    const double diff = b - a;
    const double step = diff * gamma;
    double r = a + step;
    if (gamma >= 0.5) {
        const double back = diff * (1.0 - gamma);
        r = b - back;
    }
    return r;
}

double cqr_correction(const double* residual, const double* q_low, const double* q_high,
                      std::size_t n, double alpha) {
    if (n == 0) throw std::invalid_argument("the calibration sample has no validation rows");
    std::vector<double> scores(n);
    elementwise(n, [&](std::size_t i) {
        const double below = (residual[i] - q_low[i]) * -1.0;
        const double above = residual[i] - q_high[i];
        scores[i] = numpy_maximum(below, above);
    });
    double level = (1.0 - alpha) * static_cast<double>(n + 1) / static_cast<double>(n);
    if (level >= 1.0) level = 1.0;
    if (level <= 0.0) level = 0.0;
    return linear_quantile(scores.data(), n, level);
}

void cqr_intervals(const double* prediction, const double* q_low, const double* q_high,
                   const double* y, std::size_t n, double correction, double* low, double* high,
                   bool* covered, double* width) {
    elementwise(n, [&](std::size_t i) {
        const double lo = (prediction[i] + q_low[i]) - correction;
        const double hi = (prediction[i] + q_high[i]) + correction;
        low[i] = lo;
        high[i] = hi;
        covered[i] = (hi - y[i] >= 0.0) && (lo - y[i] <= 0.0);
        width[i] = std::fabs(hi - lo);
    });
}

double set_threshold(const double* y, const double* prob, std::size_t n, double alpha) {
    std::vector<double> scores(n);
    elementwise(n, [&](std::size_t i) { scores[i] = std::fabs(y[i] - prob[i]); });
    return linear_quantile(scores.data(), n, 1.0 - alpha);
}

void prediction_sets(const double* prob, std::size_t n, double threshold, bool single,
                     const std::int64_t* labels, std::uint8_t* codes, std::int64_t* width,
                     bool* covered) {
    if (labels) {
        // Checked in row order first, so that the error names the first bad label.
        for (std::size_t i = 0; i < n; ++i) {
            if (labels[i] < -2 || labels[i] > 1) {
                throw std::out_of_range("index " + std::to_string(labels[i]) +
                                        " is out of bounds for axis 1 with size 2");
            }
        }
    }
    elementwise(n, [&](std::size_t i) {
        const double p = prob[i];
        const double s0 = std::fabs(0.0 - p);
        const double s1 = single ? std::fabs(static_cast<double>(static_cast<float>(1.0 - p)))
                                 : std::fabs(1.0 - p);
        const bool in0 = s0 <= threshold;
        const bool in1 = s1 <= threshold;
        codes[i] = in0 ? (in1 ? 2 : 0) : (in1 ? 1 : 3);
        width[i] = static_cast<std::int64_t>(in0) + static_cast<std::int64_t>(in1);
        if (labels) {
            const std::int64_t k = labels[i] < 0 ? labels[i] + 2 : labels[i];
            covered[i] = k == 0 ? in0 : in1;
        }
    });
}

}  // namespace qx::conformal
