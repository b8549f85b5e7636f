#include "slicing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "parallel.hpp"

namespace qx {
namespace {

constexpr std::size_t kGrain = 1 << 15;

std::vector<std::size_t> offsets_of(const std::int64_t* n_segments, std::size_t f) {
    std::vector<std::size_t> off(f + 1, 0);
    for (std::size_t j = 0; j < f; ++j) {
        if (n_segments[j] < 0) throw std::invalid_argument("n_segments must be non-negative");
        off[j + 1] = off[j] + static_cast<std::size_t>(n_segments[j]);
    }
    return off;
}

[[noreturn]] void bad_code(std::int64_t code, std::size_t j, std::int64_t k) {
    throw std::out_of_range("segment code " + std::to_string(code) + " of coding " +
                            std::to_string(j) + " is not below its " + std::to_string(k) +
                            " segments");
}

inline std::int64_t code_of(double value, const double* e, std::size_t ne, bool exact) {
    if (std::isnan(value)) return -1;
    if (exact) {
        const double* pos = std::lower_bound(e, e + ne, value);
        return (pos != e + ne && *pos == value) ? static_cast<std::int64_t>(pos - e) : -1;
    }
    if (ne < 2) return -1;
    // Interior edges are e[1] .. e[ne - 2].
    const double* first = e + 1;
    const double* last = e + ne - 1;
    return static_cast<std::int64_t>(std::upper_bound(first, last, value) - first);
}

// Task split for work over (coding, row chunk) pairs: enough chunks per coding to keep the
// workers busy when there are few codings, one chunk per coding when there are many.
std::size_t chunks_per_coding(std::size_t n, std::size_t f) {
    const std::size_t threads = max_threads();
    const std::size_t wanted = f >= threads ? 1 : (threads + f - 1) / f;
    return std::max<std::size_t>(1, std::min(wanted, chunk_count(n, kGrain)));
}

struct Welford {
    double w = 0.0, mean = 0.0, m2 = 0.0;
    void add(double x, double wi) {
        const double wn = w + wi;
        if (wn != 0.0) {
            const double delta = x - mean;
            mean += delta * (wi / wn);
            m2 += wi * delta * (x - mean);
        } else if (std::isnan(x) || std::isnan(wi)) {
            mean = m2 = x + wi;  // NaN
        }
        w = wn;
    }
    void merge(const Welford& o) {
        const double wn = w + o.w;
        if (wn != 0.0) {
            const double delta = o.mean - mean;
            mean += delta * (o.w / wn);
            m2 += o.m2 + delta * delta * w * o.w / wn;
        } else {
            m2 += o.m2;
        }
        w = wn;
    }
};

}  // namespace

void bin_codes(const double* x, std::size_t n, std::size_t p, const std::int64_t* columns,
               std::size_t f, const double* const* edges, const std::size_t* n_edges,
               const bool* exact, std::int64_t* codes, std::int64_t* counts) {
    std::vector<std::size_t> off(f + 1, 0);
    for (std::size_t j = 0; j < f; ++j) {
        if (columns[j] < 0 || static_cast<std::size_t>(columns[j]) >= p)
            throw std::out_of_range("column " + std::to_string(columns[j]) + " is outside the " +
                                    std::to_string(p) + " columns");
        const std::size_t ne = n_edges[j];
        const std::size_t k = exact[j] ? ne : (ne >= 2 ? ne - 1 : 0);
        off[j + 1] = off[j] + k;
    }
    const std::size_t total = off[f];
    const std::size_t chunks = chunk_count(n, kGrain);
    std::vector<std::int64_t> parts(chunks * total, 0);

    parallel_chunks(n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        std::int64_t* cnt = parts.data() + c * total;
        for (std::size_t i = b; i < e; ++i) {
            const double* row = x + i * p;
            for (std::size_t j = 0; j < f; ++j) {
                const std::int64_t code =
                    code_of(row[columns[j]], edges[j], n_edges[j], exact[j]);
                codes[j * n + i] = code;
                if (code >= 0) cnt[off[j] + static_cast<std::size_t>(code)] += 1;
            }
        }
    });
    for (std::size_t s = 0; s < total; ++s) {
        std::int64_t sum = 0;
        for (std::size_t c = 0; c < chunks; ++c) sum += parts[c * total + s];
        counts[s] = sum;
    }
}

