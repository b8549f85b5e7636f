#include "slicing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "lanes.hpp"
#include "parallel.hpp"

namespace qx {
namespace {

constexpr std::size_t kGrain = 1 << 15;

std::vector<std::size_t> offsets_of(const std::int64_t* n_segments, std::size_t f) {
    std::vector<std::size_t> off(f + 1, 0);
    for (std::size_t j = 0; j < f; ++j) {
        if (n_segments[j] < 0) throw std::invalid_argument("n_segments must be non-negative");
        if (static_cast<std::size_t>(n_segments[j]) > SIZE_MAX / 2 - off[j]) {
            throw std::length_error("the segments of all codings are too many");
        }
        off[j + 1] = off[j] + static_cast<std::size_t>(n_segments[j]);
    }
    return off;
}

[[noreturn]] void bad_code(std::int64_t code, std::size_t j, std::int64_t k) {
    throw std::out_of_range("segment code " + std::to_string(code) + " of coding " +
                            std::to_string(j) + " is not below its " + std::to_string(k) +
                            " segments");
}

// How one column is cut: bin edges (binary search, or a direct guess for equal widths)
// or category values (exact match).
struct Cut {
    const double* e = nullptr;
    std::size_t ne = 0;
    bool exact = false;
    bool uniform = false;
    double lo = 0.0, inv_step = 0.0;
    std::int64_t k = 0;  // number of segments

    Cut(const double* edges, std::size_t n_edges, bool is_exact)
        : e(edges), ne(n_edges), exact(is_exact) {
        k = exact ? static_cast<std::int64_t>(ne) : (ne >= 2 ? static_cast<std::int64_t>(ne - 1) : 0);
        if (!exact && ne >= 3) {
            const double span = e[ne - 1] - e[0];
            const double step = span / static_cast<double>(ne - 1);
            if (step > 0.0 && std::isfinite(step)) {
                bool ok = true;
                for (std::size_t q = 0; q < ne && ok; ++q)
                    ok = std::fabs(e[q] - (e[0] + step * static_cast<double>(q))) <= 1e-9 * span;
                if (ok) {
                    uniform = true;
                    lo = e[0];
                    inv_step = 1.0 / step;
                }
            }
        }
    }

    // The codes of the values x[i * stride] for i in [b, e) (at most kRun of them), written
    // at out[(i - b) * f], each counted in cnt: code() of every value.  Bin edges with at
    // most lanes::kMaxEdges inner ones are compared in vector lanes (a value's code is the
    // number of inner edges at or below it, which is the bin code() finds, and the bins' row
    // counts follow from the counts at or above each edge).
    static constexpr std::size_t kRun = 128;
    template <class C>
    void code_run(const double* x, std::int64_t stride, std::size_t b, std::size_t e, C* out, std::size_t f,
                  std::int64_t* cnt) const {
        const std::size_t inner = ne >= 2 ? ne - 2 : 0;
        if (exact || k < 2 || inner > lanes::kMaxEdges) {
            for (std::size_t i = b; i < e; ++i, out += f) {
                const C c = code<C>(x[static_cast<std::int64_t>(i) * stride]);
                *out = c;
                if (c >= 0) cnt[c] += 1;
            }
            return;
        }
        double values[kRun];
        std::int64_t codes[kRun];
        std::int64_t above[lanes::kMaxEdges + 2] = {};
        const std::size_t m = e - b;
        for (std::size_t t = 0; t < m; ++t) values[t] = x[static_cast<std::int64_t>(b + t) * stride];
        lanes::codes_at_or_above(values, m, this->e + 1, inner, codes, above);
        for (std::size_t t = 0; t < m; ++t, out += f) *out = static_cast<C>(codes[t]);
        // bin c holds the values at or above inner edge c - 1 but not at or above edge c
        cnt[0] += above[inner + 1] - above[0];  // (above[inner + 1]: the values that are not NaN)
        for (std::size_t c = 1; c < inner; ++c) cnt[c] += above[c - 1] - above[c];
        cnt[inner] += above[inner - 1];
    }

