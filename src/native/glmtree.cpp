/*
 * Fits trees of a single split whose two sides each carry a ridge-penalised linear model, and
 * evaluates a rate-weighted sum of such trees. Columns are first cut into bins, which gives
 * candidate thresholds per column and a bin code per value; the split search relies on codes,
 * thresholds and offsets that belong together. For each column the search sums the rows'
 * normal-equation terms per bin, sweeps the bins from both ends and solves one small linear system
 * per side and candidate. Prediction compares raw values with thresholds and needs no codes.
 */
#include "glmtree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "parallel.hpp"

namespace qx {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Accumulator of one set of rows, in one flat block of doubles: the packed upper
// triangle of the weighted Gram matrix of z = [x, 1] (row-major), the moment z * y,
// then the weighted square sum of y, the number of rows of positive weight and the
// weight sum.
struct Layout {
    // The declaration order matters: q is initialised from p, tri from q and size from both. For p
    // = 2: q = 3, tri = 6 and size = 12, with the moment at 6..8, yy at 9, the row count at 10 and
    // the weight sum at 11.
    std::size_t p, q, tri, size;
    explicit Layout(std::size_t p_)
        : p(p_), q(p_ + 1), tri(q * (q + 1) / 2), size(tri + q + 3) {}
    std::size_t r() const { return tri; }
    std::size_t yy() const { return tri + q; }
    std::size_t count() const { return tri + q + 1; }
    std::size_t wsum() const { return tri + q + 2; }
};

inline void add_row(const Layout& L, double* acc, const double* x, double y, double w) {
    // Written as a negation so that a NaN weight is dropped along with zero and negative ones;
    // such a row does not count towards min_samples_leaf either.
    if (!(w > 0.0)) return;
    const std::size_t p = L.p;
    double* g = acc;
    for (std::size_t a = 0; a < p; ++a) {
        const double wa = w * x[a];
        for (std::size_t b = a; b < p; ++b) *g++ += wa * x[b];
        *g++ += wa;
    }
    *g += w;
    double* r = acc + L.r();
    const double wy = w * y;
    for (std::size_t a = 0; a < p; ++a) r[a] += wy * x[a];
    r[p] += wy;
    acc[L.yy()] += wy * y;
    acc[L.count()] += 1.0;
    acc[L.wsum()] += w;
}

// Every entry is a plain sum over rows, so adding the blocks of two disjoint row sets gives the
// block of their union. The bin sweeps rest on this.
inline void add_block(const Layout& L, double* acc, const double* other) {
    for (std::size_t k = 0; k < L.size; ++k) acc[k] += other[k];
}

// Cholesky solve of (G + lambda * D) beta = r, D the identity without the intercept
// entry; `work` holds q * q doubles.  Returns false when the matrix is not numerically
// positive definite.  `jitter` is added to the coefficient diagonal on top of lambda.
bool cholesky_solve(const Layout& L, const double* acc, double lambda, double jitter,
                    double* work, double* beta) {
    const std::size_t q = L.q;
    // Lower triangle of the full matrix, row-major in work.
    std::size_t k = 0;
    for (std::size_t a = 0; a < q; ++a) {
        // Only the lower triangle is filled and later read. It is rewritten on each call because
        // the factor overwrites it, so a retry with more jitter starts from the original matrix.
        for (std::size_t b = a; b < q; ++b) work[b * q + a] = acc[k++];
    }
    for (std::size_t a = 0; a + 1 < q; ++a) work[a * q + a] += lambda + jitter;
    for (std::size_t j = 0; j < q; ++j) {
        double* lj = work + j * q;
        const double diag = lj[j];
        double s = diag;
        for (std::size_t t = 0; t < j; ++t) s -= lj[t] * lj[t];
        // The pivot is compared with its own diagonal entry before elimination, which makes the
        // test independent of the column's scale: losing about twelve digits to cancellation
        // counts as singular. The negated form also rejects NaN.
        if (!(s > 1e-12 * diag) || !(s > 0.0)) return false;
        const double d = std::sqrt(s);
        lj[j] = d;
        for (std::size_t i = j + 1; i < q; ++i) {
            double* li = work + i * q;
            double v = li[j];
            for (std::size_t t = 0; t < j; ++t) v -= li[t] * lj[t];
            li[j] = v / d;
        }
    }
    const double* r = acc + L.r();
    // Forward substitution leaves its result in beta, and the back substitution below overwrites
    // it in place from the last entry up, reading the factor's transpose as work[t * q + i].
    for (std::size_t i = 0; i < q; ++i) {
        double v = r[i];
        const double* li = work + i * q;
        for (std::size_t t = 0; t < i; ++t) v -= li[t] * beta[t];
        beta[i] = v / li[i];
    }
    for (std::size_t i = q; i-- > 0;) {
        double v = beta[i];
        for (std::size_t t = i + 1; t < q; ++t) v -= work[t * q + i] * beta[t];
        beta[i] = v / work[i * q + i];
    }
    return true;
}

// Ridge fit of one side; returns its objective yy - beta.r.  A singular system (no
// penalty and collinear columns, or a column that is constant on the side) is solved
// with a tiny extra ridge on the coefficients.
double ridge_fit(const Layout& L, const double* acc, double lambda, double* work, double* beta) {
    const std::size_t q = L.q;
    if (!cholesky_solve(L, acc, lambda, 0.0, work, beta)) {
        double trace = 0.0;
        std::size_t k = 0;
        // Row a of the packed triangle holds q - a entries, so this step goes from one diagonal
        // entry to the next: 0, 3, 5 for q = 3.
        for (std::size_t a = 0; a < q; ++a) {
            trace += acc[k];
            k += q - a;
        }
        // Scaled by the mean diagonal, with 1.0 keeping it positive for an all-zero matrix.
        // Example: four rows of weight 1 with x = 1 and lambda = 0 give a matrix of all 4s, whose
        // second pivot is 0; the jitter is 1e-10 * (8 / 2 + 1) = 5e-10, and the second pivot
        // becomes about 5e-10, above the limit of 4e-12.
        double jitter = 1e-10 * (trace / static_cast<double>(q) + 1.0);
        bool ok = false;
        for (int attempt = 0; attempt < 8 && !ok; ++attempt, jitter *= 100.0) {
            ok = cholesky_solve(L, acc, lambda, jitter, work, beta);
        }
        // When all eight attempts fail, the side predicts 0, and its objective is then the
        // weighted square sum of y.
        if (!ok) {
            std::fill(beta, beta + q, 0.0);
            return acc[L.yy()];
        }
    }
    // At the solution beta'(G + penalty)beta equals beta.r, so yy - beta.r is the squared error
    // plus the ridge penalty, obtained without another pass over the rows.
    const double* r = acc + L.r();
    double fit = 0.0;
    for (std::size_t i = 0; i < q; ++i) fit += beta[i] * r[i];
    return acc[L.yy()] - fit;
}

// The weight-sum test still rejects an empty side when min_samples_leaf is 0.
inline bool side_ok(const Layout& L, const double* acc, std::size_t min_samples_leaf) {
    return acc[L.count()] >= static_cast<double>(min_samples_leaf) && acc[L.wsum()] > 0.0;
}

// Best candidate of one column; candidate stays -1 and the vectors stay empty when no threshold
// leaves two acceptable sides.
struct FeatureBest {
    double loss = kInf;
    std::int64_t candidate = -1;
    std::vector<double> above, below;
};

}  // namespace

