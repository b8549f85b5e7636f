#include "conformal.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "lanes.hpp"
#include "parallel.hpp"
#include "scratch.hpp"

namespace qx::conformal {

namespace {

// Element-wise loops are memory bound: split them only when each chunk is large.
constexpr std::size_t elementwise_grain = 1 << 14;

// `fn` captures what it reads by value: each chunk runs its own copy, whose pointers and
// numbers stay in registers (with references, every byte or bool written might change
// them, and the compiler would load them again for every element).
template <class Fn>
void elementwise(Threads threads, std::size_t n, const Fn& fn) {
    parallel_chunks(threads, n, chunk_count(threads, n, elementwise_grain),
                    [&fn](std::size_t, std::size_t b, std::size_t e) {
                        Fn f = fn;
                        for (std::size_t i = b; i < e; ++i) f(i);
                    });
}

// NumPy's maximum: the first operand unless the second is larger (NaN wins either way).
inline double numpy_maximum(double a, double b) { return (a >= b || std::isnan(a)) ? a : b; }

// The values a quantile is taken of: an array, read in place...
struct ArrayValues {
    const double* v;
    double operator()(std::size_t i) const { return v[i]; }
    const double* direct() const { return v; }
};

// ... or scores computed from the inputs row by row (never stored whole).
template <class Score>
struct ScoreValues {
    Score score;
    double operator()(std::size_t i) const { return score(i); }
    const double* direct() const { return nullptr; }
};

// NumPy's "linear" quantile at level q of the n values v(0), ..., v(n - 1).
//
// The values are not copied whole when the sample is large: a sample of them gives bounds
// around the two ranks needed, one parallel pass (in vector lanes) counts the values below
// the band and copies those inside it, and the ranks are selected from the band.  When the
// ranks fall outside the band (or for small samples) every value is copied and selected
// from.  Either way the two order statistics are exact.
// `work` holds room for n values (the selection's own copies).
template <class Values>
double quantile_of(Threads threads, std::size_t n, const Values& v, double q, double* work) {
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
    auto select = [&](double* w, std::size_t len, std::size_t k) {
        std::nth_element(w, w + k, w + len);
        a = w[k];
        b = hi == lo ? a : *std::min_element(w + k + 1, w + len);
    };
    auto select_all = [&]() {
        bool has_nan = false;
        for (std::size_t i = 0; i < n; ++i) {
            work[i] = v(i);
            has_nan = has_nan || std::isnan(work[i]);
        }
        if (has_nan) return false;
        select(work, n, lo);
        return true;
    };

    constexpr std::size_t small = std::size_t{1} << 16, s = 8192;
    if (n < small) {
        if (!select_all()) return nan;
    } else {
        std::vector<double> sample(s);
        for (std::size_t i = 0; i < s; ++i) {
            sample[i] = v(i * (n / s));
            if (std::isnan(sample[i])) return nan;
        }
        const double share = static_cast<double>(lo) / static_cast<double>(n);
        const std::size_t at = static_cast<std::size_t>(share * s);
        // The rank of the order statistic among the sample strays from `at` by about
        // sqrt(s * share * (1 - share)); a band of six times that on either side misses it
        // hardly ever (and a miss costs only the selection from all values).
        const std::size_t margin = 16 + static_cast<std::size_t>(
                                            std::ceil(6.0 * std::sqrt(static_cast<double>(s) * share * (1.0 - share))));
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
        // per chunk: its values below the band and not NaN, and its band's size; the band's
        // values go to the chunk's own rows of `work`
        std::vector<std::int64_t> counts(2 * chunks, 0);
        std::vector<std::size_t> band_begin(chunks, 0), band_size(chunks, 0);
        const double below_limit = open_below ? -std::numeric_limits<double>::infinity() : low_bound;
        const double above_limit = open_above ? std::numeric_limits<double>::infinity() : high_bound;
        parallel_chunks(threads, n, chunks, [&](std::size_t c, std::size_t begin, std::size_t end) {
            band_begin[c] = begin;
            std::int64_t* cc = counts.data() + 2 * c;
            if (const double* d = v.direct()) {
                band_size[c] = lanes::band_values(d + begin, end - begin, below_limit, above_limit, work + begin, cc);
                return;
            }
            // scores a block at a time, in a buffer that stays in the cache
            constexpr std::size_t block = 2048;
            double buf[block];
            const Values f = v;
            std::size_t kept = 0;
            for (std::size_t b = begin; b < end; b += block) {
                const std::size_t len = std::min(block, end - b);
                for (std::size_t i = 0; i < len; ++i) buf[i] = f(b + i);
                kept += lanes::band_values(buf, len, below_limit, above_limit, work + begin + kept, cc);
            }
            band_size[c] = kept;
        });
        std::size_t total_below = 0, total_band = 0;
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::size_t len = n * (c + 1) / chunks - n * c / chunks;
            if (static_cast<std::size_t>(counts[2 * c + 1]) != len) return nan;
            total_below += static_cast<std::size_t>(counts[2 * c]);
            total_band += band_size[c];
        }
        if (lo < total_below || hi >= total_below + total_band) {
            if (!select_all()) return nan;
        } else {
            // the chunks' bands one after another at the front (each moves down or stays)
            std::size_t to = 0;
            for (std::size_t c = 0; c < chunks; ++c) {
                std::memmove(work + to, work + band_begin[c], band_size[c] * sizeof(double));
                to += band_size[c];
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

// The quantile of score(0), ..., score(n - 1), each computed where the selection reads it.
template <class Score>
double quantile_of_scores(Threads threads, std::size_t n, Score&& score, double q) {
    using S = typename std::decay<Score>::type;
    const ScoreValues<S> values{score};
    if (n == 0) return quantile_of(threads, n, values, q, nullptr);  // (its error)
    ScratchBlock block(n * sizeof(double));  // the selection's room
    return quantile_of(threads, n, values, q, block.as<double>());
}

}  // namespace

double linear_quantile(const double* values, std::size_t n, double q) {
    const Threads threads = Threads::current();
    ScratchBlock block(n * sizeof(double));
    return quantile_of(threads, n, ArrayValues{values}, q, block.as<double>());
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
    elementwise(threads, n, [=](std::size_t i) {
        const double lo = (prediction[i] + q_low[i]) - correction;
        const double hi = (prediction[i] + q_high[i]) + correction;
        low[i] = lo;
        high[i] = hi;
        covered[i] = (hi - y[i] >= 0.0) & (lo - y[i] <= 0.0);  // (bitwise: no branch on the row)
        width[i] = std::fabs(hi - lo);
    });
}

double set_threshold(const double* y, const double* prob, std::size_t n, double alpha) {
    const Threads threads = Threads::current();
    return quantile_of_scores(threads, n, [=](std::size_t i) { return std::fabs(y[i] - prob[i]); }, 1.0 - alpha);
}

namespace {

// The sets of the rows in chunks on the pool, in vector lanes; returns the number of labels
// that are no class index (row order is found by the caller, should it need it).
template <class L>
std::int64_t sets_in_chunks(const double* prob, std::size_t n, double threshold, bool single, const L* labels,
                            std::uint8_t* codes, std::int64_t* width, bool* covered) {
    const Threads threads = Threads::current();
    const std::size_t chunks = chunk_count(threads, n, elementwise_grain);
    std::vector<std::int64_t> bad(chunks, 0);
    parallel_chunks(threads, n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        bad[c] = labels ? lanes::prediction_sets(prob + b, e - b, threshold, single, labels + b, codes + b,
                                                 width + b, covered + b)
                        : lanes::prediction_sets(prob + b, e - b, threshold, single, codes + b, width + b);
    });
    std::int64_t total = 0;
    for (std::int64_t v : bad) total += v;
    return total;
}

}  // namespace

void prediction_sets(const double* prob, std::size_t n, double threshold, bool single,
                     const std::int64_t* labels, std::uint8_t* codes, std::int64_t* width,
                     bool* covered) {
    if (sets_in_chunks(prob, n, threshold, single, labels, codes, width, covered) == 0) return;
    // the first label that is no class index, in row order (read again: raised as NumPy
    // would, whatever the label is now)
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t label = labels[i];
        if (label < -2 || label > 1) {
            throw std::out_of_range("index " + std::to_string(label) + " is out of bounds for axis 1 with size 2");
        }
    }
    throw std::runtime_error("labels: changed while they were read");
}

bool prediction_sets(const double* prob, std::size_t n, double threshold, bool single, const double* labels,
                     std::uint8_t* codes, std::int64_t* width, bool* covered) {
    return sets_in_chunks(prob, n, threshold, single, labels, codes, width, covered) == 0;
}

}  // namespace qx::conformal
