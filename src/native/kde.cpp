#include "kde.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "distances.hpp"
#include "parallel.hpp"

namespace qx {

namespace {

constexpr double kCut = 8.0;                  // kernel support in bandwidths
constexpr double kCellsPerBandwidth = 8.0;    // fine cells per bandwidth (at least)
constexpr std::size_t kMaxFine = std::size_t{1} << 20;
constexpr double kInvSqrt2Pi = 0.39894228040143267794;

inline bool usable(const double* x, const double* w, std::size_t i) {
    return std::isfinite(x[i]) && (w == nullptr || std::isfinite(w[i]));
}

void check_grid(const double* grid, std::size_t m) {
    if (m == 0) return;
    for (std::size_t i = 0; i < m; ++i) {
        if (!std::isfinite(grid[i])) throw std::invalid_argument("grid must be finite");
    }
    if (m == 1) return;
    const double span = grid[m - 1] - grid[0];
    if (!(span > 0)) throw std::invalid_argument("grid must be increasing");
    const double dx = span / static_cast<double>(m - 1);
    const double tol = 1e-6 * dx;
    for (std::size_t i = 0; i < m; ++i) {
        const double expect = grid[0] + dx * static_cast<double>(i);
        if (std::fabs(grid[i] - expect) > tol) {
            throw std::invalid_argument("grid must be uniform and increasing");
        }
    }
}

// The direct, truncated kernel sums of one row (value v, weight wi) added to acc (m values).
void direct_row(double v, double wi, const double* grid, std::size_t m, double h, double* acc) {
    const double g0 = grid[0];
    const double dx = m > 1 ? (grid[m - 1] - g0) / static_cast<double>(m - 1) : 0.0;
    const double reach = kCut * h;
    std::size_t j0 = 0, j1 = m;  // [j0, j1)
    if (m > 1) {
        const double lo = std::ceil((v - reach - g0) / dx);
        const double hi = std::floor((v + reach - g0) / dx);
        if (hi < 0 || lo > static_cast<double>(m - 1)) return;
        j0 = static_cast<std::size_t>(std::max(0.0, lo));
        j1 = static_cast<std::size_t>(std::min(static_cast<double>(m - 1), hi)) + 1;
    }
    for (std::size_t j = j0; j < j1; ++j) {
        const double z = (grid[j] - v) / h;
        acc[j] += wi * std::exp(-0.5 * z * z);
    }
}

// The rows [b, e) of one chunk: their total weight (returned), the linear binning of
// those inside [lo, top] into part.bins (M cells of width dxf) and the direct sums of
// the others into part.direct (all of them without binning).
struct Part {
    double weight = 0.0;
    std::vector<double> bins, direct;
};

template <bool Weighted>
double bin_rows(const double* x, const double* w, std::size_t b, std::size_t e, bool binned, double lo,
                double top, double dxf, std::size_t M, const double* grid, std::size_t m, double h,
                Part& part) {
    double* const cb = part.bins.data();
    const double inv = binned ? 1.0 / dxf : 0.0;
    const std::size_t last = M >= 2 ? M - 2 : 0;
    double wsum = 0.0;
    for (std::size_t i = b; i < e; ++i) {
        const double v = x[i];
        const double wi = Weighted ? w[i] : 1.0;
        if (!std::isfinite(v) || (Weighted && !std::isfinite(wi))) continue;
        wsum += wi;
        if (binned && v >= lo && v <= top) {
            const double t = (v - lo) * inv;
            std::size_t j = static_cast<std::size_t>(static_cast<std::int64_t>(t));
            j = j < last ? j : last;
            const double f = t - static_cast<double>(j);
            cb[j] += wi * (1.0 - f);
            cb[j + 1] += wi * f;
        } else if (wi != 0.0) {
            if (part.direct.empty()) part.direct.assign(m, 0.0);
            direct_row(v, wi, grid, m, h, part.direct.data());
        }
    }
    return wsum;
}

void kde_grid_on(Threads threads, const double* x, std::size_t n, const double* grid, std::size_t m,
                 double bandwidth, const double* weights, double* out) {
    if (!(std::isfinite(bandwidth) && bandwidth > 0)) {
        throw std::invalid_argument("bandwidth must be a positive finite number");
    }
    check_grid(grid, m);
    if (weights) {
        for (std::size_t i = 0; i < n; ++i) {
            if (weights[i] < 0) throw std::invalid_argument("weights must be non-negative");
        }
    }
    if (m == 0) return;
    const double h = bandwidth;
    const double g0 = grid[0];
    const double glast = grid[m - 1];
    const double dx = m > 1 ? (glast - g0) / static_cast<double>(m - 1) : 0.0;
    std::size_t r = 1;
    bool binned = m > 1;
    if (binned) {
        const double want = std::ceil(dx * kCellsPerBandwidth / h);
        if (want > static_cast<double>(kMaxFine)) {
            binned = false;
        } else {
            r = std::max<std::size_t>(1, static_cast<std::size_t>(want));
            if ((m - 1) * r + 1 > kMaxFine) binned = false;
        }
    }
    const std::size_t M = binned ? (m - 1) * r + 1 : 0;
    const double dxf = binned ? dx / static_cast<double>(r) : 0.0;

    // One pass over the rows, in chunks whose number does not depend on the thread
    // count (so neither do the partial sums and the results): the total weight of the
    // usable rows, the linear binning of those inside the grid's span, and the direct
    // sums of the others (all of them without binning).
    const std::size_t chunks = fixed_chunk_count(
        n, std::max<std::size_t>(1 << 15, M), std::max<std::size_t>(1, std::min<std::size_t>(64, (1 << 23) / std::max<std::size_t>(M, 1))));
    std::vector<Part> parts(chunks);
    parallel_chunks(threads, n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        Part& part = parts[c];
        if (binned) part.bins.assign(M, 0.0);
        part.weight = weights ? bin_rows<true>(x, weights, b, e, binned, g0, glast, dxf, M, grid, m, h, part)
                              : bin_rows<false>(x, nullptr, b, e, binned, g0, glast, dxf, M, grid, m, h, part);
    });
    double total = 0.0;
    for (const Part& part : parts) total += part.weight;
    std::fill(out, out + m, 0.0);
    if (!(total > 0)) {
        std::fill(out, out + m, std::nan(""));
        return;
    }
    for (const Part& part : parts) {
        if (part.direct.empty()) continue;
        for (std::size_t j = 0; j < m; ++j) out[j] += part.direct[j];
    }