// Each column is sorted and cut independently, then the per-column thresholds are joined: those of
// column f occupy offsets[f] up to offsets[f + 1], in ascending order. A constant column gets
// none, and all its codes are 0.
void glmtree_bins(const double* X, std::size_t n, std::size_t p, std::size_t max_bins,
                  std::vector<double>& thresholds, std::vector<std::int64_t>& offsets,
                  std::int32_t* codes) {
    const Threads threads = Threads::current();
    if (max_bins < 2) throw std::invalid_argument("max_bins must be at least 2");
    std::vector<std::vector<double>> per(p);
    qx::parallel_for(threads, p, [&](std::size_t f) {
        std::vector<double> v(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double x = X[i * p + f];
            // Checked before the sort, since NaN would break the ordering std::sort requires.
            if (!std::isfinite(x)) throw std::invalid_argument("X holds NaN or infinite values");
            v[i] = x;
        }
        std::sort(v.begin(), v.end());
        std::vector<double> u;
        std::vector<std::size_t> cum;
        for (std::size_t i = 0; i < n; ++i) {
            if (i == 0 || v[i] != v[i - 1]) {
                u.push_back(v[i]);
                // cum[j] ends as the number of rows with a value at or below u[j].
                cum.push_back(i + 1);
            } else {
                cum.back() = i + 1;
            }
        }
        const std::size_t k = u.size();
        std::vector<double>& t = per[f];
        if (k < 2) return;
        // Rounding can lift the midpoint of two neighbouring doubles to the upper one, which would
        // then fall on the lower side; u[j] still separates them. The same fallback covers a
        // difference that overflows to infinity.
        auto mid = [&](std::size_t j) {
            const double m = u[j] + (u[j + 1] - u[j]) * 0.5;
            return m < u[j + 1] ? m : u[j];
        };
        if (k - 1 <= max_bins - 1) {
            for (std::size_t j = 0; j + 1 < k; ++j) t.push_back(mid(j));
        } else {
            // Boundaries after the distinct value where the share of rows first reaches
            // each multiple of 1 / max_bins.
            std::size_t j = 0;
            // k is no valid boundary index, so the first boundary is always stored. Later, a value
            // frequent enough to span several targets yields one threshold, not duplicates.
            std::size_t last = k;
            for (std::size_t b = 1; b < max_bins; ++b) {
                // With values 1..8 once each and max_bins = 4 the targets are 2, 4 and 6, giving
                // thresholds 2.5, 4.5 and 6.5. The bound j + 2 < k below keeps u[j + 1] valid for
                // mid.
                const double target = static_cast<double>(b) * static_cast<double>(n) /
                                      static_cast<double>(max_bins);
                while (j + 2 < k && static_cast<double>(cum[j]) < target) ++j;
                if (j != last) {
                    t.push_back(mid(j));
                    last = j;
                }
            }
        }
    });
    offsets.assign(p + 1, 0);
    for (std::size_t f = 0; f < p; ++f) {
        offsets[f + 1] = offsets[f] + static_cast<std::int64_t>(per[f].size());
    }
    thresholds.clear();
    thresholds.reserve(static_cast<std::size_t>(offsets[p]));
    for (std::size_t f = 0; f < p; ++f) thresholds.insert(thresholds.end(), per[f].begin(), per[f].end());
    qx::parallel_for(threads, p, [&](std::size_t f) {
        const std::vector<double>& t = per[f];
        for (std::size_t i = 0; i < n; ++i) {
            const double x = X[i * p + f];
            // Code c means t[c - 1] < x <= t[c], so a value equal to a threshold belongs below it,
            // as in glmtree_predict. Codes run from 0 to the number of thresholds.
            codes[i * p + f] =
                static_cast<std::int32_t>(std::lower_bound(t.begin(), t.end(), x) - t.begin());
        }
    });
}

