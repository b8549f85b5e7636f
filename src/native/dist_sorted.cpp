#include "dist_sorted.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "parallel.hpp"
#include "scratch.hpp"

namespace qx::dist {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kSmallSort = 24;           // insertion sort at or below
constexpr std::size_t kMaxDepth = 16;            // value-bucket levels before std::sort
constexpr std::size_t kMaxSortBuckets = 4096;    // buckets of one sorting level
constexpr std::size_t kMinEngineValues = 1 << 14;
constexpr std::size_t kBucketTarget = 2048;      // values of both samples per bucket
constexpr std::size_t kMaxBuckets = 512;
constexpr std::size_t kCellsPerBucket = 4;       // resolution of the value -> bucket table
constexpr std::size_t kSamplePerSide = 2048;
constexpr std::size_t kChunkRows = 1 << 16;
constexpr std::size_t kMaxChunks = 128;
constexpr std::size_t kRowBlock = 256;
constexpr std::size_t kRangesPerVar = 16;
constexpr std::size_t kKsBucketTarget = 256;     // KS: values of both samples per bucket
constexpr std::size_t kKsMaxBuckets = 4096;
constexpr std::size_t kKsCountBytes = std::size_t{24} << 20;  // KS: the per-chunk counts of a group

// ---------------------------------------------------------------------------------
// Sorting NaN-free doubles: value buckets (equal widths between the minimum and the
// maximum), recursively, insertion sort for the small ones.

void insertion_sort(double* v, std::size_t n) {
    for (std::size_t i = 1; i < n; ++i) {
        const double t = v[i];
        std::size_t j = i;
        while (j > 0 && t < v[j - 1]) {
            v[j] = v[j - 1];
            --j;
        }
        v[j] = t;
    }
}

// Count arrays of every recursion level (a level's array stays in use while the
// levels below it run).
struct CountStack {
    std::vector<std::uint32_t> level[kMaxDepth];
};

// The smallest and the largest of v[0..n) (n > 0, no NaN), two at a time.
void extremes(const double* v, std::size_t n, double& lo, double& hi) {
    double lo0 = v[0], lo1 = v[0], hi0 = v[0], hi1 = v[0];
    std::size_t i = 1;
    for (; i + 1 < n; i += 2) {
        lo0 = v[i] < lo0 ? v[i] : lo0;
        hi0 = v[i] > hi0 ? v[i] : hi0;
        lo1 = v[i + 1] < lo1 ? v[i + 1] : lo1;
        hi1 = v[i + 1] > hi1 ? v[i + 1] : hi1;
    }
    if (i < n) {
        lo0 = v[i] < lo0 ? v[i] : lo0;
        hi0 = v[i] > hi0 ? v[i] : hi0;
    }
    lo = std::min(lo0, lo1);
    hi = std::max(hi0, hi1);
}

void sort_rec(double* v, std::size_t n, double* tmp, CountStack& stack, std::size_t depth) {
    if (n <= kSmallSort) {
        insertion_sort(v, n);
        return;
    }
    if (depth >= kMaxDepth) {
        std::sort(v, v + n);
        return;
    }
    double lo, hi;
    extremes(v, n, lo, hi);
    if (!(lo < hi)) return;  // all equal
    if (lo == -kInf || hi == kInf) {
        // infinities to both ends, then the finite middle
        std::size_t a = 0, k = 0, b = n;
        while (k < b) {
            if (v[k] == -kInf) {
                std::swap(v[k++], v[a++]);
            } else if (v[k] == kInf) {
                std::swap(v[k], v[--b]);
            } else {
                ++k;
            }
        }
        sort_rec(v + a, b - a, tmp + a, stack, depth + 1);
        return;
    }
    // About one value per bucket (fewer when the values do not fit in cache), then
    // crowded buckets sorted on their own and one insertion pass over the rest.
    const std::size_t nb = std::min(kMaxSortBuckets, n);
    const double lh = lo * 0.5;
    const double inv = static_cast<double>(nb) / (hi * 0.5 - lh);
    if (!(inv > 0) || !std::isfinite(inv)) {
        std::sort(v, v + n);
        return;
    }
    const double top = static_cast<double>(nb - 1);
    auto index = [&](double t) {
        double f = (t * 0.5 - lh) * inv;  // >= 0 since t >= lo
        f = f < top ? f : top;
        return static_cast<std::size_t>(static_cast<std::int64_t>(f));
    };
    std::vector<std::uint32_t>& cnt = stack.level[depth];
    cnt.assign(2 * nb + 1, 0);
    std::uint32_t* start = cnt.data();  // nb + 1 bucket starts
    std::uint32_t* pos = cnt.data() + nb + 1;
    for (std::size_t k = 0; k < n; ++k) start[index(v[k]) + 1] += 1;
    bool crowded = false;
    for (std::size_t b = 1; b <= nb; ++b) {
        crowded = crowded || start[b] > kSmallSort;
        start[b] += start[b - 1];
    }
    std::memcpy(pos, start, nb * sizeof(std::uint32_t));
    for (std::size_t k = 0; k < n; ++k) tmp[pos[index(v[k])]++] = v[k];
    std::memcpy(v, tmp, n * sizeof(double));
    if (crowded) {
        for (std::size_t b = 0; b < nb; ++b) {
            const std::size_t s = start[b], len = start[b + 1] - s;
            if (len > kSmallSort) sort_rec(v + s, len, tmp + s, stack, depth + 1);
        }
    }
    insertion_sort(v, n);  // values of different buckets are in order already
}

// Sorts src[0..n) into dst[0..n) (src is used as scratch afterwards): one level of
// buckets straight into dst, then as sort_rec.
void sort_to(double* src, std::size_t n, double* dst, CountStack& stack) {
    if (n == 0) return;  // (dst may be null then)
    if (n <= kSmallSort) {
        std::memcpy(dst, src, n * sizeof(double));
        insertion_sort(dst, n);
        return;
    }
    double lo, hi;
    extremes(src, n, lo, hi);
    const std::size_t nb = std::min(kMaxSortBuckets, n);
    const double lh = lo * 0.5;
    const double inv = static_cast<double>(nb) / (hi * 0.5 - lh);
    if (!(lo < hi) || lo == -kInf || hi == kInf || !(inv > 0) || !std::isfinite(inv)) {
        std::memcpy(dst, src, n * sizeof(double));
        sort_rec(dst, n, src, stack, 0);
        return;
    }
    const double top = static_cast<double>(nb - 1);
    auto index = [&](double t) {
        double f = (t * 0.5 - lh) * inv;
        f = f < top ? f : top;
        return static_cast<std::size_t>(static_cast<std::int64_t>(f));
    };
    std::vector<std::uint32_t>& cnt = stack.level[0];
    cnt.assign(2 * nb + 1, 0);
    std::uint32_t* start = cnt.data();
    std::uint32_t* pos = cnt.data() + nb + 1;
    for (std::size_t k = 0; k < n; ++k) start[index(src[k]) + 1] += 1;
    bool crowded = false;
    for (std::size_t b = 1; b <= nb; ++b) {
        crowded = crowded || start[b] > kSmallSort;
        start[b] += start[b - 1];
    }
    std::memcpy(pos, start, nb * sizeof(std::uint32_t));
    for (std::size_t k = 0; k < n; ++k) dst[pos[index(src[k])]++] = src[k];
    if (crowded) {
        for (std::size_t b = 0; b < nb; ++b) {
            const std::size_t s0 = start[b], len = start[b + 1] - s0;
            if (len > kSmallSort) sort_rec(dst + s0, len, src + s0, stack, 1);
        }
    }
    insertion_sort(dst, n);
}

// ---------------------------------------------------------------------------------
// The bucket of a value: a monotone map shared by both samples of one variable.  The
// value range of a spread sample is cut into equal cells, and a table gives every
// cell its bucket so that the buckets hold similar shares of the sample.  Values
// outside the sample's range fall into the first or the last cell.

struct ValueMap {
    double lo_half = 0.0, inv = 0.0, top = 0.0;
    std::vector<std::uint16_t> table{0};
    double shift = 0.0;  // mean of the sample: the centre for the spread sums