    template <class C>
    C code(double value) const {
        if (std::isnan(value)) return C(-1);
        if (exact) {
            const double* pos = std::lower_bound(e, e + ne, value);
            return (pos != e + ne && *pos == value) ? static_cast<C>(pos - e) : C(-1);
        }
        if (k <= 0) return C(-1);
        const std::int64_t top = k - 1;
        if (uniform) {
            // A guess from the equal widths, then the exact rule on the edges themselves:
            // code c holds e[c] <= value < e[c + 1], the outer bins open to the outside.
            double g = (value - lo) * inv_step;
            g = std::min(std::max(g, 0.0), static_cast<double>(top));
            std::int64_t c = static_cast<std::int64_t>(g);  // truncation: g is not negative
            while (c > 0 && value < e[c]) --c;
            while (c < top && value >= e[c + 1]) ++c;
            return static_cast<C>(c);
        }
        // Interior edges are e[1] .. e[ne - 2].
        const double* first = e + 1;
        const double* last = e + ne - 1;
        return static_cast<C>(std::upper_bound(first, last, value) - first);
    }
};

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

namespace {

template <class C>
void bin_codes_impl(const double* x, std::size_t n, std::size_t p, std::int64_t rs, std::int64_t cs,
                    const std::int64_t* columns_in, std::size_t f, const double* const* edges,
                    const std::size_t* n_edges, const bool* exact, C* codes, std::int64_t* counts) {
    const Threads threads = Threads::current();
    // checked here, read again in the pass: a private copy (the caller's may be written meanwhile)
    const std::vector<std::int64_t> own_columns(columns_in, columns_in + f);
    const std::int64_t* columns = own_columns.data();
    std::vector<Cut> cuts;
    cuts.reserve(f);
    std::vector<std::size_t> off(f + 1, 0);
    for (std::size_t j = 0; j < f; ++j) {
        if (columns[j] < 0 || static_cast<std::size_t>(columns[j]) >= p)
            throw std::out_of_range("column " + std::to_string(columns[j]) + " is outside the " +
                                    std::to_string(p) + " columns");
        cuts.emplace_back(edges[j], n_edges[j], exact[j]);
        off[j + 1] = off[j] + static_cast<std::size_t>(cuts[j].k);
    }
    const std::size_t total = off[f];
    const std::size_t chunks = chunk_count(threads, n, kGrain);
    std::vector<std::int64_t> parts(chunks * total, 0);

    // Columns of bin edges with at most lanes::kMaxEdges inner ones (codes of one byte) are cut
    // across each row, several columns in the lanes of a vector; the others column by column.
    std::vector<std::int64_t> at, dst;
    std::vector<char> across(f, 0);
    std::size_t ne = 1;
    if constexpr (std::is_same_v<C, std::int8_t>) {
        for (std::size_t j = 0; j < f; ++j) {
            const Cut& cut = cuts[j];
            if (cut.exact || cut.k < 1 || cut.ne - 2 > lanes::kMaxEdges) continue;
            across[j] = 1;
            at.push_back(columns[j] * cs);
            dst.push_back(static_cast<std::int64_t>(j));
            ne = std::max(ne, cut.ne - 2);
        }
    }
    const std::size_t fa = at.size(), fp = (fa + 7) / 8 * 8;
    std::vector<double> inner(ne * fp, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t a = 0; a < fa; ++a) {
        const Cut& cut = cuts[static_cast<std::size_t>(dst[a])];
        for (std::size_t q = 0; q + 2 < cut.ne; ++q) inner[q * fp + a] = cut.e[q + 1];
    }

    // Blocks of rows that stay in the first-level cache, cut column by column: the column's
    // way of cutting is read once per block, and its rows' codes come one after another.
    constexpr std::size_t kBlock = Cut::kRun;
    parallel_chunks(threads, n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        std::int64_t* cnt = parts.data() + c * total;
        std::vector<std::int64_t> above(fa > 0 ? (ne + 1) * fp : 0, 0);
        for (std::size_t bb = b; bb < e; bb += kBlock) {
            const std::size_t be = std::min(e, bb + kBlock);
            if (fa > 0) {
                if constexpr (std::is_same_v<C, std::int8_t>) {
                    lanes::row_codes(x + static_cast<std::int64_t>(bb) * rs, be - bb, rs, at.data(), dst.data(),
                                     fa, inner.data(), fp, ne, codes + bb * f, static_cast<std::int64_t>(f),
                                     above.data());
                }
            }
            for (std::size_t j = 0; j < f; ++j) {
                if (across[j]) continue;
                cuts[j].template code_run<C>(x + columns[j] * cs, rs, bb, be, codes + bb * f + j, f, cnt + off[j]);
            }
        }
        // bin c of a column holds the values at or above its inner edge c - 1 but not at or above edge c
        for (std::size_t a = 0; a < fa; ++a) {
            const std::size_t j = static_cast<std::size_t>(dst[a]), last = cuts[j].ne - 2;
            std::int64_t* to = cnt + off[j];
            to[0] += above[ne * fp + a] - (last > 0 ? above[a] : 0);
            for (std::size_t q = 1; q < last; ++q) to[q] += above[(q - 1) * fp + a] - above[q * fp + a];
            if (last > 0) to[last] += above[(last - 1) * fp + a];
        }
    });
    for (std::size_t q = 0; q < total; ++q) {
        std::int64_t sum = 0;
        for (std::size_t c = 0; c < chunks; ++c) sum += parts[c * total + q];
        counts[q] = sum;
    }
}

// The row loop of segment_sums: every coding of a row at once.  K and V fix the number of
// weight vectors and value columns at compile time (0: given at run time).
template <class C>
struct RowSums {
    const C* codes;
    std::size_t f;
    const std::int64_t* n_segments;
    const std::size_t* off;
    const double* const* values;
    const double* const* weights;
    const double* m2x;
    const double* m2w;
    bool with_m2;