void segment_sums(const std::int64_t* codes, std::size_t n, std::size_t f,
                  const std::int64_t* n_segments, const double* const* values, std::size_t v,
                  const double* const* weights, std::size_t k, std::int64_t m2_value,
                  std::int64_t m2_weight, SegmentSumsOut out) {
    const std::vector<std::size_t> off = offsets_of(n_segments, f);
    const bool with_m2 = m2_value >= 0;
    if (with_m2 && static_cast<std::size_t>(m2_value) >= v)
        throw std::out_of_range("m2_value is not a value column");
    if (m2_weight >= 0 && static_cast<std::size_t>(m2_weight) >= k)
        throw std::out_of_range("m2_weight is not a weight vector");
    const double* m2x = with_m2 ? values[m2_value] : nullptr;
    const double* m2w = (with_m2 && m2_weight >= 0) ? weights[m2_weight] : nullptr;

    const std::size_t cpc = chunks_per_coding(n, f);
    const std::size_t tasks = f * cpc;
    // Per task: counts, weight sums (K x k), value sums (K x k x v) and Welford states.
    struct Acc {
        std::vector<std::int64_t> count;
        std::vector<double> weight, sum;
        std::vector<Welford> m2;
    };
    std::vector<Acc> acc(tasks);

    parallel_for(tasks, [&](std::size_t t) {
        const std::size_t j = t / cpc, c = t % cpc;
        const std::size_t K = off[j + 1] - off[j];
        const std::size_t b = n * c / cpc, e = n * (c + 1) / cpc;
        Acc& a = acc[t];
        a.count.assign(K, 0);
        a.weight.assign(K * k, 0.0);
        a.sum.assign(K * k * v, 0.0);
        if (with_m2) a.m2.assign(K, Welford());
        const std::int64_t* cj = codes + j * n;
        const std::int64_t kj = n_segments[j];
        for (std::size_t i = b; i < e; ++i) {
            const std::int64_t s = cj[i];
            if (s < 0) continue;
            if (s >= kj) bad_code(s, j, kj);
            const std::size_t su = static_cast<std::size_t>(s);
            a.count[su] += 1;
            double* ws = a.weight.data() + su * k;
            double* xs = a.sum.data() + su * k * v;
            for (std::size_t g = 0; g < k; ++g) {
                const double wi = weights[g][i];
                ws[g] += wi;
                double* xg = xs + g * v;
                for (std::size_t q = 0; q < v; ++q) xg[q] += wi * values[q][i];
            }
            if (with_m2) a.m2[su].add(m2x[i], m2w ? m2w[i] : 1.0);
        }
    });

    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t j = 0; j < f; ++j) {
        const std::size_t K = off[j + 1] - off[j];
        // Merge the chunks of coding j in chunk order, so results do not depend on timing.
        Acc& first = acc[j * cpc];
        for (std::size_t c = 1; c < cpc; ++c) {
            const Acc& o = acc[j * cpc + c];
            for (std::size_t s = 0; s < K; ++s) first.count[s] += o.count[s];
            for (std::size_t q = 0; q < K * k; ++q) first.weight[q] += o.weight[q];
            for (std::size_t q = 0; q < K * k * v; ++q) first.sum[q] += o.sum[q];
            if (with_m2)
                for (std::size_t s = 0; s < K; ++s) {
                    if (o.count[s] == 0) continue;
                    first.m2[s].merge(o.m2[s]);
                }
        }
        const std::size_t base = off[j];
        std::copy(first.count.begin(), first.count.end(), out.count + base);
        std::copy(first.weight.begin(), first.weight.end(), out.weight + base * k);
        std::copy(first.sum.begin(), first.sum.end(), out.sum + base * k * v);
        if (with_m2)
            for (std::size_t s = 0; s < K; ++s)
                out.m2[base + s] = first.count[s] > 0 ? first.m2[s].m2 : nan;
    }
}