    if (binned) {
        std::vector<double>& c0 = parts[0].bins;
        for (std::size_t c = 1; c < parts.size(); ++c) {
            const double* cb = parts[c].bins.data();
            for (std::size_t j = 0; j < M; ++j) c0[j] += cb[j];
        }
        const std::size_t L = std::min<std::size_t>(
            M - 1, static_cast<std::size_t>(std::ceil(kCut * h / dxf)));
        std::vector<double> kern(L + 1);
        for (std::size_t k = 0; k <= L; ++k) {
            const double z = static_cast<double>(k) * dxf / h;
            kern[k] = std::exp(-0.5 * z * z);
        }
        parallel_for(threads, m, [&](std::size_t i) {
            const std::size_t I = i * r;
            const std::size_t lo = I >= L ? I - L : 0;
            const std::size_t hi = std::min(M - 1, I + L);
            double s = 0.0;
            for (std::size_t j = lo; j <= hi; ++j) {
                s += c0[j] * kern[j > I ? j - I : I - j];
            }
            out[i] += s;
        }, std::max<std::size_t>(1, 4096 / (2 * L + 1)));
    }

    const double scale = kInvSqrt2Pi / (h * total);
    for (std::size_t j = 0; j < m; ++j) out[j] *= scale;
}

}  // namespace

void kde_grid(const double* x, std::size_t n, const double* grid, std::size_t m,
              double bandwidth, const double* weights, double* out) {
    kde_grid_on(Threads::current(), x, n, grid, m, bandwidth, weights, out);
}

namespace {

// numpy.std(v, ddof=1) of n > 1 values: the mean from the pairwise sum, then the
// pairwise sum of the squared deviations (the same blocks and order as NumPy's).
double sq_dev_sum(const double* a, std::size_t n, double mean) {
    if (n < 8) {
        double res = 0.;
        for (std::size_t i = 0; i < n; ++i) {
            const double d = a[i] - mean;
            res += d * d;
        }
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) {
            const double d = a[j] - mean;
            r[j] = d * d;
        }
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8) {
            for (int j = 0; j < 8; ++j) {
                const double d = a[i + j] - mean;
                r[j] += d * d;
            }
        }
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) {
            const double d = a[i] - mean;
            res += d * d;
        }
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return sq_dev_sum(a, n2, mean) + sq_dev_sum(a + n2, n - n2, mean);
}

struct SampleStats {
    std::size_t n = 0;
    double bw = 0.0, lo = 0.0, hi = 0.0;
};