    template <std::size_t K, std::size_t V>
    void run(std::size_t b, std::size_t e, std::size_t k_rt, std::size_t v_rt, std::int64_t* __restrict__ count,
             double* __restrict__ weight, double* __restrict__ sum, Welford* __restrict__ m2) const {
        const std::size_t k = K ? K : k_rt;
        const std::size_t v = V ? V : v_rt;
        // the row's layout in locals: stores to the accumulators cannot change them
        const C* const codes = this->codes;
        const std::size_t f = this->f;
        const std::int64_t* const n_segments = this->n_segments;
        const std::size_t* const off = this->off;
        std::vector<double> buf(k + k * v);
        double* wi = buf.data();
        double* wx = buf.data() + k;
        for (std::size_t i = b; i < e; ++i) {
            for (std::size_t g = 0; g < k; ++g) {
                wi[g] = weights[g][i];
                for (std::size_t q = 0; q < v; ++q) wx[g * v + q] = wi[g] * values[q][i];
            }
            const double mx = with_m2 ? m2x[i] : 0.0;
            const double mw = m2w ? m2w[i] : 1.0;
            const C* row = codes + i * f;
            for (std::size_t j = 0; j < f; ++j) {
                const std::int64_t s = row[j];
                if (s < 0) continue;
                if (s >= n_segments[j]) bad_code(s, j, n_segments[j]);
                const std::size_t su = off[j] + static_cast<std::size_t>(s);
                count[su] += 1;
                double* ws = weight + su * k;
                double* xs = sum + su * k * v;
                for (std::size_t g = 0; g < k; ++g) ws[g] += wi[g];
                for (std::size_t q = 0; q < k * v; ++q) xs[q] += wx[q];
                if (m2) m2[su].add(mx, mw);
            }
        }
    }
};

template <class C>
void segment_sums_impl(const C* codes, std::size_t n, std::size_t f,
                       const std::int64_t* n_segments, const double* const* values, std::size_t v,
                       const double* const* weights, std::size_t k, std::int64_t m2_value,
                       std::int64_t m2_weight, SegmentSumsOut out) {
    const Threads threads = Threads::current();
    const std::vector<std::size_t> off = offsets_of(n_segments, f);
    const std::size_t total = off[f];
    const bool with_m2 = m2_value >= 0;
    if (with_m2 && static_cast<std::size_t>(m2_value) >= v)
        throw std::out_of_range("m2_value is not a value column");
    if (m2_weight >= 0 && static_cast<std::size_t>(m2_weight) >= k)
        throw std::out_of_range("m2_weight is not a weight vector");
    const double* m2x = with_m2 ? values[m2_value] : nullptr;
    const double* m2w = (with_m2 && m2_weight >= 0) ? weights[m2_weight] : nullptr;

    // One pass over the rows, every coding of a row at once; one accumulator per chunk.
    struct Acc {
        std::vector<std::int64_t> count;
        std::vector<double> weight, sum;
        std::vector<Welford> m2;
    };
    const std::size_t chunks = chunk_count(threads, n, kGrain);
    std::vector<Acc> acc(chunks);

    parallel_chunks(threads, n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        Acc& a = acc[c];
        a.count.assign(total, 0);
        a.weight.assign(total * k, 0.0);
        a.sum.assign(total * k * v, 0.0);
        if (with_m2) a.m2.assign(total, Welford());
        const RowSums<C> rows{codes, f, n_segments, off.data(), values, weights, m2x, m2w, with_m2};
        // The common shapes (one or two weight vectors, up to four value columns) get loops
        // of a fixed length; any other shape the general ones.
        auto go = [&](auto kc, auto vc) {
            rows.template run<decltype(kc)::value, decltype(vc)::value>(b, e, k, v, a.count.data(),
                                                                       a.weight.data(), a.sum.data(),
                                                                       with_m2 ? a.m2.data() : nullptr);
        };
        using std::integral_constant;
        using Z = std::size_t;
        if (k == 1 && v == 1) go(integral_constant<Z, 1>{}, integral_constant<Z, 1>{});
        else if (k == 1 && v == 2) go(integral_constant<Z, 1>{}, integral_constant<Z, 2>{});
        else if (k == 1 && v == 3) go(integral_constant<Z, 1>{}, integral_constant<Z, 3>{});
        else if (k == 1 && v == 4) go(integral_constant<Z, 1>{}, integral_constant<Z, 4>{});
        else if (k == 2 && v == 1) go(integral_constant<Z, 2>{}, integral_constant<Z, 1>{});
        else if (k == 2 && v == 2) go(integral_constant<Z, 2>{}, integral_constant<Z, 2>{});
        else if (k == 2 && v == 4) go(integral_constant<Z, 2>{}, integral_constant<Z, 4>{});
        else go(integral_constant<Z, 0>{}, integral_constant<Z, 0>{});
    });