void segment_auc(const std::int64_t* codes, std::size_t n, std::size_t f,
                 const std::int64_t* n_segments, const double* scores,
                 const std::int64_t* order, const double* y, const double* w, SegmentAucOut out) {
    const std::vector<std::size_t> off = offsets_of(n_segments, f);
    for (std::size_t i = 0; i < n; ++i)
        if (order[i] < 0 || static_cast<std::size_t>(order[i]) >= n)
            throw std::out_of_range("order holds a position outside the rows");

    parallel_for(f, [&](std::size_t j) {
        const std::size_t K = off[j + 1] - off[j];
        const std::size_t base = off[j];
        const std::int64_t* cj = codes + j * n;
        const std::int64_t kj = n_segments[j];
        std::vector<double> below(K, 0.0), blk_pos(K, 0.0), blk_neg(K, 0.0);
        double* auc = out.auc + base;
        double* wp = out.w_pos + base;
        double* wn = out.w_neg + base;
        std::int64_t* np_ = out.n_pos + base;
        std::int64_t* nn = out.n_neg + base;
        std::fill(auc, auc + K, 0.0);
        std::fill(wp, wp + K, 0.0);
        std::fill(wn, wn + K, 0.0);
        std::fill(np_, np_ + K, 0);
        std::fill(nn, nn + K, 0);
        std::size_t a = 0;
        while (a < n) {
            const double level = scores[order[a]];
            std::size_t b = a + 1;
            while (b < n && scores[order[b]] == level) ++b;
            // Rows tied at this score: positives gain the negatives strictly below them,
            // then each segment's tied pairs count one half.
            for (std::size_t t = a; t < b; ++t) {
                const std::size_t r = static_cast<std::size_t>(order[t]);
                const std::int64_t s = cj[r];
                if (s < 0) continue;
                if (s >= kj) bad_code(s, j, kj);
                const double wi = w ? w[r] : 1.0;
                if (y[r] != 0.0) {
                    auc[s] += wi * below[s];
                    blk_pos[s] += wi;
                    wp[s] += wi;
                    np_[s] += 1;
                } else {
                    blk_neg[s] += wi;
                    wn[s] += wi;
                    nn[s] += 1;
                }
            }
            for (std::size_t t = a; t < b; ++t) {
                const std::int64_t s = cj[static_cast<std::size_t>(order[t])];
                if (s < 0 || (blk_pos[s] == 0.0 && blk_neg[s] == 0.0)) continue;
                auc[s] += 0.5 * blk_pos[s] * blk_neg[s];
                below[s] += blk_neg[s];
                blk_pos[s] = blk_neg[s] = 0.0;
            }
            a = b;
        }
    });
}

void cutoff_sums(const double* prob, const std::int64_t* order, std::size_t n,
                 const double* cutoffs, std::size_t m, const double* y,
                 const double* const* weights, std::size_t k, CutoffSumsOut out) {
    for (std::size_t i = 0; i < n; ++i)
        if (order[i] < 0 || static_cast<std::size_t>(order[i]) >= n)
            throw std::out_of_range("order holds a position outside the rows");
    std::vector<std::size_t> corder(m);
    std::iota(corder.begin(), corder.end(), std::size_t{0});
    std::stable_sort(corder.begin(), corder.end(),
                     [&](std::size_t a, std::size_t b) { return cutoffs[a] < cutoffs[b]; });

    // One sweep per weight vector and direction; each sweep is independent.
    parallel_for(2 * k, [&](std::size_t task) {
        const std::size_t g = task / 2;
        const bool low = task % 2 == 0;
        const double* wg = weights[g];
        double sw = 0.0, swy = 0.0, swn = 0.0;
        if (low) {
            std::size_t t = 0;
            for (std::size_t q = 0; q < m; ++q) {
                const std::size_t ci = corder[q];
                const double c = cutoffs[ci];
                while (t < n && prob[order[t]] <= c) {
                    const std::size_t r = static_cast<std::size_t>(order[t]);
                    sw += wg[r];
                    swy += wg[r] * y[r];
                    swn += wg[r] * (1.0 - y[r]);
                    ++t;
                }
                out.low_w[ci * k + g] = sw;
                out.low_wy[ci * k + g] = swy;
                out.low_wn[ci * k + g] = swn;
            }
        } else {
            std::size_t t = n;
            for (std::size_t q = m; q-- > 0;) {
                const std::size_t ci = corder[q];
                const double c = cutoffs[ci];
                while (t > 0 && prob[order[t - 1]] > c) {
                    const std::size_t r = static_cast<std::size_t>(order[t - 1]);
                    sw += wg[r];
                    swy += wg[r] * y[r];
                    swn += wg[r] * (1.0 - y[r]);
                    --t;
                }
                out.high_w[ci * k + g] = sw;
                out.high_wy[ci * k + g] = swy;
                out.high_wn[ci * k + g] = swn;
            }
        }
    });
}

}  // namespace qx