// A sum in NumPy's pairwise order (leaf(begin, count) sums one part in that order):
// the top of the recursion split into parts summed in parallel, which are then added
// as the recursion adds them, so the result is the same bits as one serial sum.
template <class Leaf>
double pairwise_parallel(Threads threads, std::size_t n, Leaf&& leaf) {
    std::vector<std::pair<std::size_t, std::size_t>> parts;  // (begin, count), in order
    std::vector<int> shape;  // the tree in prefix order: 1 a split, 0 a part
    auto split = [&](auto&& self, std::size_t b, std::size_t len, int depth) -> void {
        if (len <= 128 || len < (std::size_t{1} << 16) || depth == 6) {
            shape.push_back(0);
            parts.emplace_back(b, len);
            return;
        }
        shape.push_back(1);
        std::size_t n2 = len / 2;
        n2 -= n2 % 8;
        self(self, b, n2, depth + 1);
        self(self, b + n2, len - n2, depth + 1);
    };
    split(split, 0, n, 0);
    std::vector<double> sums(parts.size());
    parallel_tasks(threads, parts.size(), [&](std::size_t, std::size_t k) { sums[k] = leaf(parts[k].first, parts[k].second); });
    std::size_t at = 0, next = 0;
    auto add = [&](auto&& self) -> double {
        if (shape[at++] == 0) return sums[next++];
        const double left = self(self);
        const double right = self(self);
        return left + right;
    };
    return add(add);
}

// Scott's bandwidth of the n finite values v, whose extremes are lo and hi.
SampleStats scott(Threads threads, const double* v, std::size_t n, double lo, double hi) {
    SampleStats s;
    s.n = n;
    if (n == 0) return s;
    const double top = std::max(std::fabs(lo), std::fabs(hi));
    s.lo = lo;
    s.hi = hi;
    double std = 0.0;
    if (n > 1) {
        const double total = pairwise_parallel(threads, n, [&](std::size_t b, std::size_t k) { return dist::numpy_sum(v + b, k); });
        const double mean = total / static_cast<double>(n);
        const double sq = pairwise_parallel(threads, n, [&](std::size_t b, std::size_t k) { return sq_dev_sum(v + b, k, mean); });
        std = std::sqrt(sq / static_cast<double>(n - 1));
    }
    if (!std::isfinite(std) || std <= 0) {
        s.bw = 1e-3 * std::max(1.0, top);
    } else {
        s.bw = std * std::pow(static_cast<double>(n), -0.2);
    }
    return s;
}

// The shared grid and the density curves of `groups` samples (the values v[g], finite,
// with their statistics st[g]), as kdeplot makes them: 0 when done, 1 when the grid is
// not finite (nothing useful written).
std::uint8_t densities_of(Threads threads, const double* const* v, const SampleStats* st, std::size_t groups, std::size_t m,
                          double* grid, double* density) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    bool any = false;
    for (std::size_t g = 0; g < groups; ++g) {
        if (st[g].n == 0) continue;
        any = true;
        lo = std::min(lo, st[g].lo - 3 * st[g].bw);
        hi = std::max(hi, st[g].hi + 3 * st[g].bw);
    }
    if (!any) return 0;
    // numpy.linspace(lo, hi, m)
    const double delta = hi - lo;
    const double div = static_cast<double>(m - 1);
    const double step = m > 1 ? delta / div : 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        const double t = static_cast<double>(i);
        grid[i] = (step == 0.0 ? t / div * delta : t * step) + lo;
    }
    if (m > 1) grid[m - 1] = hi;
    for (std::size_t i = 0; i < m; ++i) {
        if (!std::isfinite(grid[i])) return 1;
    }
    const double grid_step = m > 1 ? (grid[m - 1] - grid[0]) / div : 0.0;
    for (std::size_t g = 0; g < groups; ++g) {
        if (st[g].n == 0) continue;
        double bw = st[g].bw;
        // no spread: a narrow peak, but at least two grid steps wide
        if (st[g].n < 2 || st[g].lo == st[g].hi) bw = std::max(bw, 2.0 * grid_step);
        try {
            kde_grid_on(threads, v[g], st[g].n, grid, m, bw, nullptr, density + g * m);
        } catch (const std::invalid_argument&) {
            return 1;
        }
    }
    return 0;
}

}  // namespace

void pooled_columns(const double* x, std::size_t nx, std::size_t x_value_stride,
                    std::size_t x_var_stride, const double* y, std::size_t ny,
                    std::size_t y_value_stride, std::size_t y_var_stride,
                    const std::int64_t* vars, std::size_t q, double* out) {
    const Threads threads = Threads::current();
    const std::size_t len = nx + ny;
    const std::size_t cx = fixed_chunk_count(nx, 1 << 15, 256), cy = fixed_chunk_count(ny, 1 << 15, 256);
    parallel_tasks(threads, cx + cy, [&](std::size_t, std::size_t t) {
        const bool is_x = t < cx;
        const std::size_t c = is_x ? t : t - cx, chunks = is_x ? cx : cy, n = is_x ? nx : ny;
        const double* data = is_x ? x : y;
        const std::size_t vs = is_x ? x_value_stride : y_value_stride;
        const std::size_t ws = is_x ? x_var_stride : y_var_stride;
        double* dst = out + (is_x ? 0 : nx);
        for (std::size_t r = n * c / chunks, e = n * (c + 1) / chunks; r < e; ++r) {
            const double* row = data + r * vs;
            for (std::size_t k = 0; k < q; ++k) dst[k * len + r] = row[static_cast<std::size_t>(vars[k]) * ws];
        }
    });
}