    // Merge the chunks in chunk order, so results do not depend on timing.
    Acc& first = acc[0];
    for (std::size_t c = 1; c < chunks; ++c) {
        const Acc& o = acc[c];
        for (std::size_t q = 0; q < total; ++q) first.count[q] += o.count[q];
        for (std::size_t q = 0; q < total * k; ++q) first.weight[q] += o.weight[q];
        for (std::size_t q = 0; q < total * k * v; ++q) first.sum[q] += o.sum[q];
        if (with_m2)
            for (std::size_t q = 0; q < total; ++q)
                if (o.count[q] != 0) first.m2[q].merge(o.m2[q]);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::copy(first.count.begin(), first.count.end(), out.count);
    std::copy(first.weight.begin(), first.weight.end(), out.weight);
    std::copy(first.sum.begin(), first.sum.end(), out.sum);
    if (with_m2)
        for (std::size_t q = 0; q < total; ++q) out.m2[q] = first.count[q] > 0 ? first.m2[q].m2 : nan;
}

template <class C>
void segment_auc_impl(const C* codes, std::size_t n, std::size_t f,
                      const std::int64_t* n_segments, const double* scores,
                      const std::int64_t* order_in, const double* y, const double* w,
                      SegmentAucOut out) {
    const Threads threads = Threads::current();
    const std::vector<std::size_t> off = offsets_of(n_segments, f);
    const std::size_t total = off[f];
    // checked here, read again in the gather: a private copy (the caller's may be written meanwhile)
    const std::vector<std::int64_t> own_order(order_in, order_in + n);
    const std::int64_t* order = own_order.data();
    for (std::size_t i = 0; i < n; ++i)
        if (order[i] < 0 || static_cast<std::size_t>(order[i]) >= n)
            throw std::out_of_range("order holds a position outside the rows");

    // Gather the rows in score order once, so that the sweep reads them sequentially.
    std::vector<C> scodes(n * f);
    std::vector<double> sscore(n), sy(n), sw(n);
    const std::size_t gchunks = chunk_count(threads, n, kGrain);
    parallel_chunks(threads, n, gchunks, [&](std::size_t, std::size_t b, std::size_t e) {
        for (std::size_t t = b; t < e; ++t) {
            const std::size_t r = static_cast<std::size_t>(order[t]);
            std::copy(codes + r * f, codes + (r + 1) * f, scodes.data() + t * f);
            sscore[t] = scores[r];
            sy[t] = y[r];
            sw[t] = w ? w[r] : 1.0;
        }
    });

    // Chunks of the sorted rows that never cut a run of tied scores.  Each chunk counts the
    // pairs inside it; a positive in a later chunk also beats every negative of the chunks
    // before it, which the merge adds.
    const std::size_t chunks = chunk_count(threads, n, kGrain);
    std::vector<std::size_t> bounds(chunks + 1, n);
    bounds[0] = 0;
    for (std::size_t c = 1; c < chunks; ++c) {
        std::size_t b = std::max(n * c / chunks, bounds[c - 1]);
        while (b > 0 && b < n && sscore[b] == sscore[b - 1]) ++b;
        bounds[c] = b;
    }
    struct Part {
        std::vector<double> auc, w_pos, w_neg;
        std::vector<std::int64_t> n_pos, n_neg;
    };
    std::vector<Part> parts(chunks);
    parallel_for(threads, chunks, [&](std::size_t c) {
        Part& pt = parts[c];
        pt.auc.assign(total, 0.0);
        pt.w_pos.assign(total, 0.0);
        pt.w_neg.assign(total, 0.0);
        pt.n_pos.assign(total, 0);
        pt.n_neg.assign(total, 0);
        std::vector<double> tie_pos(total, 0.0), tie_neg(total, 0.0);
        std::size_t a = bounds[c];
        const std::size_t end = bounds[c + 1];
        while (a < end) {
            const double level = sscore[a];
            std::size_t b = a + 1;
            while (b < end && sscore[b] == level) ++b;
            // Tied rows: positives gain the negatives strictly below them (w_neg so far),
            // then each segment's tied pairs count one half.
            for (std::size_t t = a; t < b; ++t) {
                const C* row = scodes.data() + t * f;
                const double wi = sw[t];
                const bool positive = sy[t] != 0.0;
                for (std::size_t j = 0; j < f; ++j) {
                    const std::int64_t s = row[j];
                    if (s < 0) continue;
                    if (s >= n_segments[j]) bad_code(s, j, n_segments[j]);
                    const std::size_t q = off[j] + static_cast<std::size_t>(s);
                    if (positive) {
                        pt.auc[q] += wi * pt.w_neg[q];
                        tie_pos[q] += wi;
                        pt.n_pos[q] += 1;
                    } else {
                        tie_neg[q] += wi;
                        pt.n_neg[q] += 1;
                    }
                }
            }
            for (std::size_t t = a; t < b; ++t) {
                const C* row = scodes.data() + t * f;
                for (std::size_t j = 0; j < f; ++j) {
                    const std::int64_t s = row[j];
                    if (s < 0) continue;
                    const std::size_t q = off[j] + static_cast<std::size_t>(s);
                    if (tie_pos[q] == 0.0 && tie_neg[q] == 0.0) continue;
                    pt.auc[q] += 0.5 * tie_pos[q] * tie_neg[q];
                    pt.w_pos[q] += tie_pos[q];
                    pt.w_neg[q] += tie_neg[q];
                    tie_pos[q] = tie_neg[q] = 0.0;
                }
            }
            a = b;
        }
    });

    for (std::size_t q = 0; q < total; ++q) {
        double auc = 0.0, wp = 0.0, wn = 0.0;
        std::int64_t np_ = 0, nn = 0;
        for (std::size_t c = 0; c < chunks; ++c) {
            const Part& pt = parts[c];
            auc += pt.auc[q] + pt.w_pos[q] * wn;
            wp += pt.w_pos[q];
            wn += pt.w_neg[q];
            np_ += pt.n_pos[q];
            nn += pt.n_neg[q];
        }
        out.auc[q] = auc;
        out.w_pos[q] = wp;
        out.w_neg[q] = wn;
        out.n_pos[q] = np_;
        out.n_neg[q] = nn;
    }
}

}  // namespace

void column_extremes(const double* x, std::size_t n, std::size_t p, std::int64_t row_stride,
                     std::int64_t col_stride, double* lo, double* hi, bool* mixed_zeros) {
    const Threads threads = Threads::current();
    constexpr std::size_t kBlock = 256;
    const std::size_t chunks = fixed_chunk_count(n, std::size_t{1} << 14, 64);
    std::vector<double> mn(chunks * p, std::numeric_limits<double>::infinity());
    std::vector<double> mx(chunks * p, -std::numeric_limits<double>::infinity());
    std::vector<std::int64_t> counts(chunks * p * 3, 0);  // valid, zeros, negative zeros
    parallel_chunks(threads, n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        // a block of rows at a time, one column of it gathered, its extremes in vector lanes
        double buf[kBlock];
        for (std::size_t r0 = b; r0 < e; r0 += kBlock) {
            const std::size_t len = std::min(e, r0 + kBlock) - r0;
            for (std::size_t j = 0; j < p; ++j) {
                const double* at = x + static_cast<std::int64_t>(r0) * row_stride + static_cast<std::int64_t>(j) * col_stride;
                for (std::size_t r = 0; r < len; ++r) buf[r] = at[static_cast<std::int64_t>(r) * row_stride];
                lanes::extremes(buf, len, mn[c * p + j], mx[c * p + j], &counts[(c * p + j) * 3]);
            }
        }
    });
    for (std::size_t j = 0; j < p; ++j) {
        double a = std::numeric_limits<double>::infinity(), z = -a;
        std::int64_t k = 0, zeros = 0, negative = 0;
        for (std::size_t c = 0; c < chunks; ++c) {
            a = std::min(a, mn[c * p + j]);
            z = std::max(z, mx[c * p + j]);
            k += counts[(c * p + j) * 3];
            zeros += counts[(c * p + j) * 3 + 1];
            negative += counts[(c * p + j) * 3 + 2];
        }
        lo[j] = k ? a : std::numeric_limits<double>::quiet_NaN();
        hi[j] = k ? z : std::numeric_limits<double>::quiet_NaN();
        mixed_zeros[j] = negative > 0 && negative < zeros;
    }
}

