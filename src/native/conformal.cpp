#include "conformal.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "parallel.hpp"
#include "scratch.hpp"

namespace qx::conformal {

namespace {

// Element-wise loops are memory bound: split them only when each chunk is large.
constexpr std::size_t elementwise_grain = 1 << 16;

template <class Fn>
void elementwise(Threads threads, std::size_t n, Fn&& fn) {
    parallel_chunks(threads, n, chunk_count(threads, n, elementwise_grain),
                    [&](std::size_t, std::size_t b, std::size_t e) {
                        for (std::size_t i = b; i < e; ++i) fn(i);
                    });
}

// NumPy's maximum: the first operand unless the second is larger (NaN wins either way).
inline double numpy_maximum(double a, double b) { return (a >= b || std::isnan(a)) ? a : b; }

// NumPy's "linear" quantile at level q of the n values score(0), ..., score(n - 1).
//
// The values are never stored whole when the sample is large: a sorted sample of them
// gives bounds around the two ranks needed, one parallel pass counts the values below the
// band and keeps those inside it, and the ranks are selected from the band.  When the
// ranks fall outside the band (or for small samples) every value is stored and selected
// from.  Either way the two order statistics are exact.
// `work` holds room for n values (the selection's own copies).
template <class Score>
double quantile_of(Threads threads, std::size_t n, Score&& score, double q, double* work) {
    if (!(q >= 0.0 && q <= 1.0)) throw std::invalid_argument("Quantiles must be in the range [0, 1]");
    if (n == 0) throw std::out_of_range("index -1 is out of bounds for axis 0 with size 0");
    const double nan = std::numeric_limits<double>::quiet_NaN();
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

    double a = 0.0, b = 0.0;
    auto select = [&](double* v, std::size_t len, std::size_t k) {
        std::nth_element(v, v + k, v + len);
        a = v[k];
        b = hi == lo ? a : *std::min_element(v + k + 1, v + len);
    };
    auto select_all = [&]() {
        double* all = work;
        bool has_nan = false;
        for (std::size_t i = 0; i < n; ++i) {
            all[i] = score(i);
            has_nan = has_nan || std::isnan(all[i]);
        }
        if (has_nan) return false;
        select(all, n, lo);
        return true;
    };

    constexpr std::size_t small = std::size_t{1} << 16, s = 4096, margin = 256;
    if (n < small) {
        if (!select_all()) return nan;
    } else {
        std::vector<double> sample(s);
        for (std::size_t i = 0; i < s; ++i) {
            sample[i] = score(i * (n / s));
            if (std::isnan(sample[i])) return nan;
        }
        const std::size_t at = static_cast<std::size_t>(static_cast<double>(lo) / static_cast<double>(n) * s);
        const bool open_below = at < margin, open_above = at + margin + 1 >= s;
        // the two order statistics of the sample that bound the band (no full sort)
        double low_bound = 0.0, high_bound = 0.0;
        if (!open_above) {
            std::nth_element(sample.begin(), sample.begin() + (at + margin + 1), sample.end());
            high_bound = sample[at + margin + 1];
        }
        if (!open_below) {
            const auto end = open_above ? sample.end() : sample.begin() + (at + margin + 1);
            std::nth_element(sample.begin(), sample.begin() + (at - margin), end);
            low_bound = sample[at - margin];
        }

        const std::size_t chunks = chunk_count(threads, n, elementwise_grain);
        std::vector<std::size_t> below(chunks, 0);
        std::vector<char> nan_seen(chunks, 0);
        // per chunk: its rows' room in `work`, the band's values first
        std::vector<std::size_t> band_begin(chunks, 0), band_size(chunks, 0);
        const double below_limit = open_below ? -std::numeric_limits<double>::infinity() : low_bound;
        const double above_limit = open_above ? std::numeric_limits<double>::infinity() : high_bound;
        parallel_chunks(threads, n, chunks, [&](std::size_t c, std::size_t begin, std::size_t end) {
            std::size_t count = 0, kept = 0;
            bool seen = false;
            band_begin[c] = begin;
            double* out = work + begin;
            // no branch on where a value falls (it is unpredictable): write it, keep it when
            // it lies in the band
            for (std::size_t i = begin; i < end; ++i) {
                const double v = score(i);
                seen |= std::isnan(v);
                const bool under = v < below_limit;
                out[kept] = v;
                kept += static_cast<std::size_t>(!under && v <= above_limit);
                count += static_cast<std::size_t>(under);
            }
            band_size[c] = kept;
            below[c] = count;
            nan_seen[c] = seen;
        });
        std::size_t total_below = 0, total_band = 0;
        for (std::size_t c = 0; c < chunks; ++c) {
            if (nan_seen[c]) return nan;
            total_below += below[c];
            total_band += band_size[c];
        }
        if (lo < total_below || hi >= total_below + total_band) {
            if (!select_all()) return nan;
        } else {
            // the chunks' bands one after another at the front (each moves down or stays)
            std::size_t at = 0;
            for (std::size_t c = 0; c < chunks; ++c) {
                std::memmove(work + at, work + band_begin[c], band_size[c] * sizeof(double));
                at += band_size[c];
            }
            select(work, total_band, lo - total_below);
        }
    }
    const double diff = b - a;
    const double step = diff * gamma;
    double r = a + step;
    if (gamma >= 0.5) {
        const double back = diff * (1.0 - gamma);
        r = b - back;
    }
    return r;
}

// The quantile of score(0), ..., score(n - 1): the scores are computed first, in one
// parallel pass over the inputs, and their quantile taken from that array (cheaper than
// computing them inside the passes of the selection).
template <class Score>
double quantile_of_scores(Threads threads, std::size_t n, Score&& score, double q) {
    if (n == 0) return quantile_of(threads, n, score, q, nullptr);  // (its error)
    ScratchBlock block(2 * n * sizeof(double));  // the scores, then the selection's room
    double* sc = block.as<double>();
    elementwise(threads, n, [&](std::size_t i) { sc[i] = score(i); });
    return quantile_of(threads, n, [sc](std::size_t i) { return sc[i]; }, q, sc + n);
}

}  // namespace

double linear_quantile(const double* values, std::size_t n, double q) {
    const Threads threads = Threads::current();
    ScratchBlock block(n * sizeof(double));
    return quantile_of(threads, n, [values](std::size_t i) { return values[i]; }, q, block.as<double>());
}

double cqr_correction(const double* residual, const double* q_low, const double* q_high,
                      std::size_t n, double alpha) {
    const Threads threads = Threads::current();
    if (n == 0) throw std::invalid_argument("the calibration sample has no validation rows");
    double level = (1.0 - alpha) * static_cast<double>(n + 1) / static_cast<double>(n);
    if (level >= 1.0) level = 1.0;
    if (level <= 0.0) level = 0.0;
    // The conformity score of a row: its distance outside the band [q_low, q_high]
    // (negative inside), as NumPy's maximum of the two signed scores.
    return quantile_of_scores(threads, n, [=](std::size_t i) {
        const double below = (residual[i] - q_low[i]) * -1.0;
        const double above = residual[i] - q_high[i];
        return numpy_maximum(below, above);
    }, level);
}

void cqr_intervals(const double* prediction, const double* q_low, const double* q_high,
                   const double* y, std::size_t n, double correction, double* low, double* high,
                   bool* covered, double* width) {
    const Threads threads = Threads::current();
    elementwise(threads, n, [&](std::size_t i) {
        const double lo = (prediction[i] + q_low[i]) - correction;
        const double hi = (prediction[i] + q_high[i]) + correction;
        low[i] = lo;
        high[i] = hi;
        covered[i] = (hi - y[i] >= 0.0) && (lo - y[i] <= 0.0);
        width[i] = std::fabs(hi - lo);
    });
}

double set_threshold(const double* y, const double* prob, std::size_t n, double alpha) {
    const Threads threads = Threads::current();
    return quantile_of_scores(threads, n, [=](std::size_t i) { return std::fabs(y[i] - prob[i]); }, 1.0 - alpha);
}

void prediction_sets(const double* prob, std::size_t n, double threshold, bool single,
                     const std::int64_t* labels, std::uint8_t* codes, std::int64_t* width,
                     bool* covered) {
    const Threads threads = Threads::current();
    if (labels) {
        // Checked in row order first, so that the error names the first bad label.
        for (std::size_t i = 0; i < n; ++i) {
            if (labels[i] < -2 || labels[i] > 1) {
                throw std::out_of_range("index " + std::to_string(labels[i]) +
                                        " is out of bounds for axis 1 with size 2");
            }
        }
    }
    elementwise(threads, n, [&](std::size_t i) {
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