namespace {

template <class Code>
void grouped_densities_impl(Threads threads, const double* x, std::size_t n, const Code* codes, const std::int64_t* table,
                            std::size_t n_codes, std::size_t groups, std::size_t m, double* grid,
                            double* density, std::int64_t* count, std::uint8_t* status) {
    auto group_of = [&](std::size_t i) -> std::int64_t {
        if (!codes) return 0;
        const std::int64_t c = static_cast<std::int64_t>(codes[i]);
        if (!table) return c;
        return c < 0 || static_cast<std::size_t>(c) >= n_codes ? -1 : table[c];
    };
    // Per chunk and group: the finite values, all rows, the first and the last row, and
    // the extremes of the finite values.
    struct Tally {
        std::size_t finite = 0, rows = 0, first = 0, last = 0;
        double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    };
    const std::size_t chunks = fixed_chunk_count(n, 1 << 16, 64);
    std::vector<Tally> tally(chunks * groups);
    parallel_chunks(threads, n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        Tally* t = tally.data() + c * groups;
        if (!codes) {  // one group of every row: the tally in registers
            std::size_t finite = 0;
            double lo = std::numeric_limits<double>::infinity(), hi = -lo;
            for (std::size_t i = b; i < e; ++i) {
                const double v = x[i];
                const bool ok = std::isfinite(v);
                finite += ok;
                lo = ok && v < lo ? v : lo;
                hi = ok && v > hi ? v : hi;
            }
            if (e > b) t[0] = {finite, e - b, b, e - 1, lo, hi};
            return;
        }
        // a few groups: the tally in local arrays, which no store to the inputs can touch
        constexpr std::size_t kLocal = 16;
        Tally local[kLocal];
        Tally* tl = groups <= kLocal ? local : t;
        for (std::size_t i = b; i < e; ++i) {
            const std::int64_t g = group_of(i);
            if (g < 0) continue;
            if (static_cast<std::size_t>(g) >= groups) {
                throw std::out_of_range("group code " + std::to_string(g) + " is not below n_groups=" +
                                        std::to_string(groups));
            }
            Tally& tg = tl[g];
            tg.first = tg.rows == 0 ? i : tg.first;
            tg.last = i;
            tg.rows += 1;
            const double v = x[i];
            const bool ok = std::isfinite(v);
            tg.finite += ok;
            tg.lo = ok && v < tg.lo ? v : tg.lo;
            tg.hi = ok && v > tg.hi ? v : tg.hi;
        }
        if (tl == local) std::copy(local, local + groups, t);
    });
    // A group whose rows are one run of finite values is used in place; the others are
    // copied without their other values, in row order.
    std::vector<Tally> total(groups);
    std::vector<std::size_t> start(groups + 1, 0);
    std::vector<char> in_place(groups, 0);
    for (std::size_t g = 0; g < groups; ++g) {
        Tally& tg = total[g];
        bool seen = false;
        for (std::size_t c = 0; c < chunks; ++c) {
            const Tally& p = tally[c * groups + g];
            if (p.rows == 0) continue;
            if (!seen) tg.first = p.first;
            seen = true;
            tg.last = p.last;
            tg.rows += p.rows;
            tg.finite += p.finite;
            tg.lo = std::min(tg.lo, p.lo);
            tg.hi = std::max(tg.hi, p.hi);
        }
        in_place[g] = tg.finite > 0 && tg.finite == tg.rows && tg.last - tg.first + 1 == tg.rows;
        start[g + 1] = start[g] + (in_place[g] ? 0 : tg.finite);
    }
    std::unique_ptr<double[]> buf(new double[std::max<std::size_t>(start[groups], 1)]);
    if (start[groups] > 0) {
        // write positions of every chunk in every copied group
        // (and the end of its run there)
        std::vector<std::size_t> pos(chunks * groups, 0), stop(chunks * groups, 0);
        for (std::size_t g = 0; g < groups; ++g) {
            std::size_t at = start[g];
            for (std::size_t c = 0; c < chunks; ++c) {
                pos[c * groups + g] = at;
                at += tally[c * groups + g].finite;
                stop[c * groups + g] = at;
            }
        }
        // The inputs are read a second time: a value or code another thread changed since
        // the tally must not write outside its run, and is an error.
        std::vector<char> changed(chunks, 0);
        parallel_chunks(threads, n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
            std::size_t* p = pos.data() + c * groups;
            const std::size_t* s = stop.data() + c * groups;
            for (std::size_t i = b; i < e; ++i) {
                const double t = x[i];
                if (!std::isfinite(t)) continue;
                const std::int64_t g = group_of(i);
                if (g < 0) continue;
                if (static_cast<std::size_t>(g) >= groups || (!in_place[g] && p[g] >= s[g])) {
                    changed[c] = 1;
                    continue;
                }
                if (in_place[g]) continue;
                buf[p[g]++] = t;
            }
            for (std::size_t g = 0; g < groups; ++g) changed[c] |= !in_place[g] && p[g] != s[g];
        });
        for (char ch : changed) {
            if (ch) throw std::runtime_error("the values or group codes changed while the kernel read them");
        }
    }
    std::vector<SampleStats> st(groups);
    std::vector<const double*> v(groups);
    parallel_tasks(threads, groups, [&](std::size_t, std::size_t g) {
        v[g] = in_place[g] ? x + total[g].first : buf.get() + start[g];
        st[g] = scott(threads, v[g], total[g].finite, total[g].lo, total[g].hi);
        count[g] = static_cast<std::int64_t>(st[g].n);
    });
    *status = densities_of(threads, v.data(), st.data(), groups, m, grid, density);
}

}  // namespace