std::size_t code_bytes(std::int64_t max_segments) {
    if (max_segments <= 127) return 1;
    if (max_segments <= 32767) return 2;
    return 4;
}

template <class C>
void segment_order_impl(const C* codes, std::size_t n, std::size_t f, const std::int64_t* n_segments,
                        std::int64_t* order, std::int64_t* bounds) {
    const Threads threads = Threads::current();
    const std::vector<std::size_t> off = offsets_of(n_segments, f);
    const std::size_t total = off[f];
    // Chunks of rows: each counts its rows per segment, then writes them at its own
    // positions, so that a segment lists its rows in ascending order.
    const std::size_t chunks = fixed_chunk_count(n, kGrain, 64);
    std::vector<std::int64_t> cnt(chunks * total, 0);
    std::vector<unsigned char> bad(chunks, 0);
    parallel_chunks(threads, n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        std::int64_t* h = cnt.data() + c * total;
        for (std::size_t i = b; i < e; ++i) {
            const C* row = codes + i * f;
            for (std::size_t j = 0; j < f; ++j) {
                const std::int64_t k = row[j];
                if (k < 0) continue;
                if (k >= n_segments[j]) {
                    bad[c] = 1;
                    continue;
                }
                h[off[j] + static_cast<std::size_t>(k)] += 1;
            }
        }
    });
    for (std::size_t c = 0; c < chunks; ++c) {
        if (!bad[c]) continue;
        // the first offending cell, for the message
        for (std::size_t i = n * c / chunks; i < n * (c + 1) / chunks; ++i)
            for (std::size_t j = 0; j < f; ++j)
                if (codes[i * f + j] >= n_segments[j]) bad_code(codes[i * f + j], j, n_segments[j]);
    }
    // Every chunk's first position in every segment, segment by segment, and the end of
    // its run there.
    std::vector<std::int64_t> end(chunks * total);
    for (std::size_t j = 0; j < f; ++j) {
        std::int64_t acc = 0;
        std::int64_t* bj = bounds + off[j] + j;
        for (std::size_t s = 0; s < static_cast<std::size_t>(n_segments[j]); ++s) {
            bj[s] = acc;
            for (std::size_t c = 0; c < chunks; ++c) {
                std::int64_t& h = cnt[c * total + off[j] + s];
                const std::int64_t k = h;
                h = acc;
                acc += k;
                end[c * total + off[j] + s] = acc;
            }
        }
        bj[n_segments[j]] = acc;
    }
    // The codes are read a second time: a code another thread changed since the count must
    // not write outside its run, and is an error.
    parallel_chunks(threads, n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        std::int64_t* pos = cnt.data() + c * total;
        const std::int64_t* stop = end.data() + c * total;
        for (std::size_t i = b; i < e; ++i) {
            const C* row = codes + i * f;
            for (std::size_t j = 0; j < f; ++j) {
                const std::int64_t k = row[j];
                if (k < 0) continue;
                const std::size_t cell = off[j] + static_cast<std::size_t>(k);
                if (k >= n_segments[j] || pos[cell] >= stop[cell]) {
                    bad[c] = 1;
                    continue;
                }
                order[j * n + static_cast<std::size_t>(pos[cell]++)] = static_cast<std::int64_t>(i);
            }
        }
        for (std::size_t cell = 0; cell < total; ++cell) bad[c] |= pos[cell] != stop[cell];
    });
    for (std::size_t c = 0; c < chunks; ++c) {
        if (bad[c]) throw std::runtime_error("the codes changed while segment_order read them");
    }
}