    std::size_t operator()(double v) const {
        double f = (v * 0.5 - lo_half) * inv;
        f = f > 0.0 ? f : 0.0;  // also -inf, and the NaN of inf * 0
        f = f < top ? f : top;
        return table[static_cast<std::size_t>(static_cast<std::int64_t>(f))];
    }
};

void build_map(const Matrix& x, const Matrix& y, std::size_t var, std::size_t buckets, ValueMap& map) {
    std::vector<double> s;
    s.reserve(2 * kSamplePerSide);
    for (const Matrix* m : {&x, &y}) {
        const std::size_t k = std::min(m->n, kSamplePerSide);
        for (std::size_t i = 0; i < k; ++i) {
            const double v = m->at(var, i * m->n / k);
            if (std::isfinite(v)) s.push_back(v);
        }
    }
    map = ValueMap();
    if (s.empty()) return;
    double total = 0.0;
    for (double v : s) total += v;
    map.shift = total / static_cast<double>(s.size());
    std::sort(s.begin(), s.end());
    if (buckets < 2 || !(s.front() < s.back())) return;
    const std::size_t cells = buckets * kCellsPerBucket;
    const double lh = s.front() * 0.5;
    const double inv = static_cast<double>(cells) / (s.back() * 0.5 - lh);
    if (!(inv > 0) || !std::isfinite(inv)) return;
    map.lo_half = lh;
    map.inv = inv;
    map.top = static_cast<double>(cells - 1);
    // bucket of cell c: the share of the sample in the cells before c
    std::vector<std::uint32_t> per_cell(cells, 0);
    for (double v : s) {
        double f = (v * 0.5 - lh) * inv;
        f = f > 0.0 ? f : 0.0;
        f = f < map.top ? f : map.top;
        per_cell[static_cast<std::size_t>(f)] += 1;
    }
    map.table.assign(cells, 0);
    std::size_t before = 0;
    for (std::size_t c = 0; c < cells; ++c) {
        map.table[c] = static_cast<std::uint16_t>(std::min(buckets - 1, before * buckets / s.size()));
        before += per_cell[c];
    }
}

// ---------------------------------------------------------------------------------
// Per-chunk statistics of one variable and one sample.

struct ChunkStats {
    std::size_t nonfinite = 0;
    double s1 = 0.0, s2 = 0.0;  // sums of (v - shift) and of its square
};

// Results of one range of buckets of one variable.  The distribution functions are
// tracked through t = i * n2 - j * n1 (i, j values of each sample seen), exact in
// integers: F_x - F_y = t / (n1 * n2).
struct RangeOut {
    std::int64_t hi = 0, lo = 0;      // extremes of t at the ends of tied runs (KS)
    std::int64_t hi_i = 0, hi_j = 0, lo_i = 0, lo_j = 0;
    double sum = 0.0;                 // sum of |t| times the gap to the next value (WD1)
    bool any = false;
    double first = 0.0, last = 0.0;
    std::int64_t t_end = 0;
};

// Merges the sorted bucket parts X[0..a) and Y[0..b) (both non-empty; i0, j0 values of
// each sample lie below them) and folds the distribution-function differences into
// `out`: their extremes at the ends of tied runs (KS), or the sum of |t| times the gap
// to the next value (WD1, on the raw values).  Branch-free but for the loop itself.
template <bool KS>
void walk(const double* X, std::size_t a, const double* Y, std::size_t b, std::int64_t i0,
          std::int64_t j0, std::int64_t n1, std::int64_t n2, RangeOut& out) {
    const std::size_t total = a + b;
    std::size_t p = 0, q = 0;
    std::int64_t t = i0 * n2 - j0 * n1;
    std::int64_t hi = out.hi, lo = out.lo;
    std::int64_t hi_at = -1, lo_at = -1;  // position (p + q) of a new extreme
    double sum = 0.0;
    // the value after the first p of X and q of Y, and whether it comes from X
    auto next = [&](std::size_t pp, std::size_t qq, double& z) {
        const double xv = X[pp < a ? pp : a - 1];
        const double yv = Y[qq < b ? qq : b - 1];
        const bool tx = (pp < a) & ((qq >= b) | (xv <= yv));
        z = tx ? xv : yv;
        return tx;
    };
    double z;
    bool tx = next(0, 0, z);
    for (std::size_t k = 1; k < total; ++k) {
        p += tx;
        q += !tx;
        t += tx ? n2 : -n1;
        double zn;
        const bool tn = next(p, q, zn);
        if (KS) {
            const bool end = zn != z;
            const bool up = end & (t > hi), down = end & (t < lo);
            hi = up ? t : hi;
            lo = down ? t : lo;
            hi_at = up ? static_cast<std::int64_t>(k) : hi_at;
            lo_at = down ? static_cast<std::int64_t>(k) : lo_at;
        } else {
            sum += static_cast<double>(t < 0 ? -t : t) * (zn - z);
        }
        z = zn;
        tx = tn;
    }
    p += tx;
    q += !tx;
    t += tx ? n2 : -n1;
    if (KS) {  // the end of the bucket ends a tied run
        if (t > hi) {
            hi = t;
            hi_at = static_cast<std::int64_t>(total);
        }
        if (t < lo) {
            lo = t;
            lo_at = static_cast<std::int64_t>(total);
        }
        // the counts of a new extreme from its position: i - i0 - (j - j0) follows from t
        auto counts = [&](std::int64_t at, std::int64_t value, std::int64_t& ii, std::int64_t& jj) {
            // at = (i - i0) + (j - j0) and value = i * n2 - j * n1
            const std::int64_t s = at + i0 + j0;  // i + j
            jj = (s * n2 - value) / (n1 + n2);
            ii = s - jj;
        };
        if (hi_at >= 0) counts(hi_at, hi, out.hi_i, out.hi_j);
        if (lo_at >= 0) counts(lo_at, lo, out.lo_i, out.lo_j);
        out.hi = hi;
        out.lo = lo;
    }
    out.last = z;
    out.t_end = t;
    out.sum += sum;
}

// One side of a bucket alone (the other sample has no value in it).
template <bool KS>
void walk_one(const double* V, std::size_t a, bool is_x, std::int64_t i0, std::int64_t j0,
              std::int64_t n1, std::int64_t n2, RangeOut& out) {
    const std::int64_t step = is_x ? n2 : -n1;
    std::int64_t t = i0 * n2 - j0 * n1;
    double sum = 0.0;
    for (std::size_t k = 0; k + 1 < a; ++k) {
        t += step;
        if (KS) {
            if (V[k + 1] != V[k]) {
                if (t > out.hi) {
                    out.hi = t;
                    out.hi_i = is_x ? i0 + static_cast<std::int64_t>(k) + 1 : i0;
                    out.hi_j = is_x ? j0 : j0 + static_cast<std::int64_t>(k) + 1;
                }
                if (t < out.lo) {
                    out.lo = t;
                    out.lo_i = is_x ? i0 + static_cast<std::int64_t>(k) + 1 : i0;
                    out.lo_j = is_x ? j0 : j0 + static_cast<std::int64_t>(k) + 1;
                }
            }
        } else {
            sum += static_cast<double>(t < 0 ? -t : t) * (V[k + 1] - V[k]);
        }
    }
    t += step;
    if (KS) {
        const std::int64_t ii = is_x ? i0 + static_cast<std::int64_t>(a) : i0;
        const std::int64_t jj = is_x ? j0 : j0 + static_cast<std::int64_t>(a);
        if (t > out.hi) {
            out.hi = t;
            out.hi_i = ii;
            out.hi_j = jj;
        }
        if (t < out.lo) {
            out.lo = t;
            out.lo_i = ii;
            out.lo_j = jj;
        }
    }
    out.last = V[a - 1];
    out.t_end = t;
    out.sum += sum;
}

struct Slot {
    CountStack stack;
    std::vector<double> x, y;  // the sorted parts of the current bucket
};

void gather_block(const Matrix& m, std::size_t var, std::size_t r0, std::size_t len, double* buf) {
    const double* col = m.data + var * m.var_stride + r0 * m.value_stride;
    const std::size_t vs = m.value_stride;
    for (std::size_t r = 0; r < len; ++r) buf[r] = col[r * vs];
}

std::size_t buckets_for(std::size_t total) {
    std::size_t nb = 1;
    while (nb < kMaxBuckets && nb * kBucketTarget < total) nb *= 2;
    return nb;
}


// KS: buckets of about kKsBucketTarget values of both samples (finer than WD1's: the bound
// of a bucket's inside is tighter, so fewer of them are sorted), at most kKsMaxBuckets.
std::size_t ks_buckets_for(std::size_t total) {
    std::size_t nb = 1;
    while (nb < kKsMaxBuckets && nb * kKsBucketTarget < total) nb *= 2;
    return nb;
}

// The rows of one pass over a group: chunk t of the chunks of x (t < cx) and then of y.
struct RowChunks {
    std::size_t cx, cy;
    const Matrix* x;
    const Matrix* y;
    bool is_x(std::size_t t) const { return t < cx; }
    const Matrix& matrix(std::size_t t) const { return t < cx ? *x : *y; }
    void range(std::size_t t, std::size_t& b, std::size_t& e) const {
        const std::size_t c = t < cx ? t : t - cx, k = t < cx ? cx : cy;
        const std::size_t n = matrix(t).n;
        b = n * c / k;
        e = n * (c + 1) / k;
    }
};

// The cell of every value of a block (the value map's first step; NaN to cell 0).
void block_cells(const ValueMap& map, const double* buf, std::size_t len, std::uint32_t* cell) {
    const double lh = map.lo_half, inv = map.inv, top = map.top;
    for (std::size_t r = 0; r < len; ++r) {
        double f = (buf[r] * 0.5 - lh) * inv;
        f = f > 0.0 ? f : 0.0;
        f = f < top ? f : top;
        cell[r] = static_cast<std::uint32_t>(static_cast<std::int32_t>(f));  // f < 2^31
    }
}

// The most cells of a value map of `maps` (a map of one value has one).
std::size_t table_cells(const std::vector<ValueMap>& maps) {
    std::size_t most = 1;
    for (const ValueMap& m : maps) most = std::max(most, m.table.size());
    return most;
}

// The values of chunk t, a block of rows at a time: fn(k, values, cells, len) for every
// variable k of the group (skip(k) false) with the block's values of it and their cells in
// its value map.  The strided loads come first, on their own: mixed with the counter updates
// that follow they would wait for one another.
template <class Skip, class Fn>
void for_value_blocks(const RowChunks& rows, std::size_t t, const std::size_t* vars, std::size_t gn,
                      const std::vector<ValueMap>& maps, Skip skip, Fn fn) {
    std::size_t b, e;
    rows.range(t, b, e);
    const Matrix& m = rows.matrix(t);
    double buf[kRowBlock];
    std::uint32_t cell[kRowBlock];
    for (std::size_t r0 = b; r0 < e; r0 += kRowBlock) {
        const std::size_t len = std::min(e, r0 + kRowBlock) - r0;
        for (std::size_t k = 0; k < gn; ++k) {
            if (skip(k)) continue;
            gather_block(m, vars[k], r0, len, buf);
            block_cells(maps[k], buf, len, cell);
            fn(k, static_cast<const double*>(buf), static_cast<const std::uint32_t*>(cell), len);
        }
    }
}

// The second pass of KS and WD1 over chunk t: place(k, bucket, value) for every value of
// variable k (k not skipped) whose cell is kept (keep + k * cells_per_var, 0 or 1 a cell),
// NaN left out, a block of rows at a time.  A block's kept rows are listed first (every row
// written, the count moved on by whether it is kept: no branch per row), then only those
// are placed.
template <class Skip, class Place>
void for_kept_rows(const RowChunks& rows, std::size_t t, const std::size_t* vars, std::size_t gn,
                   const std::vector<ValueMap>& maps, const std::uint8_t* keep, std::size_t cells_per_var, Skip skip,
                   Place place) {
    std::size_t b, e;
    rows.range(t, b, e);
    const Matrix& m = rows.matrix(t);
    double buf[kRowBlock];
    std::uint32_t cell[kRowBlock];
    std::uint32_t kept_rows[kRowBlock];
    for (std::size_t r0 = b; r0 < e; r0 += kRowBlock) {
        const std::size_t len = std::min(e, r0 + kRowBlock) - r0;
        for (std::size_t k = 0; k < gn; ++k) {
            if (skip(k)) continue;
            gather_block(m, vars[k], r0, len, buf);
            const ValueMap& map = maps[k];
            block_cells(map, buf, len, cell);
            const std::uint8_t* keep_cell = keep + k * cells_per_var;
            std::size_t kept = 0;
            for (std::size_t r = 0; r < len; ++r) {
                kept_rows[kept] = static_cast<std::uint32_t>(r);
                kept += keep_cell[cell[r]] & static_cast<std::uint8_t>(buf[r] == buf[r]);
            }
            const std::uint16_t* table = map.table.data();
            for (std::size_t u = 0; u < kept; ++u) {
                const std::uint32_t r = kept_rows[u];
                place(k, table[cell[r]], buf[r]);
            }
        }
    }
}

// KS of a group of variables.  The bucket counts of every row chunk (pass 1) give the
// distribution functions at the bucket ends; only the buckets whose inside could reach the
// extremes found there are needed.  Their values are stored (pass 2) one bucket after another
// in two buffers of the needed values alone, then every needed bucket is sorted and walked on
// its own (in parallel), and the extremes are taken in bucket order, the first position of an
// extreme kept, as one walk over all the values keeps it.
void ks_group(Threads threads, const Matrix& x, const Matrix& y, const std::size_t* vars, std::size_t gn,
              double* out) {
    const std::size_t nb = ks_buckets_for(x.n + y.n);
    std::vector<ValueMap> maps(gn);
    parallel_tasks(threads, gn, [&](std::size_t, std::size_t k) { build_map(x, y, vars[k], nb, maps[k]); });

    // Pass 1: bucket counts per row chunk (each chunk clears its own counts: the block is
    // reused from call to call, its pages in place).
    const RowChunks rows{fixed_chunk_count(x.n, kChunkRows, kMaxChunks), fixed_chunk_count(y.n, kChunkRows, kMaxChunks),
                         &x, &y};
    const std::size_t chunks = rows.cx + rows.cy;
    const std::size_t cells = gn * nb;
    ScratchBlock hist_block(chunks * cells * sizeof(std::uint32_t));
    std::uint32_t* hist = hist_block.as<std::uint32_t>();
    parallel_tasks(threads, chunks, [&](std::size_t, std::size_t t) {
        std::uint32_t* h0 = hist + t * cells;
        std::memset(h0, 0, cells * sizeof(std::uint32_t));
        for_value_blocks(rows, t, vars, gn, maps, [](std::size_t) { return false; },
                         [&](std::size_t k, const double* __restrict buf, const std::uint32_t* __restrict cell, std::size_t len) {
                             std::uint32_t* h = h0 + k * nb;
                             const std::uint16_t* table = maps[k].table.data();
                             for (std::size_t r = 0; r < len; ++r) h[table[cell[r]]] += buf[r] == buf[r];  // NaN dropped
                         });
    });

    // Bucket starts per variable and sample (the chunks in their order).
    std::vector<std::size_t> start_x(gn * (nb + 1)), start_y(gn * (nb + 1));
    parallel_tasks(threads, 2 * gn, [&](std::size_t, std::size_t u) {
        const std::size_t k = u % gn;
        const bool is_x = u < gn;
        const std::size_t c0 = is_x ? 0 : rows.cx, c1 = is_x ? rows.cx : chunks;
        std::size_t* start = (is_x ? start_x.data() : start_y.data()) + k * (nb + 1);
        std::size_t acc = 0;
        for (std::size_t bk = 0; bk < nb; ++bk) {
            start[bk] = acc;
            for (std::size_t t = c0; t < c1; ++t) acc += hist[t * cells + k * nb + bk];
        }
        start[nb] = acc;
    });
    std::vector<char> skip(gn, 0);
    for (std::size_t k = 0; k < gn; ++k) {
        const std::size_t n1 = start_x[k * (nb + 1) + nb], n2 = start_y[k * (nb + 1) + nb];
        if (n1 == 0 || n2 == 0) {
            skip[k] = 1;
            out[vars[k]] = std::numeric_limits<double>::quiet_NaN();
        }
    }

    // The distribution functions at the bucket ends follow from the counts alone.  Inside a
    // bucket of a values of x and b of y, t = i * n2 - j * n1 goes from t0 to t1 = t0 + a * n2 -
    // b * n1 in steps of n2 up and n1 down, so it stays at or below min(t0 + a * n2, t1 + b * n1)
    // and at or above max(t0 - b * n1, t1 - a * n2).  Only the buckets whose range could reach
    // the extremes found at the bucket ends are needed; the others are neither stored nor
    // sorted.  The needed ones get their places in the buffers of needed values.
    std::vector<char> needed(cells, 0);
    std::vector<std::size_t> off_x(cells + 1, 0), off_y(cells + 1, 0);
    std::size_t total_x = 0, total_y = 0;
    for (std::size_t k = 0; k < gn; ++k) {
        if (skip[k]) continue;
        const std::size_t* sx = start_x.data() + k * (nb + 1);
        const std::size_t* sy = start_y.data() + k * (nb + 1);
        const std::int64_t n1 = static_cast<std::int64_t>(sx[nb]), n2 = static_cast<std::int64_t>(sy[nb]);
        std::int64_t hi = 0, lo = 0;
        for (std::size_t bk = 0; bk < nb; ++bk) {
            const std::int64_t t = static_cast<std::int64_t>(sx[bk + 1]) * n2 - static_cast<std::int64_t>(sy[bk + 1]) * n1;
            hi = std::max(hi, t);
            lo = std::min(lo, t);
        }
        for (std::size_t bk = 0; bk < nb; ++bk) {
            const std::size_t q = k * nb + bk;
            off_x[q] = total_x;
            off_y[q] = total_y;
            const std::int64_t a = static_cast<std::int64_t>(sx[bk + 1] - sx[bk]);
            const std::int64_t b = static_cast<std::int64_t>(sy[bk + 1] - sy[bk]);
            if (a + b <= 1) continue;  // one value: its end is the bucket's end
            const std::int64_t t0 = static_cast<std::int64_t>(sx[bk]) * n2 - static_cast<std::int64_t>(sy[bk]) * n1;
            const std::int64_t t1 = t0 + a * n2 - b * n1;
            const std::int64_t top = std::min(t0 + a * n2, t1 + b * n1);
            const std::int64_t bottom = std::max(t0 - b * n1, t1 - a * n2);
            if (top >= hi || bottom <= lo) {
                needed[q] = 1;
                total_x += static_cast<std::size_t>(a);
                total_y += static_cast<std::size_t>(b);
            }
        }
    }
    off_x[cells] = total_x;
    off_y[cells] = total_y;

    // Every chunk's write position per needed bucket (in place of its counts), and per cell of
    // every variable's value map whether its values are kept (those of a needed bucket).
    const std::size_t cells_per_var = table_cells(maps);
    std::vector<std::uint8_t> keep(gn * cells_per_var, 0);
    parallel_tasks(threads, gn, [&](std::size_t, std::size_t k) {
        const std::vector<std::uint16_t>& table = maps[k].table;
        for (std::size_t c = 0; c < table.size(); ++c) keep[k * cells_per_var + c] = needed[k * nb + table[c]];
        for (std::size_t bk = 0; bk < nb; ++bk) {
            const std::size_t q = k * nb + bk;
            if (!needed[q]) continue;
            std::size_t ax = off_x[q], ay = off_y[q];
            for (std::size_t t = 0; t < chunks; ++t) {
                std::uint32_t& h = hist[t * cells + q];
                std::size_t& acc = rows.is_x(t) ? ax : ay;
                const std::size_t count = h;
                h = static_cast<std::uint32_t>(acc);
                acc += count;
            }
        }
    });
    ScratchBlock vals_x_block(std::max<std::size_t>(1, total_x) * sizeof(double));
    ScratchBlock vals_y_block(std::max<std::size_t>(1, total_y) * sizeof(double));
    double* vals_x = vals_x_block.as<double>();
    double* vals_y = vals_y_block.as<double>();

    // Pass 2: the values of the needed buckets into their places.
    parallel_tasks(threads, chunks, [&](std::size_t, std::size_t t) {
        double* dst = rows.is_x(t) ? vals_x : vals_y;
        std::uint32_t* pos = hist + t * cells;
        for_kept_rows(rows, t, vars, gn, maps, keep.data(), cells_per_var, [&](std::size_t k) { return skip[k] != 0; },
                      [&](std::size_t k, std::size_t bk, double v) { dst[pos[k * nb + bk]++] = v; });
    });

    // Every needed bucket sorted and walked, in parallel (in the order of the variables and
    // buckets, which the extremes below follow).
    std::vector<std::size_t> tasks;
    for (std::size_t q = 0; q < cells; ++q)
        if (needed[q]) tasks.push_back(q);
    constexpr std::int64_t kLow = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kHigh = std::numeric_limits<std::int64_t>::max();
    std::vector<RangeOut> inner(tasks.size());
    std::vector<Slot> slots(slot_count(threads, std::max<std::size_t>(1, tasks.size())));
    parallel_tasks(threads, tasks.size(), [&](std::size_t slot_id, std::size_t u) {
        const std::size_t q = tasks[u], k = q / nb, bk = q % nb;
        Slot& slot = slots[slot_id];
        const std::size_t* sx = start_x.data() + k * (nb + 1);
        const std::size_t* sy = start_y.data() + k * (nb + 1);
        const std::int64_t n1 = static_cast<std::int64_t>(sx[nb]), n2 = static_cast<std::int64_t>(sy[nb]);
        const std::size_t a = sx[bk + 1] - sx[bk], b = sy[bk + 1] - sy[bk];
        if (slot.x.size() < a) slot.x.resize(a);
        if (slot.y.size() < b) slot.y.resize(b);
        double* X = slot.x.data();
        double* Y = slot.y.data();
        sort_to(vals_x + off_x[q], a, X, slot.stack);
        sort_to(vals_y + off_y[q], b, Y, slot.stack);
        RangeOut& res = inner[u];
        res.hi = kLow;
        res.lo = kHigh;
        const std::int64_t i0 = static_cast<std::int64_t>(sx[bk]), j0 = static_cast<std::int64_t>(sy[bk]);
        if (a == 0 || b == 0) {
            walk_one<true>(a ? X : Y, a ? a : b, a != 0, i0, j0, n1, n2, res);
        } else {
            walk<true>(X, a, Y, b, i0, j0, n1, n2, res);
        }
    });
    std::size_t u = 0;
    for (std::size_t k = 0; k < gn; ++k) {
        if (skip[k]) continue;
        const std::size_t j = vars[k];
        const std::size_t* sx = start_x.data() + k * (nb + 1);
        const std::size_t* sy = start_y.data() + k * (nb + 1);
        const std::int64_t n1 = static_cast<std::int64_t>(sx[nb]), n2 = static_cast<std::int64_t>(sy[nb]);
        std::int64_t hi = 0, lo = 0, hi_i = 0, hi_j = 0, lo_i = 0, lo_j = 0;
        auto take = [&](std::int64_t t_hi, std::int64_t i_hi, std::int64_t j_hi, std::int64_t t_lo, std::int64_t i_lo,
                        std::int64_t j_lo) {
            if (t_hi > hi) {
                hi = t_hi;
                hi_i = i_hi;
                hi_j = j_hi;
            }
            if (t_lo < lo) {
                lo = t_lo;
                lo_i = i_lo;
                lo_j = j_lo;
            }
        };
        for (std::size_t bk = 0; bk < nb; ++bk) {
            if (sx[bk + 1] + sy[bk + 1] == sx[bk] + sy[bk]) continue;
            if (u < tasks.size() && tasks[u] == k * nb + bk) {
                const RangeOut& r = inner[u++];  // the bucket's inside, its end included
                take(r.hi, r.hi_i, r.hi_j, r.lo, r.lo_i, r.lo_j);
                continue;
            }
            const std::int64_t i = static_cast<std::int64_t>(sx[bk + 1]), jj = static_cast<std::int64_t>(sy[bk + 1]);
            const std::int64_t t = i * n2 - jj * n1;
            take(t, i, jj, t, i, jj);
        }
        const double d1 = static_cast<double>(n1), d2 = static_cast<double>(n2);
        // the differences at the extremes, computed as the plain walk computes them
        const double dhi = hi > 0 ? static_cast<double>(hi_i) / d1 - static_cast<double>(hi_j) / d2 : 0.0;
        const double dlo = lo < 0 ? static_cast<double>(lo_i) / d1 - static_cast<double>(lo_j) / d2 : 0.0;
        out[j] = ks_from_extremes(std::max(dhi, 0.0), std::min(dlo, 0.0), static_cast<std::size_t>(n1),
                                  static_cast<std::size_t>(n2));
    }
}

// ---------------------------------------------------------------------------------
// WD1.  With t = i * n2 - j * n1 (i, j the values of each sample at or below z), WD1 * n1
// * n2 is the integral of |t| over z.  Within a bucket [L, next) (L its smallest value,
// next the smallest of the next bucket), t moves from its value t0 at the start at most
// a * n2 up and b * n1 down (a, b the bucket's values of each sample).  Where that keeps
// one sign, the integral of |t| is that of t, which needs no order:
//   t0 * (next - L) + n2 * sum over x (next - x) - n1 * sum over y (next - y),
// from the counts and the sums of the values less a reference near the bucket (exact to
// the bucket's width).  Only the buckets where t may change sign are sorted and walked:
// for samples of similar distributions a few in a hundred.

constexpr std::size_t kWd1ChunkBytes = std::size_t{64} << 20;  // the per-chunk sums of a group

// The lower end of every bucket of a value map (the first value of its first cell; the
// sample's mean for a map of one bucket or a bucket without cells): the reference the
// bucket's sums are taken from.
void bucket_references(const ValueMap& map, std::size_t nb, double* out) {
    std::fill(out, out + nb, map.shift);
    if (!(map.inv > 0)) return;
    std::size_t prev = nb;
    for (std::size_t c = 0; c < map.table.size(); ++c) {
        const std::size_t b = map.table[c];
        if (b != prev && b < nb) out[b] = 2.0 * (map.lo_half + static_cast<double>(c) / map.inv);
        prev = b;
    }
}

// The sums of one bucket of one row chunk (WD1): its values' count, their sum less the
// bucket's reference, their smallest and largest; side by side, as a value updates them all.
struct BucketSums {
    double sum, lo, hi;
    std::uint64_t count;
};

// How many variables a WD1 group takes (its per-chunk sums within kWd1ChunkBytes).
std::size_t wd1_group_size(std::size_t nx, std::size_t ny, std::size_t n_vars) {
    const std::size_t chunks = fixed_chunk_count(nx, kChunkRows, kMaxChunks) + fixed_chunk_count(ny, kChunkRows, kMaxChunks);
    const std::size_t per_var = chunks * buckets_for(nx + ny) * (sizeof(BucketSums) + sizeof(std::uint32_t));
    const std::size_t by_positions = (std::numeric_limits<std::uint32_t>::max()) / std::max<std::size_t>(1, std::max(nx, ny));
    return std::max<std::size_t>(1, std::min({n_vars, kWd1ChunkBytes / std::max<std::size_t>(per_var, 1), by_positions}));
}

void wd1_group(Threads threads, const Matrix& x, const Matrix& y, const std::size_t* vars, std::size_t gn,
               double* out, Failure* failures) {
    const std::size_t nb = buckets_for(x.n + y.n);
    std::vector<ValueMap> maps(gn);
    parallel_tasks(threads, gn, [&](std::size_t, std::size_t k) { build_map(x, y, vars[k], nb, maps[k]); });
    const std::size_t cells = gn * nb;
    std::vector<double> ref(cells);
    for (std::size_t k = 0; k < gn; ++k) bucket_references(maps[k], nb, ref.data() + k * nb);

    // Pass 1, per row chunk: the buckets' counts, sums, smallest and largest values, and the
    // infinities and spread sums of every variable (each chunk sets up its own sums: the
    // block is reused from call to call, its pages in place).
    const RowChunks rows{fixed_chunk_count(x.n, kChunkRows, kMaxChunks), fixed_chunk_count(y.n, kChunkRows, kMaxChunks),
                         &x, &y};
    const std::size_t cx = rows.cx;
    const std::size_t chunks = rows.cx + rows.cy;
    ScratchBlock sums_block(chunks * cells * sizeof(BucketSums));
    BucketSums* sums = sums_block.as<BucketSums>();
    std::vector<ChunkStats> stats(chunks * gn);
    parallel_tasks(threads, chunks, [&](std::size_t, std::size_t t) {
        std::size_t b, e;
        rows.range(t, b, e);
        const Matrix& m = rows.matrix(t);
        std::fill(sums + t * cells, sums + (t + 1) * cells, BucketSums{0.0, kInf, -kInf, 0});
        double buf[kRowBlock];
        std::uint32_t cell[kRowBlock];
        for (std::size_t r0 = b; r0 < e; r0 += kRowBlock) {
            const std::size_t len = std::min(e, r0 + kRowBlock) - r0;
            for (std::size_t k = 0; k < gn; ++k) {
                gather_block(m, vars[k], r0, len, buf);
                const ValueMap& map = maps[k];
                block_cells(map, buf, len, cell);
                const std::uint16_t* table = map.table.data();
                BucketSums* B = sums + t * cells + k * nb;
                const double* R = ref.data() + k * nb;
                // the variable's chunk sums in registers across the block (the same additions
                // in the same order)
                ChunkStats& st = stats[t * gn + k];
                std::size_t nonfinite = st.nonfinite;
                double s1 = st.s1, s2 = st.s2;
                const double c = map.shift;
                for (std::size_t r = 0; r < len; ++r) {
                    const double v = buf[r];
                    if (v != v) continue;
                    const std::size_t bk = table[cell[r]];
                    BucketSums& u = B[bk];
                    u.count += 1;
                    u.sum += v - R[bk];
                    u.lo = v < u.lo ? v : u.lo;
                    u.hi = v > u.hi ? v : u.hi;
                    nonfinite += !std::isfinite(v);
                    const double d = v - c;
                    s1 += d;
                    s2 += d * d;
                }
                st.nonfinite = nonfinite;
                st.s1 = s1;
                st.s2 = s2;
            }
        }
    });

    // Per variable and bucket (the chunks in their order): counts before it (start), sums,
    // extremes; the variables that fail.
    std::vector<std::size_t> start_x(gn * (nb + 1)), start_y(gn * (nb + 1));
    std::vector<double> sum_x(cells, 0.0), sum_y(cells, 0.0), lo(cells, kInf), hi(cells, -kInf);
    parallel_tasks(threads, gn, [&](std::size_t, std::size_t k) {
        std::size_t ax = 0, ay = 0;
        for (std::size_t bk = 0; bk < nb; ++bk) {
            const std::size_t q = k * nb + bk;
            start_x[k * (nb + 1) + bk] = ax;
            start_y[k * (nb + 1) + bk] = ay;
            for (std::size_t t = 0; t < chunks; ++t) {
                const BucketSums& u = sums[t * cells + q];
                (t < cx ? ax : ay) += static_cast<std::size_t>(u.count);
                (t < cx ? sum_x : sum_y)[q] += u.sum;
                lo[q] = std::min(lo[q], u.lo);
                hi[q] = std::max(hi[q], u.hi);
            }
        }
        start_x[k * (nb + 1) + nb] = ax;
        start_y[k * (nb + 1) + nb] = ay;
    });
    std::vector<char> skip(gn, 0);
    for (std::size_t k = 0; k < gn; ++k) {
        const std::size_t j = vars[k];
        if (start_x[k * (nb + 1) + nb] == 0 || start_y[k * (nb + 1) + nb] == 0) {
            skip[k] = 1;
            failures[j] = {1, "Distribution can't be empty."};
            continue;
        }
        std::size_t nonfinite = 0;
        for (std::size_t t = 0; t < chunks; ++t) nonfinite += stats[t * gn + k].nonfinite;
        if (nonfinite) {
            skip[k] = 1;
            failures[j] = {1, "Input X contains infinity or a value too large for dtype('float64')."};
        }
    }

    // The buckets to sort (t may change sign inside, and more than one value), their places
    // in buffers of their values alone, and every chunk's write positions there.
    std::vector<char> needed(cells, 0), any(gn, 0);
    std::vector<std::size_t> off_x(cells, 0), off_y(cells, 0);
    std::size_t total_x = 0, total_y = 0;
    for (std::size_t k = 0; k < gn; ++k) {
        if (skip[k]) continue;
        const std::size_t* sx = start_x.data() + k * (nb + 1);
        const std::size_t* sy = start_y.data() + k * (nb + 1);
        const std::int64_t n1 = static_cast<std::int64_t>(sx[nb]), n2 = static_cast<std::int64_t>(sy[nb]);
        for (std::size_t bk = 0; bk < nb; ++bk) {
            const std::size_t q = k * nb + bk;
            const std::int64_t a = static_cast<std::int64_t>(sx[bk + 1] - sx[bk]);
            const std::int64_t b = static_cast<std::int64_t>(sy[bk + 1] - sy[bk]);
            if (a + b == 0 || lo[q] == hi[q]) continue;  // empty, or one value: t steps once
            const std::int64_t t0 = static_cast<std::int64_t>(sx[bk]) * n2 - static_cast<std::int64_t>(sy[bk]) * n1;
            if (t0 - b * n1 >= 0 || t0 + a * n2 <= 0) continue;
            needed[q] = 1;
            any[k] = 1;
            off_x[q] = total_x;
            off_y[q] = total_y;
            total_x += static_cast<std::size_t>(a);
            total_y += static_cast<std::size_t>(b);
        }
    }
    ScratchBlock pos_block(chunks * cells * sizeof(std::uint32_t));
    std::uint32_t* positions = pos_block.as<std::uint32_t>();
    parallel_tasks(threads, gn, [&](std::size_t, std::size_t k) {
        for (std::size_t q = k * nb; q < (k + 1) * nb; ++q) {
            if (!needed[q]) continue;
            std::size_t ax = off_x[q], ay = off_y[q];
            for (std::size_t t = 0; t < chunks; ++t) {
                std::size_t& acc = t < cx ? ax : ay;
                positions[t * cells + q] = static_cast<std::uint32_t>(acc);
                acc += static_cast<std::size_t>(sums[t * cells + q].count);
            }
        }
    });
    // per cell of every variable's value map: whether its values are kept
    const std::size_t cells_per_var = table_cells(maps);
    std::vector<std::uint8_t> keep(gn * cells_per_var, 0);
    for (std::size_t k = 0; k < gn; ++k) {
        const std::vector<std::uint16_t>& table = maps[k].table;
        for (std::size_t c = 0; c < table.size(); ++c) keep[k * cells_per_var + c] = needed[k * nb + table[c]];
    }
    ScratchBlock cbx_block(std::max<std::size_t>(1, total_x) * sizeof(double));
    ScratchBlock cby_block(std::max<std::size_t>(1, total_y) * sizeof(double));
    double* cbx = cbx_block.as<double>();
    double* cby = cby_block.as<double>();

    // Pass 2: the values of those buckets into their places (their buckets found again as in
    // pass 1, the kept rows of a block listed first, as KS's second pass does).
    parallel_tasks(threads, chunks, [&](std::size_t, std::size_t t) {
        double* dst = rows.is_x(t) ? cbx : cby;
        std::uint32_t* pos = positions + t * cells;
        for_kept_rows(rows, t, vars, gn, maps, keep.data(), cells_per_var, [&](std::size_t k) { return skip[k] || !any[k]; },
                      [&](std::size_t k, std::size_t bk, double v) { dst[pos[k * nb + bk]++] = v; });
    });

    // Every bucket to sort sorted and walked, in parallel.
    std::vector<std::size_t> tasks;
    for (std::size_t q = 0; q < cells; ++q)
        if (needed[q]) tasks.push_back(q);
    std::vector<RangeOut> walked(tasks.size());
    std::vector<Slot> slots(slot_count(threads, std::max<std::size_t>(1, tasks.size())));
    parallel_tasks(threads, tasks.size(), [&](std::size_t slot_id, std::size_t u) {
        const std::size_t q = tasks[u], k = q / nb, bk = q % nb;
        Slot& slot = slots[slot_id];
        const std::size_t* sx = start_x.data() + k * (nb + 1);
        const std::size_t* sy = start_y.data() + k * (nb + 1);
        const std::int64_t n1 = static_cast<std::int64_t>(sx[nb]), n2 = static_cast<std::int64_t>(sy[nb]);
        const std::size_t a = sx[bk + 1] - sx[bk], b = sy[bk + 1] - sy[bk];
        if (slot.x.size() < a) slot.x.resize(a);
        if (slot.y.size() < b) slot.y.resize(b);
        double* X = slot.x.data();
        double* Y = slot.y.data();
        sort_to(cbx + off_x[q], a, X, slot.stack);
        sort_to(cby + off_y[q], b, Y, slot.stack);
        RangeOut& res = walked[u];
        const std::int64_t i0 = static_cast<std::int64_t>(sx[bk]), j0 = static_cast<std::int64_t>(sy[bk]);
        if (a == 0 || b == 0) {
            walk_one<false>(a ? X : Y, a ? a : b, a != 0, i0, j0, n1, n2, res);
        } else {
            walk<false>(X, a, Y, b, i0, j0, n1, n2, res);
        }
    });

    std::size_t u = 0;  // the next walked bucket
    for (std::size_t k = 0; k < gn; ++k) {
        if (skip[k]) continue;
        const std::size_t* sx = start_x.data() + k * (nb + 1);
        const std::size_t* sy = start_y.data() + k * (nb + 1);
        const std::int64_t n1 = static_cast<std::int64_t>(sx[nb]), n2 = static_cast<std::int64_t>(sy[nb]);
        auto empty = [&](std::size_t bk) { return sx[bk + 1] + sy[bk + 1] == sx[bk] + sy[bk]; };
        // the integral of |t|, bucket by bucket in order
        double sum = 0.0;
        std::size_t bk = 0;
        while (bk < nb && empty(bk)) ++bk;
        while (bk < nb) {
            std::size_t next = bk + 1;
            while (next < nb && empty(next)) ++next;
            const std::size_t q = k * nb + bk;
            const double end = next < nb ? lo[k * nb + next] : hi[q];
            const std::int64_t a = static_cast<std::int64_t>(sx[bk + 1] - sx[bk]);
            const std::int64_t b = static_cast<std::int64_t>(sy[bk + 1] - sy[bk]);
            const std::int64_t t0 = static_cast<std::int64_t>(sx[bk]) * n2 - static_cast<std::int64_t>(sy[bk]) * n1;
            if (needed[q]) {
                const RangeOut& r = walked[u++];
                sum += r.sum + static_cast<double>(r.t_end < 0 ? -r.t_end : r.t_end) * (end - r.last);
            } else if (lo[q] == hi[q]) {
                const std::int64_t t1 = t0 + a * n2 - b * n1;
                sum += static_cast<double>(t1 < 0 ? -t1 : t1) * (end - lo[q]);
            } else {
                const double span = end - ref[q];
                const double part = static_cast<double>(t0) * (end - lo[q]) +
                                    static_cast<double>(n2) * (static_cast<double>(a) * span - sum_x[q]) -
                                    static_cast<double>(n1) * (static_cast<double>(b) * span - sum_y[q]);
                sum += std::fabs(part);
            }
            bk = next;
        }
        const double d1 = static_cast<double>(n1), d2 = static_cast<double>(n2);
        sum /= d1 * d2;
        // Pooled standard scaling, as a standard scaler fitted on both samples: the
        // distance of the scaled values is that of the raw ones over the scale.
        double s1 = 0.0, s2 = 0.0;
        for (std::size_t t = 0; t < chunks; ++t) {
            s1 += stats[t * gn + k].s1;
            s2 += stats[t * gn + k].s2;
        }
        const double count = d1 + d2;
        const double mean = maps[k].shift + s1 / count;
        const double var = std::max(0.0, s2 / count - (s1 / count) * (s1 / count));
        const double eps = std::numeric_limits<double>::epsilon();
        const double bound = count * eps * var + (count * mean * eps) * (count * mean * eps);
        const double scale = var <= bound ? 1.0 : std::sqrt(var);
        out[vars[k]] = sum / scale;
    }
}

}  // namespace