void grouped_densities(const double* x, std::size_t n, GroupCodes codes, std::size_t groups,
                       std::size_t m, double* grid, double* density, std::int64_t* count,
                       std::uint8_t* status) {
    const Threads threads = Threads::current();
    switch (codes.width) {
        case 1:
            return grouped_densities_impl(threads, x, n, static_cast<const std::int8_t*>(codes.data), codes.table,
                                          codes.n_codes, groups, m, grid, density, count, status);
        case 2:
            return grouped_densities_impl(threads, x, n, static_cast<const std::int16_t*>(codes.data), codes.table,
                                          codes.n_codes, groups, m, grid, density, count, status);
        case 4:
            return grouped_densities_impl(threads, x, n, static_cast<const std::int32_t*>(codes.data), codes.table,
                                          codes.n_codes, groups, m, grid, density, count, status);
        default:
            return grouped_densities_impl(threads, x, n, static_cast<const std::int64_t*>(codes.data), codes.table,
                                          codes.n_codes, groups, m, grid, density, count, status);
    }
}

}  // namespace qx

namespace qx {

namespace {

// Count, extremes, mean and sum of squared deviations of some finite values.
struct Moments {
    double n = 0.0, mean = 0.0, m2 = 0.0;
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();

    // Chan's merge of two disjoint parts.
    void merge(const Moments& b) {
        if (b.n == 0.0) return;
        lo = std::min(lo, b.lo);
        hi = std::max(hi, b.hi);
        if (n == 0.0) {
            n = b.n, mean = b.mean, m2 = b.m2;
            return;
        }
        const double total = n + b.n;
        const double delta = b.mean - mean;
        mean += delta * (b.n / total);
        m2 += b.m2 + delta * delta * (n * b.n / total);
        n = total;
    }
};

constexpr std::size_t kMomentBlock = 256;   // rows whose moments are taken in two passes in cache
constexpr double kLargest = 1e100;          // beyond: the general road (no overflow in squares)
constexpr std::size_t kMaxColumnBins = std::size_t{1} << 16;  // cells of one column (int32 offsets)

inline bool finite(double v) { return std::fabs(v) <= std::numeric_limits<double>::max(); }

// The moments of the q columns at row + col(k) of one block of rows [b, e) merged into
// acc (the scratch arrays hold q values each).
template <class Col>
void block_moments(const double* __restrict data, std::size_t cols, std::size_t b, std::size_t e, std::size_t q,
                   Col col, double* __restrict cnt, double* __restrict sum, double* __restrict lo,
                   double* __restrict hi, double* __restrict sq, Moments* acc) {
    for (std::size_t k = 0; k < q; ++k) {
        cnt[k] = 0.0, sum[k] = 0.0, sq[k] = 0.0;
        lo[k] = std::numeric_limits<double>::infinity();
        hi[k] = -std::numeric_limits<double>::infinity();
    }
    for (std::size_t r = b; r < e; ++r) {
        const double* row = data + r * cols;
        for (std::size_t k = 0; k < q; ++k) {
            // selects without branches, so that the loop becomes vector code
            const double v = row[col(k)];
            const bool ok = finite(v);
            const double vlo = ok ? v : std::numeric_limits<double>::infinity();
            const double vhi = ok ? v : -std::numeric_limits<double>::infinity();
            cnt[k] += ok ? 1.0 : 0.0;
            sum[k] += ok ? v : 0.0;
            lo[k] = vlo < lo[k] ? vlo : lo[k];
            hi[k] = vhi > hi[k] ? vhi : hi[k];
        }
    }
    for (std::size_t k = 0; k < q; ++k) sum[k] = cnt[k] > 0 ? sum[k] / cnt[k] : 0.0;  // the means
    for (std::size_t r = b; r < e; ++r) {
        const double* row = data + r * cols;
        for (std::size_t k = 0; k < q; ++k) {
            const double v = row[col(k)];
            const double d = (finite(v) ? v : sum[k]) - sum[k];  // 0 for a value not finite
            sq[k] += d * d;
        }
    }
    for (std::size_t k = 0; k < q; ++k) {
        if (cnt[k] == 0.0) continue;
        Moments part;
        part.n = cnt[k], part.mean = sum[k], part.m2 = sq[k], part.lo = lo[k], part.hi = hi[k];
        acc[k].merge(part);
    }
}

// Whether the listed columns are consecutive ones.
bool consecutive(const std::int64_t* vars, std::size_t q) {
    for (std::size_t k = 1; k < q; ++k) {
        if (vars[k] != vars[0] + static_cast<std::int64_t>(k)) return false;
    }
    return true;
}

// The two samples (x, y): their rows and how many chunks each is cut into.
struct Pair {
    const double* data[2];
    std::size_t rows[2], cols[2], chunks[2];
};

// fn(sample, chunk, begin, end) for every chunk of both samples, in one parallel loop.
template <class Fn>
void pair_chunks(Threads threads, const Pair& p, Fn&& fn) {
    const std::size_t c0 = p.chunks[0];
    parallel_tasks(threads, c0 + p.chunks[1], [&](std::size_t, std::size_t t) {
        const int s = t < c0 ? 0 : 1;
        const std::size_t c = s ? t - c0 : t, chunks = p.chunks[s], n = p.rows[s];
        fn(s, c, n * c / chunks, n * (c + 1) / chunks);
    });
}

// The moments of the listed columns of both samples, per chunk (chunk c of sample s at
// out[s] + c * q), blocks merged in row order.
void column_moments(Threads threads, const Pair& p, const std::int64_t* vars, std::size_t q, std::vector<Moments>* out) {
    for (int s = 0; s < 2; ++s) out[s].assign(p.chunks[s] * q, Moments{});
    const bool run = consecutive(vars, q);
    pair_chunks(threads, p, [&](int si, std::size_t c, std::size_t b, std::size_t e) {
        const double* data = p.data[si];
        const std::size_t cols = p.cols[si];
        Moments* acc = out[si].data() + c * q;
        std::vector<double> scratch(5 * q);
        double* s = scratch.data();
        for (std::size_t b0 = b; b0 < e; b0 += kMomentBlock) {
            const std::size_t e0 = std::min(e, b0 + kMomentBlock);
            if (run) {
                // consecutive columns: plain loops the compiler turns into vector code
                block_moments(data + vars[0], cols, b0, e0, q, [](std::size_t k) { return k; }, s, s + q,
                              s + 2 * q, s + 3 * q, s + 4 * q, acc);
            } else {
                block_moments(data, cols, b0, e0, q, [vars](std::size_t k) { return static_cast<std::size_t>(vars[k]); },
                              s, s + q, s + 2 * q, s + 3 * q, s + 4 * q, acc);
            }
        }
    });
}

// The linear binning of one column and group onto its fine grid.
struct Binning {
    double lo = 0.0, top = 0.0, inv = 0.0;
    std::size_t M = 0, offset = 0;  // cells, and where they start in a chunk's bins
};

// The binned columns' settings side by side.
struct BinTable {
    std::vector<std::size_t> col;
    std::vector<std::int32_t> offset;
    std::vector<double> lo, top, inv, last;
};

// Bins one row of the a binned columns at row + col(k): the cells and the two shares of
// every value first, in selects without branches that the compiler turns into vector
// code (a value outside [lo, top], NaN included, gets cell 0 and shares 0), then the adds.
template <class Col>
inline void bin_row(const double* __restrict row, std::size_t a, Col col, const BinTable& t,
                    std::int32_t* __restrict cell, double* __restrict w0, double* __restrict w1,
                    double* __restrict base) {
    const double* __restrict l0 = t.lo.data();
    const double* __restrict tp = t.top.data();
    const double* __restrict iv = t.inv.data();
    const double* __restrict ls = t.last.data();
    const std::int32_t* __restrict of = t.offset.data();
    for (std::size_t k = 0; k < a; ++k) {
        const double v = row[col(k)];
        const double above = v >= l0[k] ? 1.0 : 0.0;
        const double in = v <= tp[k] ? above : 0.0;
        const double below_top = v <= tp[k] ? v : l0[k];
        const double w = below_top >= l0[k] ? below_top : l0[k];
        const double u = (w - l0[k]) * iv[k];
        const double c = u < ls[k] ? u : ls[k];  // u >= 0: trunc(min(u, last)) = min(trunc(u), last)
        const std::int32_t j = static_cast<std::int32_t>(c);
        const double f = u - static_cast<double>(j);
        cell[k] = of[k] + j;
        w0[k] = in * (1.0 - f);
        w1[k] = in * f;
    }
    for (std::size_t k = 0; k < a; ++k) {
        double* cb = base + cell[k];
        cb[0] += w0[k];
        cb[1] += w1[k];
    }
}

// Bins the listed columns (those with bin[s][k].M > 0) of both samples, per chunk (the
// cells of chunk c of sample s at out[s][c]).
void column_bins(Threads threads, const Pair& p, const std::int64_t* vars, std::size_t q, const std::vector<Binning>* bin,
                 const std::size_t* cells, std::vector<std::vector<double>>* out) {
    BinTable table[2];
    bool runs[2];
    for (int s = 0; s < 2; ++s) {
        out[s].assign(p.chunks[s], {});
        BinTable& t = table[s];
        for (std::size_t k = 0; k < q; ++k) {
            const Binning& bk = bin[s][k];
            if (bk.M == 0) continue;
            t.col.push_back(static_cast<std::size_t>(vars[k]));
            t.last.push_back(static_cast<double>(bk.M - 2));
            t.offset.push_back(static_cast<std::int32_t>(bk.offset));
            t.lo.push_back(bk.lo);
            t.top.push_back(bk.top);
            t.inv.push_back(bk.inv);
        }
        runs[s] = true;
        for (std::size_t k = 1; k < t.col.size(); ++k) runs[s] = runs[s] && t.col[k] == t.col[0] + k;
    }
    pair_chunks(threads, p, [&](int si, std::size_t c, std::size_t b, std::size_t e) {
        const BinTable& t = table[si];
        const std::size_t a = t.col.size();
        if (a == 0) return;
        const bool run = runs[si];
        const double* data = p.data[si];
        const std::size_t cols = p.cols[si];
        std::vector<double>& cells_c = out[si][c];
        cells_c.assign(cells[si], 0.0);
        std::vector<std::int32_t> cell(a);
        std::vector<double> w(2 * a);
        const std::size_t* cl = t.col.data();
        for (std::size_t r = b; r < e; ++r) {
            const double* row = data + r * cols;
            if (run) {
                bin_row(row + cl[0], a, [](std::size_t k) { return k; }, t, cell.data(), w.data(), w.data() + a,
                        cells_c.data());
            } else {
                bin_row(row, a, [cl](std::size_t k) { return cl[k]; }, t, cell.data(), w.data(), w.data() + a,
                        cells_c.data());
            }
        }
    });
}

}  // namespace

void sample_densities(const double* x, std::size_t nx, std::size_t x_cols, const double* y,
                      std::size_t ny, std::size_t y_cols, const std::int64_t* vars, std::size_t q,
                      std::size_t m, double* grid, double* density, std::int64_t* count,
                      std::uint8_t* status) {
    const Threads threads = Threads::current();
    if (q == 0) return;
    if (m < 2) throw std::invalid_argument("the grid needs at least two points");
    Pair p{{x, y}, {nx, ny}, {x_cols, y_cols}, {fixed_chunk_count(nx, 1 << 14, 256), fixed_chunk_count(ny, 1 << 14, 256)}};
    std::vector<Moments> mom[2];
    column_moments(threads, p, vars, q, mom);
    for (int s = 0; s < 2; ++s) {
        // merged in chunk order into the first chunk's moments
        for (std::size_t c = 1; c < p.chunks[s]; ++c) {
            for (std::size_t k = 0; k < q; ++k) mom[s][k].merge(mom[s][c * q + k]);
        }
    }
    // Bandwidths, grids and binnings.
    std::vector<double> bw(2 * q);
    std::vector<Binning> bins[2] = {std::vector<Binning>(q), std::vector<Binning>(q)};
    std::size_t cells[2] = {0, 0};
    const double div = static_cast<double>(m - 1);
    for (std::size_t k = 0; k < q; ++k) {
        status[k] = 0;
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (int s = 0; s < 2; ++s) {
            const Moments& mk = mom[s][k];
            count[2 * k + s] = static_cast<std::int64_t>(mk.n);
            const double sd = mk.n >= 2 ? std::sqrt(mk.m2 / (mk.n - 1.0)) : 0.0;
            if (mk.n < 2 || !(mk.lo < mk.hi) || std::max(std::fabs(mk.lo), std::fabs(mk.hi)) > kLargest ||
                !(std::isfinite(sd) && sd > 0)) {
                status[k] = 1;
                break;
            }
            bw[2 * k + s] = sd * std::pow(mk.n, -0.2);
            lo = std::min(lo, mk.lo - 3 * bw[2 * k + s]);
            hi = std::max(hi, mk.hi + 3 * bw[2 * k + s]);
        }
        if (status[k]) continue;
        // numpy.linspace(lo, hi, m)
        double* g = grid + k * m;
        const double delta = hi - lo;
        const double step = delta / div;
        for (std::size_t i = 0; i < m; ++i) {
            const double t = static_cast<double>(i);
            g[i] = (step == 0.0 ? t / div * delta : t * step) + lo;
        }
        g[m - 1] = hi;
        bool ok = std::isfinite(delta) && delta > 0;
        for (std::size_t i = 0; ok && i < m; ++i) ok = std::isfinite(g[i]);
        const double dx = ok ? (g[m - 1] - g[0]) / div : 0.0;
        Binning bk[2];
        for (int s = 0; ok && s < 2; ++s) {
            const double h = bw[2 * k + s];
            const double want = std::ceil(dx * kCellsPerBandwidth / h);
            if (!(want <= static_cast<double>(kMaxColumnBins))) {
                ok = false;
                break;
            }
            const std::size_t r = std::max<std::size_t>(1, static_cast<std::size_t>(want));
            bk[s].M = (m - 1) * r + 1;
            if (bk[s].M > kMaxColumnBins) {
                ok = false;
                break;
            }
            bk[s].lo = g[0];
            bk[s].top = g[m - 1];
            bk[s].inv = 1.0 / (dx / static_cast<double>(r));
        }
        // offsets of the cells are int32
        constexpr std::size_t kMaxCells = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
        ok = ok && cells[0] + bk[0].M <= kMaxCells && cells[1] + bk[1].M <= kMaxCells;
        if (!ok) {
            status[k] = 1;
            continue;
        }
        for (int s = 0; s < 2; ++s) {
            bk[s].offset = cells[s];
            cells[s] += bk[s].M;
            bins[s][k] = bk[s];
        }
    }
    // One binning pass over both matrices, in at most 16 chunks per matrix (each chunk
    // holds its own cells: more would cost memory and no time) and few enough that their
    // cells stay within 2^23 values.
    std::vector<std::vector<double>> parts[2];
    for (int s = 0; s < 2; ++s) {
        const std::size_t cap = std::max<std::size_t>(1, std::min<std::size_t>(16, (std::size_t{1} << 23) / std::max<std::size_t>(cells[s], 1)));
        p.chunks[s] = fixed_chunk_count(p.rows[s], 1 << 15, cap);
    }
    column_bins(threads, p, vars, q, bins, cells, parts);
    // The kernel sums at the output points, one task per column and group.
    parallel_tasks(threads, 2 * q, [&](std::size_t, std::size_t task) {
        const std::size_t k = task / 2;
        const int s = static_cast<int>(task % 2);
        if (status[k]) return;
        const Binning& bk = bins[s][k];
        const std::size_t M = bk.M, r = (M - 1) / (m - 1);
        std::vector<double> c0(parts[s][0].begin() + bk.offset, parts[s][0].begin() + bk.offset + M);
        for (std::size_t c = 1; c < parts[s].size(); ++c) {
            const double* cb = parts[s][c].data() + bk.offset;
            for (std::size_t j = 0; j < M; ++j) c0[j] += cb[j];
        }
        const double h = bw[2 * k + s];
        const double* g = grid + k * m;
        const double dxf = (g[m - 1] - g[0]) / static_cast<double>(m - 1) / static_cast<double>(r);
        const std::size_t L = std::min<std::size_t>(M - 1, static_cast<std::size_t>(std::ceil(kCut * h / dxf)));
        std::vector<double> kern(L + 1);
        for (std::size_t j = 0; j <= L; ++j) {
            const double z = static_cast<double>(j) * dxf / h;
            kern[j] = std::exp(-0.5 * z * z);
        }
        double* out = density + (2 * k + s) * m;
        const double scale = kInvSqrt2Pi / (h * mom[s][k].n);
        for (std::size_t i = 0; i < m; ++i) {
            const std::size_t I = i * r;
            const std::size_t lo = I >= L ? I - L : 0;
            const std::size_t hi = std::min(M - 1, I + L);
            double acc = 0.0;
            for (std::size_t j = lo; j <= hi; ++j) acc += c0[j] * kern[j > I ? j - I : I - j];
            out[i] = acc * scale;
        }
    });
}

}  // namespace qx