#define QX_SLICING_CODES(C)                                                                        \
    void bin_codes(const double* x, std::size_t n, std::size_t p, std::int64_t rs,               \
                   std::int64_t cs, const std::int64_t* columns, std::size_t f,                  \
                   const double* const* edges, const std::size_t* n_edges, const bool* exact,    \
                   C* codes, std::int64_t* counts) {                                             \
        bin_codes_impl(x, n, p, rs, cs, columns, f, edges, n_edges, exact, codes, counts);      \
    }                                                                                            \
    void segment_order(const C* codes, std::size_t n, std::size_t f,                             \
                       const std::int64_t* n_segments, std::int64_t* order,                      \
                       std::int64_t* bounds) {                                                   \
        segment_order_impl(codes, n, f, n_segments, order, bounds);                              \
    }                                                                                            \
    void segment_sums(const C* codes, std::size_t n, std::size_t f,                              \
                      const std::int64_t* n_segments, const double* const* values, std::size_t v, \
                      const double* const* weights, std::size_t k, std::int64_t m2_value,        \
                      std::int64_t m2_weight, SegmentSumsOut out) {                              \
        segment_sums_impl(codes, n, f, n_segments, values, v, weights, k, m2_value, m2_weight,   \
                          out);                                                                  \
    }                                                                                            \
    void segment_auc(const C* codes, std::size_t n, std::size_t f,                               \
                     const std::int64_t* n_segments, const double* scores,                       \
                     const std::int64_t* order, const double* y, const double* w,                \
                     SegmentAucOut out) {                                                        \
        segment_auc_impl(codes, n, f, n_segments, scores, order, y, w, out);                     \
    }