bool sorted_engine_applies(std::size_t nx, std::size_t ny) {
    return nx + ny >= kMinEngineValues && nx < (std::size_t{1} << 31) && ny < (std::size_t{1} << 31);
}

void sorted_two_sample(Threads threads, const Matrix& x, const Matrix& y, const std::size_t* vars, std::size_t n_vars,
                       Metric metric, double* out, Failure* failures) {
    if (n_vars == 0) return;
    if (metric == Metric::wd1) {
        // groups as large as their per-chunk sums allow: the passes read every row once
        const std::size_t G = wd1_group_size(x.n, y.n, n_vars);
        for (std::size_t g0 = 0; g0 < n_vars; g0 += G) wd1_group(threads, x, y, vars + g0, std::min(G, n_vars - g0), out, failures);
        return;
    }
    // KS: groups as large as their per-chunk counts allow (the passes read every row once)
    const std::size_t chunks = fixed_chunk_count(x.n, kChunkRows, kMaxChunks) + fixed_chunk_count(y.n, kChunkRows, kMaxChunks);
    const std::size_t per_var = chunks * ks_buckets_for(x.n + y.n) * sizeof(std::uint32_t);
    // (and the write positions of a group's values, 32-bit, within range)
    const std::size_t by_positions = std::numeric_limits<std::uint32_t>::max() /
                                     std::max<std::size_t>(1, std::max(x.n, y.n));
    const std::size_t G = std::max<std::size_t>(
        1, std::min({n_vars, kKsCountBytes / std::max<std::size_t>(per_var, 1), by_positions}));
    for (std::size_t g0 = 0; g0 < n_vars; g0 += G) ks_group(threads, x, y, vars + g0, std::min(G, n_vars - g0), out);
}

}  // namespace qx::dist