// Fits one model to all rows first, then searches for a split if asked. With no acceptable split,
// feature stays -1 and loss infinite; the split's loss is not compared with base_loss here.
void glmtree_split(const double* X, std::size_t n, std::size_t p, const std::int32_t* codes,
                   const double* thresholds, const std::int64_t* offsets, const double* y,
                   const double* w, double reg_lambda, std::size_t min_samples_leaf,
                   bool search, GlmTreeSplit& out) {
    const Threads threads = Threads::current();
    const Layout L(p);
    const std::size_t q = L.q;
    {
        std::vector<double> total(L.size, 0.0), work(q * q);
        for (std::size_t i = 0; i < n; ++i) add_row(L, total.data(), X + i * p, y[i], w[i]);
        out.base_beta.assign(q, 0.0);
        out.base_loss = ridge_fit(L, total.data(), reg_lambda, work.data(), out.base_beta.data());
    }
    out.feature = -1;
    out.candidate = -1;
    out.threshold = 0.0;
    out.loss = kInf;
    out.beta_above.clear();
    out.beta_below.clear();
    if (!search || p == 0) return;

    std::vector<FeatureBest> best(p);
    qx::parallel_for(threads, p, [&](std::size_t f) {
        const std::size_t nc = static_cast<std::size_t>(offsets[f + 1] - offsets[f]);
        if (nc == 0) return;
        const std::size_t nb = nc + 1;
        // One accumulator per bin, so the rows are read once per column and the cost of each
        // candidate no longer depends on n.
        std::vector<double> bins(nb * L.size, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t b = static_cast<std::size_t>(codes[i * p + f]);
            add_row(L, bins.data() + b * L.size, X + i * p, y[i], w[i]);
        }
        std::vector<double> acc(L.size, 0.0), work(q * q);
        std::vector<double> low(nc, kInf), high(nc, kInf);
        std::vector<double> low_beta(nc * q), high_beta(nc * q);
        // Rows at or below candidate c lie in bins 0..c; rows above it in bins c+1..nc.
        for (std::size_t c = 0; c < nc; ++c) {
            add_block(L, acc.data(), bins.data() + c * L.size);
            if (side_ok(L, acc.data(), min_samples_leaf)) {
                low[c] = ridge_fit(L, acc.data(), reg_lambda, work.data(), low_beta.data() + c * q);
            }
        }
        // The upper sides are summed afresh from the last bin down rather than as total minus
        // lower side, which avoids cancellation in nearly empty sides.
        std::fill(acc.begin(), acc.end(), 0.0);
        for (std::size_t c = nc; c-- > 0;) {
            add_block(L, acc.data(), bins.data() + (c + 1) * L.size);
            // A candidate whose lower side was rejected cannot win, so its upper fit is skipped
            // and its total stays infinite.
            if (low[c] < kInf && side_ok(L, acc.data(), min_samples_leaf)) {
                high[c] = ridge_fit(L, acc.data(), reg_lambda, work.data(), high_beta.data() + c * q);
            }
        }
        FeatureBest& fb = best[f];
        for (std::size_t c = 0; c < nc; ++c) {
            const double total = low[c] + high[c];
            // Strict comparison: on equal loss the lowest threshold wins.
            if (total < fb.loss) {
                fb.loss = total;
                fb.candidate = static_cast<std::int64_t>(c);
            }
        }
        if (fb.candidate >= 0) {
            const std::size_t c = static_cast<std::size_t>(fb.candidate);
            fb.below.assign(low_beta.begin() + c * q, low_beta.begin() + (c + 1) * q);
            fb.above.assign(high_beta.begin() + c * q, high_beta.begin() + (c + 1) * q);
        }
    });
    // Merged serially in column order after the parallel part, so ties go to the lowest column
    // whatever the thread timing.
    for (std::size_t f = 0; f < p; ++f) {
        if (best[f].candidate >= 0 && best[f].loss < out.loss) {
            out.loss = best[f].loss;
            out.feature = static_cast<std::int64_t>(f);
            out.candidate = best[f].candidate;
        }
    }
    if (out.feature >= 0) {
        const FeatureBest& fb = best[static_cast<std::size_t>(out.feature)];
        out.threshold = thresholds[offsets[out.feature] + out.candidate];
        out.beta_above = fb.above;
        out.beta_below = fb.below;
    }
}

// Each round owns two models: slot e * 2 for rows above the threshold, e * 2 + 1 for those at or
// below it. Their outputs are scaled by the round's rate and summed from 0, with no base value
// added.
void glmtree_predict(const double* X, std::size_t n, std::size_t p, std::size_t n_rounds,
                     const std::int64_t* features, const double* thresholds,
                     const double* coefs, const double* intercepts, const double* rates,
                     double* out) {
    const Threads threads = Threads::current();
    const std::size_t chunks = qx::chunk_count(threads, n, 512);
    qx::parallel_chunks(threads, n, chunks, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const double* x = X + i * p;
            double s = 0.0;
            for (std::size_t e = 0; e < n_rounds; ++e) {
                const std::int64_t f = features[e];
                // A negative feature marks a round without a split, which uses slot 0 for every
                // row. A NaN value fails the comparison and goes to the lower side.
                const std::size_t side = (f >= 0 && !(x[f] > thresholds[e])) ? 1 : 0;
                const double* c = coefs + (e * 2 + side) * p;
                double v = intercepts[e * 2 + side];
                for (std::size_t k = 0; k < p; ++k) v += c[k] * x[k];
                s += rates[e] * v;
            }
            out[i] = s;
        }
    });
}

}  // namespace qx