QX_SLICING_CODES(std::int8_t)
QX_SLICING_CODES(std::int16_t)
QX_SLICING_CODES(std::int32_t)
#undef QX_SLICING_CODES

void cutoff_sums(const double* prob, const std::int64_t* order_in, std::size_t n,
                 const double* cutoffs, std::size_t m, const double* y,
                 const double* const* weights, std::size_t k, CutoffSumsOut out) {
    const Threads threads = Threads::current();
    // checked here, read again in the gather: a private copy (the caller's may be written meanwhile)
    const std::vector<std::int64_t> own_order(order_in, order_in + n);
    const std::int64_t* order = own_order.data();
    for (std::size_t i = 0; i < n; ++i)
        if (order[i] < 0 || static_cast<std::size_t>(order[i]) >= n)
            throw std::out_of_range("order holds a position outside the rows");
    std::vector<std::size_t> corder(m);
    std::iota(corder.begin(), corder.end(), std::size_t{0});
    std::stable_sort(corder.begin(), corder.end(),
                     [&](std::size_t a, std::size_t b) { return cutoffs[a] < cutoffs[b]; });

    // Gather the rows in probability order once, so that the sweeps read sequentially.
    std::vector<double> sp(n), sy(n), sw(n * k);
    parallel_chunks(threads, n, chunk_count(threads, n, kGrain), [&](std::size_t, std::size_t b, std::size_t e) {
        for (std::size_t t = b; t < e; ++t) {
            const std::size_t r = static_cast<std::size_t>(order[t]);
            sp[t] = prob[r];
            sy[t] = y[r];
            for (std::size_t g = 0; g < k; ++g) sw[g * n + t] = weights[g][r];
        }
    });

    // One sweep per weight vector and direction; each sweep is independent.
    parallel_for(threads, 2 * k, [&](std::size_t task) {
        const std::size_t g = task / 2;
        const bool low = task % 2 == 0;
        const double* wg = sw.data() + g * n;
        double acc_w = 0.0, acc_wy = 0.0, acc_wn = 0.0;
        if (low) {
            std::size_t t = 0;
            for (std::size_t q = 0; q < m; ++q) {
                const std::size_t ci = corder[q];
                const double c = cutoffs[ci];
                for (; t < n && sp[t] <= c; ++t) {
                    acc_w += wg[t];
                    acc_wy += wg[t] * sy[t];
                    acc_wn += wg[t] * (1.0 - sy[t]);
                }
                out.low_w[ci * k + g] = acc_w;
                out.low_wy[ci * k + g] = acc_wy;
                out.low_wn[ci * k + g] = acc_wn;
            }
        } else {
            std::size_t t = n;
            for (std::size_t q = m; q-- > 0;) {
                const std::size_t ci = corder[q];
                const double c = cutoffs[ci];
                for (; t > 0 && sp[t - 1] > c; --t) {
                    acc_w += wg[t - 1];
                    acc_wy += wg[t - 1] * sy[t - 1];
                    acc_wn += wg[t - 1] * (1.0 - sy[t - 1]);
                }
                out.high_w[ci * k + g] = acc_w;
                out.high_wy[ci * k + g] = acc_wy;
                out.high_wn[ci * k + g] = acc_wn;
            }
        }
    });
}

}  // namespace qx
