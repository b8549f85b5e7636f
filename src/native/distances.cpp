#include "distances.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>

#include "dist_sorted.hpp"
#include "lanes.hpp"
#include "parallel.hpp"

namespace qx::dist {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NumPy's sort order: NaN after every number.
inline bool np_less(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

double pairwise(const double* a, std::size_t n) {
    if (n < 8) {
        double res = 0.;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8) {
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        }
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise(a, n2) + pairwise(a + n2, n - n2);
}

// ---------------------------------------------------------------------------------
// Sorting: LSD radix sort on order-preserving integer keys (NaN-free input), which
// is several times faster than a comparison sort for the sample sizes of interest.

inline std::uint64_t key_of(double d) {
    std::uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return (u & 0x8000000000000000ULL) ? ~u : (u | 0x8000000000000000ULL);
}

inline double double_of(std::uint64_t k) {
    const std::uint64_t u = (k & 0x8000000000000000ULL) ? (k & ~0x8000000000000000ULL) : ~k;
    double d;
    std::memcpy(&d, &u, sizeof d);
    return d;
}

// Sorts v[0..n) (no NaN) ascending; -0.0 is placed before 0.0.
void sort_range(double* v, std::size_t n) {
    if (n < 256) {
        std::sort(v, v + n);
        return;
    }
    constexpr int kBits = 11, kPasses = 6;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    std::vector<std::uint64_t> a(n), b(n);
    std::vector<std::size_t> hist(kPasses * kBuckets, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t k = key_of(v[i]);
        a[i] = k;
        for (int p = 0; p < kPasses; ++p) hist[p * kBuckets + ((k >> (p * kBits)) & (kBuckets - 1))]++;
    }
    for (int p = 0; p < kPasses; ++p) {
        std::size_t* h = hist.data() + p * kBuckets;
        const std::uint64_t first_digit = (a[0] >> (p * kBits)) & (kBuckets - 1);
        if (h[first_digit] == n) continue;  // every key has the same digit here
        std::size_t acc = 0;
        for (std::size_t d = 0; d < kBuckets; ++d) {
            const std::size_t c = h[d];
            h[d] = acc;
            acc += c;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t k = a[i];
            b[h[(k >> (p * kBits)) & (kBuckets - 1)]++] = k;
        }
        a.swap(b);
    }
    for (std::size_t i = 0; i < n; ++i) v[i] = double_of(a[i]);
}

// Parallel sort by partition: the values are distributed into `parts` ranges of their
// top 16 key bits holding about equal counts, and every range is sorted on its own.
// Returns false (nothing changed) when the key prefixes are too concentrated for it.
bool sort_by_partition(Threads threads, std::vector<double>& v, std::size_t parts) {
    const std::size_t n = v.size();
    constexpr std::size_t kPrefixes = std::size_t{1} << 16;
    std::vector<std::size_t> hist(parts * kPrefixes, 0);
    parallel_chunks(threads, n, parts, [&](std::size_t c, std::size_t b, std::size_t e) {
        std::size_t* h = hist.data() + c * kPrefixes;
        for (std::size_t i = b; i < e; ++i) h[key_of(v[i]) >> 48]++;
    });
    // prefix -> part, cutting the cumulative counts into equal shares
    std::vector<std::uint32_t> part_of(kPrefixes);
    std::vector<std::size_t> part_size(parts, 0);
    std::size_t acc = 0, part = 0;
    for (std::size_t p = 0; p < kPrefixes; ++p) {
        std::size_t count = 0;
        for (std::size_t c = 0; c < parts; ++c) count += hist[c * kPrefixes + p];
        if (part + 1 < parts && acc >= n * (part + 1) / parts) ++part;
        part_of[p] = static_cast<std::uint32_t>(part);
        part_size[part] += count;
        acc += count;
    }
    if (*std::max_element(part_size.begin(), part_size.end()) > 2 * n / parts) return false;
    // where each chunk writes into each part
    std::vector<std::size_t> offset(parts * parts, 0);  // [chunk][part]
    for (std::size_t c = 0; c < parts; ++c) {
        for (std::size_t p = 0; p < kPrefixes; ++p) offset[c * parts + part_of[p]] += hist[c * kPrefixes + p];
    }
    std::vector<std::size_t> part_begin(parts + 1, 0);
    for (std::size_t q = 0; q < parts; ++q) part_begin[q + 1] = part_begin[q] + part_size[q];
    for (std::size_t q = 0; q < parts; ++q) {
        std::size_t at = part_begin[q];
        for (std::size_t c = 0; c < parts; ++c) {
            const std::size_t cnt = offset[c * parts + q];
            offset[c * parts + q] = at;
            at += cnt;
        }
    }
    std::vector<double> out(n);
    parallel_chunks(threads, n, parts, [&](std::size_t c, std::size_t b, std::size_t e) {
        std::size_t* off = offset.data() + c * parts;
        for (std::size_t i = b; i < e; ++i) out[off[part_of[key_of(v[i]) >> 48]]++] = v[i];
    });
    parallel_for(threads, parts, [&](std::size_t q) {
        sort_range(out.data() + part_begin[q], part_size[q]);
    });
    v.swap(out);
    return true;
}

// Sorts v (no NaN): on this thread, or on all workers (by partition, else sorted chunks
// that are then merged), or not at all when the values come sorted.
void sort_values(Threads threads, std::vector<double>& v, Sorting how = Sorting::serial) {
    if (how == Sorting::presorted) return;
    const std::size_t n = v.size();
    const std::size_t chunks = how == Sorting::parallel ? chunk_count(threads, n, std::size_t{1} << 16) : 1;
    if (chunks <= 1) {
        sort_range(v.data(), n);
        return;
    }
    if (sort_by_partition(threads, v, chunks)) return;
    std::vector<std::size_t> bounds(chunks + 1);
    for (std::size_t c = 0; c <= chunks; ++c) bounds[c] = n * c / chunks;
    parallel_chunks(threads, n, chunks, [&](std::size_t, std::size_t b, std::size_t e) { sort_range(v.data() + b, e - b); });
    std::vector<double> tmp(n);
    double* src = v.data();
    double* dst = tmp.data();
    for (std::size_t width = 1; width < chunks; width *= 2) {
        const std::size_t pairs = (chunks + 2 * width - 1) / (2 * width);
        parallel_for(threads, pairs, [&](std::size_t p) {
            const std::size_t lo = bounds[std::min(2 * width * p, chunks)];
            const std::size_t mid = bounds[std::min(2 * width * p + width, chunks)];
            const std::size_t hi = bounds[std::min(2 * width * (p + 1), chunks)];
            std::merge(src + lo, src + mid, src + mid, src + hi, dst + lo);
        });
        std::swap(src, dst);
    }
    if (src != v.data()) std::copy(src, src + n, v.data());
}

// Counts the distinct values in a hash table, which is linear in n; gives up (false)
// as soon as the sample has more distinct values than a sort would be worth avoiding.
bool runs_by_hashing(const double* v, std::size_t n, Runs& out) {
    const std::size_t cap = std::min<std::size_t>(n / 16, std::size_t{1} << 16);
    int bits = 4;
    while ((std::size_t{1} << bits) < 2 * cap) ++bits;
    const std::size_t size = std::size_t{1} << bits, mask = size - 1;
    constexpr std::uint64_t kEmpty = 0x7ff8dead0000beefULL;  // a NaN: never a key
    std::vector<std::uint64_t> keys(size, kEmpty);
    std::vector<std::int64_t> counts(size, 0);
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = v[i] == 0 ? 0.0 : v[i];  // -0.0 and 0.0 are one value
        std::uint64_t u;
        std::memcpy(&u, &d, sizeof u);
        std::size_t h = static_cast<std::size_t>((u * 0x9E3779B97F4A7C15ULL) >> (64 - bits));
        while (keys[h] != u && keys[h] != kEmpty) h = (h + 1) & mask;
        if (keys[h] == kEmpty) {
            if (++distinct > cap) return false;
            keys[h] = u;
        }
        counts[h] += 1;
    }
    std::vector<std::pair<double, std::int64_t>> pairs;
    pairs.reserve(distinct);
    for (std::size_t h = 0; h < size; ++h) {
        if (keys[h] == kEmpty) continue;
        double d;
        std::memcpy(&d, &keys[h], sizeof d);
        pairs.emplace_back(d, counts[h]);
    }
    std::sort(pairs.begin(), pairs.end());
    out.clear();
    out.unit = false;
    out.total = n;
    for (const auto& pr : pairs) {
        out.value.push_back(pr.first);
        out.count.push_back(pr.second);
    }
    return true;
}

// Whether a spread sample of 2048 values suggests few distinct values overall.
bool looks_discrete(const std::vector<double>& v) {
    constexpr std::size_t kSample = 2048;
    std::vector<double> sample(kSample);
    const std::size_t step = v.size() / kSample;
    for (std::size_t i = 0; i < kSample; ++i) sample[i] = v[i * step];
    std::sort(sample.begin(), sample.end());
    std::size_t distinct = 1;
    for (std::size_t i = 1; i < kSample; ++i) distinct += sample[i] != sample[i - 1];
    return distinct <= kSample / 2;
}

// Runs of `v` (NaN-free; reordered in place when it has to be sorted).  Samples with
// few distinct values are counted by hashing, the others sorted.
void make_runs(Threads threads, std::vector<double>& v, Sorting how, Runs& out) {
    if (how != Sorting::presorted && v.size() >= 32768 && looks_discrete(v) &&
        runs_by_hashing(v.data(), v.size(), out)) {
        return;
    }
    sort_values(threads, v, how);
    out.clear();
    out.total = v.size();
    out.unit = true;
    out.value.swap(v);
}

// ---------------------------------------------------------------------------------
// PSI

std::vector<double> percentage_points(std::int64_t buckets) {
    // np.arange(0, buckets + 1) / buckets * 100
    std::vector<double> p(static_cast<std::size_t>(buckets) + 1);
    for (std::size_t j = 0; j < p.size(); ++j) {
        p[j] = static_cast<double>(j) / static_cast<double>(buckets) * 100.0;
    }
    return p;
}

// Equal-width edges between the minimum and the maximum of the expected sample: the
// points are shifted to start at 0, divided by (largest point / (max - min)) and
// moved by min, in this order.
void uniform_edges_from(double mn, double mx, std::vector<double>& edges) {
    const double shift = -edges[0];
    double top = -std::numeric_limits<double>::infinity();
    for (double& p : edges) {
        p += shift;
        if (np_less(top, p)) top = p;
    }
    const double div = top / (mx - mn);
    for (double& p : edges) p = p / div + mn;
}

const char* const kEmptyMinimum = "zero-size array to reduction operation minimum which has no identity";

void uniform_edges(Strided e, std::vector<double>& edges) {
    if (e.n == 0) throw std::invalid_argument(kEmptyMinimum);
    double mn = e[0], mx = e[0];
    bool has_nan = false;
    for (std::size_t i = 0; i < e.n; ++i) {
        const double v = e[i];
        if (std::isnan(v)) {
            has_nan = true;
            break;
        }
        if (v < mn) mn = v;
        if (v > mx) mx = v;
    }
    if (has_nan) mn = mx = kNaN;
    uniform_edges_from(mn, mx, edges);
}

// Where NumPy's linear-interpolation percentiles (in percent) of n sorted values lie: at
// the order statistics prev[j] and next[j], mixed by gamma[j].
struct Percentiles {
    std::vector<std::size_t> prev, next;
    std::vector<double> gamma;

    Percentiles(const std::vector<double>& points, std::size_t n)
        : prev(points.size()), next(points.size()), gamma(points.size()) {
        const double last = static_cast<double>(n - 1);
        for (std::size_t j = 0; j < points.size(); ++j) {
            const double q = points[j] / 100.0;
            const double virt = static_cast<double>(n - 1) * q;
            if (virt >= last) {
                prev[j] = next[j] = n - 1;
                gamma[j] = virt - (-1.0);
            } else {
                const double fl = std::floor(virt);
                prev[j] = static_cast<std::size_t>(fl);
                next[j] = prev[j] + 1;
                gamma[j] = virt - fl;
            }
        }
    }
};

void quantile_edges(Threads threads, Strided e, std::vector<double>& edges, std::vector<double>& scratch,
                    Sorting how) {
    const std::size_t n = e.n;
    if (n == 0) throw std::out_of_range("index -1 is out of bounds for axis 0 with size 0");
    scratch.resize(n);
    bool has_nan = false;
    for (std::size_t i = 0; i < n; ++i) {
        scratch[i] = e[i];
        has_nan = has_nan || std::isnan(scratch[i]);
    }
    if (has_nan) {
        std::fill(edges.begin(), edges.end(), kNaN);
        return;
    }
    const std::size_t k = edges.size();
    const Percentiles pct(edges, n);
    const std::vector<std::size_t>&prev = pct.prev, &next = pct.next;
    const std::vector<double>& gamma = pct.gamma;
    // Order statistics from the run-length form: s[p] is the value of the first run
    // whose cumulative count exceeds p.
    Runs runs;
    make_runs(threads, scratch, how, runs);
    std::vector<std::int64_t> cum(runs.count.size());
    std::partial_sum(runs.count.begin(), runs.count.end(), cum.begin());
    auto at = [&](std::size_t p) {
        if (runs.unit) return runs.value[p];
        const auto it = std::upper_bound(cum.begin(), cum.end(), static_cast<std::int64_t>(p));
        return runs.value[static_cast<std::size_t>(it - cum.begin())];
    };
    for (std::size_t j = 0; j < k; ++j) {
        const double a = at(prev[j]), b = at(next[j]), t = gamma[j];
        const double diff = b - a;
        edges[j] = t >= 0.5 ? b - diff * (1 - t) : a + diff * t;
    }
}

// Edges the fast counting loop can use: in order and free of NaN.
bool plain_edges(const std::vector<double>& edges) {
    for (double e : edges) {
        if (std::isnan(e)) return false;
    }
    for (std::size_t j = 0; j + 1 < edges.size(); ++j) {
        if (edges[j + 1] < edges[j]) return false;
    }
    return true;
}

// Position of x among plain edges e_0..e_{B-1}: the number of them that are <= x.
inline std::size_t bucket_start(const double* e, std::size_t B, double x) {
    const double* base = e;
    std::size_t len = B;
    while (len > 1) {
        const std::size_t half = len / 2;
        base = (base[half] <= x) ? base + half : base;
        len -= half;
    }
    return static_cast<std::size_t>(base - e) + (*base <= x);
}

// bucket_start with a first guess from the spacing of evenly spaced edges (uniform and
// percentage-point edges), corrected against the edges themselves; other edges are
// searched.
struct BucketFinder {
    const double* e;
    std::size_t B;
    double e0 = 0.0, inv = 0.0;
    bool even = false;

    BucketFinder(const double* edges, std::size_t n_buckets) : e(edges), B(n_buckets) {
        e0 = e[0];
        const double span = e[B] - e[0];
        if (!(span > 0) || !std::isfinite(span)) return;
        const double w = span / static_cast<double>(B);
        even = true;
        for (std::size_t j = 0; j <= B && even; ++j) {
            even = std::fabs(e[j] - (e0 + static_cast<double>(j) * w)) <= 0.5 * w;
        }
        inv = static_cast<double>(B) / span;
    }

    std::size_t operator()(double x) const {
        if (!even) return bucket_start(e, B, x);
        const double f = (x - e0) * inv;
        std::size_t g;
        if (!(f >= 0)) {
            g = 0;
        } else if (f >= static_cast<double>(B)) {
            g = B;
        } else {
            g = std::min(B, static_cast<std::size_t>(f) + 1);
        }
        while (g > 0 && x < e[g - 1]) --g;
        while (g < B && e[g] <= x) ++g;
        return g;
    }
};

// Cumulative counts of NumPy's histogram with explicit edges e_0..e_B:
// L_j = #(v < e_j) for j < B and R = #(v <= e_B), in NumPy's order.
void cumulative_counts(Strided v, const std::vector<double>& edges, std::vector<std::int64_t>& cum) {
    const std::size_t B = edges.size() - 1;
    cum.assign(B + 1, 0);
    bool sorted = true;
    for (std::size_t j = 0; j + 1 < B; ++j) sorted = sorted && !np_less(edges[j + 1], edges[j]);
    const double top = edges[B];
    std::int64_t r = 0;
    bool edges_nan = false;
    for (double e : edges) edges_nan = edges_nan || std::isnan(e);
    if (sorted && !edges_nan) {
        // {j : v < e_j} is a suffix of 0..B-1: count where it starts.  Without NaN
        // edges, a NaN value is below no edge and above the last one.
        std::vector<std::int64_t> start(B + 1, 0);
        const BucketFinder find(edges.data(), B);
        for (std::size_t i = 0; i < v.n; ++i) {
            const double x = v[i];
            if (std::isnan(x)) {
                start[B] += 1;
                continue;
            }
            start[find(x)] += 1;
            r += (x <= top);
        }
        std::int64_t acc = 0;
        for (std::size_t j = 0; j < B; ++j) {
            acc += start[j];
            cum[j] = acc;
        }
    } else if (sorted) {
        std::vector<std::int64_t> start(B + 1, 0);
        const double* lo = edges.data();
        const double* hi = edges.data() + B;
        for (std::size_t i = 0; i < v.n; ++i) {
            const double x = v[i];
            start[static_cast<std::size_t>(std::upper_bound(lo, hi, x, np_less) - lo)] += 1;
            r += !np_less(top, x);
        }
        std::int64_t acc = 0;
        for (std::size_t j = 0; j < B; ++j) {
            acc += start[j];
            cum[j] = acc;
        }
    } else {
        for (std::size_t i = 0; i < v.n; ++i) {
            const double x = v[i];
            for (std::size_t j = 0; j < B; ++j) cum[j] += np_less(x, edges[j]);
            r += !np_less(top, x);
        }
    }
    cum[B] = r;
}

// The PSI from the cumulative counts of both samples: shares are the bucket counts
// over the sample sizes, a zero share (actual first, then expected) becomes 0.0001,
// and the terms (e - a) * ln(e / a) are summed in NumPy's order.
double psi_from_counts(const std::int64_t* cum_e, double len_e, const std::int64_t* cum_a,
                       double len_a, std::size_t B) {
    std::vector<double> terms(B);
    for (std::size_t j = 0; j < B; ++j) {
        double e = static_cast<double>(cum_e[j + 1] - cum_e[j]) / len_e;
        double a = static_cast<double>(cum_a[j + 1] - cum_a[j]) / len_a;
        if (a == 0) a = 0.0001;
        if (e == 0) e = 0.0001;
        terms[j] = (e - a) * std::log(e / a);
    }
    return pairwise(terms.data(), B);
}

// ---------------------------------------------------------------------------------
// Sorted-sample statistics

void gather(Strided s, std::vector<double>& out) {
    out.clear();
    out.reserve(s.n);
    for (std::size_t i = 0; i < s.n; ++i) {
        const double v = s[i];
        if (!std::isnan(v)) out.push_back(v);
    }
}

// Walks the distinct values z_0 < z_1 < ... of the pooled samples and calls
// fn(i, j, z_k, z_{k+1}) with i = #(x <= z_k), j = #(y <= z_k) for every k but the last.
template <class Fn>
void merge_walk(const Runs& x, const Runs& y, Fn&& fn) {
    const std::size_t nx = x.value.size(), ny = y.value.size();
    std::size_t a = 0, b = 0;
    std::int64_t i = 0, j = 0;
    auto from_x = [&] { return b == ny || (a < nx && x.value[a] <= y.value[b]); };
    auto take_x = [&] { i += x.unit ? 1 : x.count[a]; ++a; };
    auto take_y = [&] { j += y.unit ? 1 : y.count[b]; ++b; };
    while (a < nx || b < ny) {
        // the next value comes off one sample (so the walk always moves on), then every
        // equal value of both samples
        double z;
        if (from_x()) {
            z = x.value[a];
            take_x();
        } else {
            z = y.value[b];
            take_y();
        }
        while (a < nx && x.value[a] == z) take_x();
        while (b < ny && y.value[b] == z) take_y();
        if (a == nx && b == ny) break;
        fn(static_cast<std::size_t>(i), static_cast<std::size_t>(j), z,
           from_x() ? x.value[a] : y.value[b]);
    }
}

// A pooled standard scaler: (v - mean) / scale with the mean and variance of the
// pooled values computed as scikit-learn's StandardScaler does.
struct Scaler {
    double mean = 0.0;
    double scale = 1.0;
};

Scaler pooled_scaler(const std::vector<double>& x, const std::vector<double>& y) {
    const std::size_t N = x.size() + y.size();
    std::vector<double> pool;
    pool.reserve(N);
    pool.insert(pool.end(), x.begin(), x.end());
    pool.insert(pool.end(), y.begin(), y.end());
    const double count = static_cast<double>(N);
    const double total = pairwise(pool.data(), N);
    Scaler s;
    s.mean = total / count;
    const double t = total / count;
    for (double& v : pool) v -= t;
    const double correction = pairwise(pool.data(), N);
    for (double& v : pool) v *= v;
    double unnormalized = pairwise(pool.data(), N);
    unnormalized -= correction * correction / count;
    const double var = unnormalized / count;
    const double eps = std::numeric_limits<double>::epsilon();
    const double bound = count * eps * var + (count * s.mean * eps) * (count * s.mean * eps);
    s.scale = var <= bound ? 1.0 : std::sqrt(var);
    return s;
}

// One distance of two samples (NaN dropped); buffers are per worker.
struct Work {
    std::vector<double> x, y, scratch;
    Runs rx, ry;
    Sorting sorting = Sorting::serial;
};

double one_distance(Threads threads, Strided xs, Strided ys, Metric metric, Bucketing bucketing,
                    std::int64_t buckets, Work& w) {
    switch (metric) {
        case Metric::psi: {
            gather(xs, w.x);
            gather(ys, w.y);
            return psi(threads, {w.x.data(), w.x.size(), 1}, {w.y.data(), w.y.size(), 1}, bucketing, buckets,
                       w.scratch, w.sorting);
        }
        case Metric::ks: {
            gather(xs, w.x);
            gather(ys, w.y);
            if (w.x.empty() || w.y.empty()) return kNaN;
            make_runs(threads, w.x, w.sorting, w.rx);
            make_runs(threads, w.y, w.sorting, w.ry);
            return ks_statistic(w.rx, w.ry);
        }
        case Metric::wd1: {
            gather(xs, w.x);
            gather(ys, w.y);
            if (w.x.empty() || w.y.empty()) throw std::invalid_argument("Distribution can't be empty.");
            for (const auto* v : {&w.x, &w.y}) {
                for (double t : *v) {
                    if (!std::isfinite(t)) {
                        throw std::invalid_argument(
                            "Input X contains infinity or a value too large for dtype('float64').");
                    }
                }
            }
            const Scaler s = pooled_scaler(w.x, w.y);
            for (double& v : w.x) v = (v - s.mean) / s.scale;
            for (double& v : w.y) v = (v - s.mean) / s.scale;
            make_runs(threads, w.x, w.sorting, w.rx);
            make_runs(threads, w.y, w.sorting, w.ry);
            return wasserstein1(w.rx, w.ry);
        }
    }
    throw std::invalid_argument("unknown distance metric");
}

void raise_first(const std::vector<Failure>& failures) {
    for (const auto& f : failures) {
        if (f.kind == 1) throw std::invalid_argument(f.what);
        if (f.kind == 2) throw std::out_of_range(f.what);
        if (f.kind == 3) throw std::runtime_error(f.what);
        if (f.kind == 4) throw std::bad_alloc();
        if (f.kind == 5) throw std::length_error(f.what);
    }
}

// Calls fn(j, work) for every variable j in parallel (claimed one at a time, so
// variables of different cost balance), each thread with its own buffers; the error of
// the first failing variable (in variable order) is raised.
template <class Fn>
void per_variable(Threads threads, std::size_t n_vars, Fn&& fn, bool presorted = false) {
    std::vector<Failure> failures(n_vars);
    std::vector<Work> work(slot_count(threads, n_vars));
    for (Work& w : work) {
        w.sorting = presorted ? Sorting::presorted : n_vars == 1 ? Sorting::parallel : Sorting::serial;
    }
    parallel_tasks(threads, n_vars, [&](std::size_t slot, std::size_t j) {
        try {
            fn(j, work[slot]);
        } catch (const std::invalid_argument& ex) {
            failures[j] = {1, ex.what()};
        } catch (const std::out_of_range& ex) {
            failures[j] = {2, ex.what()};
        } catch (const std::bad_alloc& ex) {  // kept apart: Python sees a MemoryError
            failures[j] = {4, ex.what()};
        } catch (const std::length_error& ex) {
            failures[j] = {5, ex.what()};
        } catch (const std::exception& ex) {
            failures[j] = {3, ex.what()};
        }
    });
    raise_first(failures);
}

}  // namespace

double numpy_sum(const double* a, std::size_t n) { return pairwise(a, n); }

double psi(Threads threads, Strided expected, Strided actual, Bucketing bucketing, std::int64_t buckets,
           std::vector<double>& scratch, Sorting sorting) {
    if (buckets < 1) throw std::invalid_argument("The number of buckets must be at least 1.");
    std::vector<double> edges = percentage_points(buckets);
    if (bucketing == Bucketing::uniform) {
        uniform_edges(expected, edges);
    } else if (bucketing == Bucketing::quantile) {
        quantile_edges(threads, expected, edges, scratch, sorting);
    }
    for (std::size_t j = 0; j + 1 < edges.size(); ++j) {
        if (edges[j] > edges[j + 1]) {
            throw std::invalid_argument("`bins` must increase monotonically, when an array");
        }
    }
    std::vector<std::int64_t> cum_e, cum_a;
    cumulative_counts(expected, edges, cum_e);
    cumulative_counts(actual, edges, cum_a);
    return psi_from_counts(cum_e.data(), static_cast<double>(expected.n), cum_a.data(),
                           static_cast<double>(actual.n), edges.size() - 1);
}

double ks_statistic(const Runs& x, const Runs& y) {
    const std::size_t n1 = x.total, n2 = y.total;
    const double d1 = static_cast<double>(n1), d2 = static_cast<double>(n2);
    // At the last pooled value both distribution functions are 1, a difference of 0.
    double hi = 0.0, lo = 0.0;
    merge_walk(x, y, [&](std::size_t i, std::size_t j, double, double) {
        const double diff = static_cast<double>(i) / d1 - static_cast<double>(j) / d2;
        if (diff > hi) hi = diff;
        if (diff < lo) lo = diff;
    });
    return ks_from_extremes(hi, lo, n1, n2);
}

double ks_from_extremes(double hi, double lo, std::size_t n1, std::size_t n2) {
    const double min_s = std::clamp(-lo, 0.0, 1.0);
    double d = min_s > hi ? min_s : hi;
    if (std::max(n1, n2) <= ks_exact_max_n) {
        const std::size_t g = std::gcd(n1, n2);
        const double lcm = static_cast<double>((n1 / g) * n2);
        const double h = std::nearbyint(d * lcm);
        d = h * 1.0 / lcm;
    }
    return d;
}

double wasserstein1(const Runs& x, const Runs& y) {
    const double d1 = static_cast<double>(x.total), d2 = static_cast<double>(y.total);
    std::vector<double> terms;
    terms.reserve(x.value.size() + y.value.size());
    merge_walk(x, y, [&](std::size_t i, std::size_t j, double z, double z_next) {
        terms.push_back(std::fabs(static_cast<double>(i) / d1 - static_cast<double>(j) / d2) *
                        (z_next - z));
    });
    return pairwise(terms.data(), terms.size());
}

double energy_1d(const Runs& x, const Runs& y) {
    const double d1 = static_cast<double>(x.total), d2 = static_cast<double>(y.total);
    std::vector<double> terms;
    terms.reserve(x.value.size() + y.value.size());
    merge_walk(x, y, [&](std::size_t i, std::size_t j, double z, double z_next) {
        const double diff = static_cast<double>(i) / d1 - static_cast<double>(j) / d2;
        terms.push_back(diff * diff * (z_next - z));
    });
    return 2.0 * pairwise(terms.data(), terms.size());
}

namespace {

// The slot of a value among plain edges e_0..e_B (in order, no NaN): the number of
// e_0..e_{B-1} at or below it, plus one above e_B; so slot B + 1 holds the values above
// the last edge.  The edges are kept between -inf and +inf sentinels, so that every
// comparison can be made without checking the index.  Evenly spaced edges (uniform and
// percentage points) get a first guess of the number of edges at or below the value by
// arithmetic, at most one off and corrected against the edges; other edges are
// searched.  No branch depends on the value.
struct SlotFinder {
    std::vector<double> pad;  // -inf, e_0..e_B, +inf
    std::size_t B = 0;
    double e0 = 0.0, inv = 0.0, top = 0.0;
    bool even = false;

    SlotFinder(const double* edges, std::size_t n_buckets) : B(n_buckets) {
        pad.assign(edges, edges + B + 1);
        pad.insert(pad.begin(), -std::numeric_limits<double>::infinity());
        pad.push_back(std::numeric_limits<double>::infinity());
        e0 = edges[0];
        top = edges[B];
        const double span = edges[B] - edges[0];
        if (!(span > 0) || !std::isfinite(span)) return;
        const double w = span / static_cast<double>(B);
        even = true;
        for (std::size_t j = 0; j <= B && even; ++j) {
            even = std::fabs(edges[j] - (e0 + static_cast<double>(j) * w)) <= 0.25 * w;
        }
        inv = static_cast<double>(B) / span;
    }

    std::size_t operator()(double x) const {
        const double* e = pad.data() + 1;  // e[-1] = -inf, e[B + 1] = +inf
        std::int64_t h;  // edges at or below x
        if (even) {
            double f = (x - e0) * inv + 1.0;
            f = f > 0.0 ? f : 0.0;
            const double most = static_cast<double>(B + 1);
            f = f < most ? f : most;
            h = static_cast<std::int64_t>(f);
            h -= static_cast<std::int64_t>(x < e[h - 1]);
            h += static_cast<std::int64_t>(e[h] <= x);
        } else {
            const double* base = e;
            std::size_t len = B + 1;
            while (len > 1) {
                const std::size_t half = len / 2;
                base = (base[half] <= x) ? base + half : base;
                len -= half;
            }
            h = static_cast<std::int64_t>(base - e) + static_cast<std::int64_t>(*base <= x);
        }
        const std::int64_t b = static_cast<std::int64_t>(B);
        return static_cast<std::size_t>((h < b ? h : b) + static_cast<std::int64_t>(x > top));
    }
};

// Multi-selection: moves the order statistics ranks[0..m) (ascending, distinct) of
// v[0..n) to their places.
void select_ranks(double* v, std::size_t n, const std::size_t* ranks, std::size_t m) {
    if (m == 0 || n == 0) return;
    const std::size_t mid = m / 2, r = ranks[mid];
    std::nth_element(v, v + r, v + n);
    select_ranks(v, r, ranks, mid);
    std::vector<std::size_t> above;
    for (std::size_t i = mid + 1; i < m; ++i) above.push_back(ranks[i] - r - 1);
    select_ranks(v + r + 1, n - r - 1, above.data(), above.size());
}

// The order statistics ranks[0..m) (ascending, distinct) of the NaN-free v[0..n) into
// out[0..m); v may be reordered.  A spread sample brackets every rank by a narrow value
// range; one pass counts the values below each range and copies those inside, and each
// rank is then selected within its range (a rank the sample missed is selected in all
// of v).
void order_statistics(double* v, std::size_t n, const std::size_t* ranks, std::size_t m, double* out) {
    constexpr std::size_t kSample = 16384;
    if (n < 8 * kSample) {
        select_ranks(v, n, ranks, m);
        for (std::size_t i = 0; i < m; ++i) out[i] = v[ranks[i]];
        return;
    }
    std::vector<double> sample(kSample);
    for (std::size_t i = 0; i < kSample; ++i) sample[i] = v[i * n / kSample];
    std::sort(sample.begin(), sample.end());
    // the bracket of each rank, then overlapping brackets joined
    std::vector<std::pair<double, double>> brackets;
    for (std::size_t i = 0; i < m; ++i) {
        const double q = static_cast<double>(ranks[i]) / static_cast<double>(n - 1);
        const double at = q * static_cast<double>(kSample - 1);
        const double margin = 4.0 * std::sqrt(static_cast<double>(kSample) * q * (1.0 - q)) + 8.0;
        const double lo = std::max(0.0, std::floor(at - margin));
        const double hi = std::min(static_cast<double>(kSample - 1), std::ceil(at + margin));
        // the ends of the sample are no bounds of the data: open there
        const double inf = std::numeric_limits<double>::infinity();
        brackets.emplace_back(lo == 0.0 ? -inf : sample[static_cast<std::size_t>(lo)],
                              hi == static_cast<double>(kSample - 1) ? inf : sample[static_cast<std::size_t>(hi)]);
    }
    std::vector<double> L, H;
    for (const auto& br : brackets) {
        if (!L.empty() && br.first <= H.back()) {
            H.back() = std::max(H.back(), br.second);
        } else {
            L.push_back(br.first);
            H.push_back(br.second);
        }
    }
    const std::size_t T = L.size();
    std::vector<std::size_t> below(T + 1, 0);  // by the number of lower bounds <= x
    std::vector<std::vector<double>> inside(T);
    // the lower bounds padded to a power of two, for a search without branches; the pads
    // are NaN, which no value is at or above (not even +inf)
    std::size_t width = 1;
    while (width < T + 1) width *= 2;
    std::vector<double> Lp(L);
    Lp.resize(width, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t i = 0; i < n; ++i) {
        const double x = v[i];
        std::size_t u = 0;  // lower bounds at or below x
        for (std::size_t step = width / 2; step > 0; step /= 2) u += (Lp[u + step - 1] <= x) ? step : 0;
        if (u > 0 && x <= H[u - 1]) {
            inside[u - 1].push_back(x);
        } else {
            below[u] += 1;
        }
    }
    // values below bracket t: those with fewer than t + 1 lower bounds at or below them,
    // and the insides of the brackets before t
    std::vector<std::size_t> first(T);
    std::size_t acc = 0;
    for (std::size_t t = 0; t < T; ++t) {
        acc += below[t];
        first[t] = acc;
        acc += inside[t].size();
    }
    std::vector<std::size_t> missed;
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t r = ranks[i];
        std::size_t t = 0;
        while (t < T && !(first[t] <= r && r < first[t] + inside[t].size())) ++t;
        if (t == T) {
            missed.push_back(i);
            continue;
        }
        std::vector<double>& w = inside[t];
        const std::size_t k = r - first[t];
        std::nth_element(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(k), w.end());
        out[i] = w[k];
    }
    if (!missed.empty()) {
        std::vector<std::size_t> rest;
        for (std::size_t i : missed) rest.push_back(ranks[i]);
        select_ranks(v, n, rest.data(), rest.size());
        for (std::size_t i : missed) out[i] = v[ranks[i]];
    }
}

// The quantile edges of a NaN-free sample v[0..n) (reordered), as quantile_edges
// computes them, from selected order statistics instead of a sort.
void quantile_edges_of(double* v, std::size_t n, std::vector<double>& edges) {
    if (n == 0) throw std::out_of_range("index -1 is out of bounds for axis 0 with size 0");
    const std::size_t k = edges.size();
    const Percentiles pct(edges, n);
    const std::vector<std::size_t>&prev = pct.prev, &next = pct.next;
    const std::vector<double>& gamma = pct.gamma;
    std::vector<std::size_t> ranks(prev);
    ranks.insert(ranks.end(), next.begin(), next.end());
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    std::vector<double> stat(ranks.size());
    order_statistics(v, n, ranks.data(), ranks.size(), stat.data());
    auto value = [&](std::size_t r) {
        return stat[static_cast<std::size_t>(std::lower_bound(ranks.begin(), ranks.end(), r) - ranks.begin())];
    };
    for (std::size_t j = 0; j < k; ++j) {
        const double a = value(prev[j]), b = value(next[j]), t = gamma[j];
        const double diff = b - a;
        edges[j] = t >= 0.5 ? b - diff * (1 - t) : a + diff * t;
    }
}

// PSI of many variables, NaN dropped, over fixed row chunks in parallel: the edges first
// (uniform: one pass for the minima and maxima; quantile: the expected columns gathered
// a group at a time and their order statistics selected; percentage points: nothing),
// then one pass over both samples for the counts.  Columns whose edges are not plain
// (infinite values) are left to the per-column path: their entries of `done` stay
// false.  The counts are exact, so the results do not depend on the number of threads.
constexpr std::size_t kPsiBlock = 256;  // rows of a block of the streaming passes

// v[0..len) = p[0], p[stride], ...
inline void gather_rows(const double* p, std::size_t stride, std::size_t len, double* v) {
    for (std::size_t r = 0; r < len; ++r) v[r] = p[r * stride];
}

void psi_streaming(Threads threads, const double* x, std::size_t nx, std::size_t x_value_stride,
                   std::size_t x_var_stride, const double* y, std::size_t ny,
                   std::size_t y_value_stride, std::size_t y_var_stride, std::size_t p,
                   Bucketing bucketing, std::int64_t buckets, double* out, std::vector<char>& done) {
    const std::size_t B = static_cast<std::size_t>(buckets);
    const std::vector<double> points = percentage_points(buckets);
    std::vector<std::vector<double>> edges(p, points);
    constexpr std::size_t kGrain = 1 << 15, kMaxChunks = 256;
    if (bucketing == Bucketing::uniform) {
        const std::size_t chunks = fixed_chunk_count(nx, kGrain, kMaxChunks);
        std::vector<double> mn(chunks * p, std::numeric_limits<double>::infinity());
        std::vector<double> mx(chunks * p, -std::numeric_limits<double>::infinity());
        std::vector<std::int64_t> cnt(chunks * p, 0);
        parallel_chunks(threads, nx, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
            double* lo = mn.data() + c * p;
            double* hi = mx.data() + c * p;
            std::int64_t* valid = cnt.data() + c * p;
            // a block of rows at a time, a column of it gathered (the block's cache lines
            // stay in cache for the next columns), then its extremes in vector lanes
            double buf[kPsiBlock];
            std::int64_t counts[3];
            for (std::size_t r0 = b; r0 < e; r0 += kPsiBlock) {
                const std::size_t len = std::min(e, r0 + kPsiBlock) - r0;
                for (std::size_t k = 0; k < p; ++k) {
                    gather_rows(x + k * x_var_stride + r0 * x_value_stride, x_value_stride, len, buf);
                    counts[0] = 0;
                    lanes::extremes(buf, len, lo[k], hi[k], counts);
                    valid[k] += counts[0];
                }
            }
        });
        for (std::size_t j = 0; j < p; ++j) {
            double lo = std::numeric_limits<double>::infinity(), hi = -lo;
            std::int64_t k = 0;
            for (std::size_t c = 0; c < chunks; ++c) {
                k += cnt[c * p + j];
                lo = std::min(lo, mn[c * p + j]);
                hi = std::max(hi, mx[c * p + j]);
            }
            if (k == 0) throw std::invalid_argument(kEmptyMinimum);
            uniform_edges_from(lo, hi, edges[j]);
        }
    } else if (bucketing == Bucketing::quantile) {
        // a group of expected columns at a time
        const std::size_t G =
            std::max<std::size_t>(1, std::min(p, std::max<std::size_t>(8, threads.count())));
        std::unique_ptr<double[]> cols(new double[G * std::max<std::size_t>(nx, 1)]);
        std::vector<std::size_t> count(G);
        for (std::size_t g0 = 0; g0 < p; g0 += G) {
            const std::size_t gn = std::min(G, p - g0);
            // the rows of the group's columns in one pass (whole cache lines), then each
            // column without its NaN
            parallel_chunks(threads, nx, fixed_chunk_count(nx, kGrain, kMaxChunks),
                            [&](std::size_t, std::size_t b, std::size_t e) {
                for (std::size_t r = b; r < e; ++r) {
                    const double* row = x + r * x_value_stride + g0 * x_var_stride;
                    for (std::size_t k = 0; k < gn; ++k) cols[k * nx + r] = row[k * x_var_stride];
                }
            });
            parallel_tasks(threads, gn, [&](std::size_t, std::size_t k) {
                double* col = cols.get() + k * nx;
                std::size_t m = 0;
                for (std::size_t r = 0; r < nx; ++r) {
                    const double t = col[r];
                    col[m] = t;
                    m += t == t;
                }
                count[k] = m;
            });
            for (std::size_t k = 0; k < gn; ++k) {
                if (count[k] == 0) {
                    throw std::out_of_range("index -1 is out of bounds for axis 0 with size 0");
                }
            }
            parallel_tasks(threads, gn, [&](std::size_t, std::size_t k) {
                quantile_edges_of(cols.get() + k * nx, count[k], edges[g0 + k]);
            });
        }
    }
    std::vector<std::size_t> cols;
    for (std::size_t j = 0; j < p; ++j) {
        if (plain_edges(edges[j])) cols.push_back(j);
    }
    const std::size_t q = cols.size();
    if (q == 0) return;
    std::vector<SlotFinder> finders;
    finders.reserve(q);
    for (std::size_t c = 0; c < q; ++c) finders.emplace_back(edges[cols[c]].data(), B);
    // The finders' numbers side by side (no object or vector to reach per value): the
    // padded edges of column k at pads[k * (B + 3)], its even-edge guess when even[k].
    const std::size_t pw = B + 3;
    std::vector<double> pads(q * pw), e0s(q), invs(q), tops(q);
    std::vector<char> evens(q);
    for (std::size_t c = 0; c < q; ++c) {
        std::copy(finders[c].pad.begin(), finders[c].pad.end(), pads.begin() + c * pw);
        e0s[c] = finders[c].e0;
        invs[c] = finders[c].inv;
        tops[c] = finders[c].top;
        evens[c] = finders[c].even;
    }
    const bool all_even = std::all_of(evens.begin(), evens.end(), [](char e) { return e != 0; });
    // per chunk and column: the slots 0..B+1, then NaN
    const std::size_t width = B + 3;
    const std::size_t cx = fixed_chunk_count(nx, kGrain, kMaxChunks);
    const std::size_t cy = fixed_chunk_count(ny, kGrain, kMaxChunks);
    std::vector<std::size_t> x_off(q), y_off(q);
    for (std::size_t k = 0; k < q; ++k) {
        x_off[k] = cols[k] * x_var_stride;
        y_off[k] = cols[k] * y_var_stride;
    }
    // Task t of the counting pass: chunk t of the expected sample (t < cx), else chunk t - cx
    // of the actual one.
    struct ChunkRows {
        const double* data;
        std::size_t value_stride, r0, r1;
        const std::size_t* off;
    };
    auto chunk_rows = [&](std::size_t t) {
        const bool is_x = t < cx;
        const std::size_t c = is_x ? t : t - cx, chunks = is_x ? cx : cy, n = is_x ? nx : ny;
        return ChunkRows{is_x ? x : y, is_x ? x_value_stride : y_value_stride, n * c / chunks, n * (c + 1) / chunks,
                         is_x ? x_off.data() : y_off.data()};
    };
    // Few buckets of ascending edges: every value compared with every edge in vector lanes
    // (no slot to find, no counter to reach), the counts at or above each edge summed.
    // The count of slot s follows: the values below e_s (s < B) or not above e_B are those
    // whose slot is at most s.
    const bool ascending = std::all_of(cols.begin(), cols.end(), [&](std::size_t j) {
        return std::is_sorted(edges[j].begin(), edges[j].end());
    });
    if (B + 1 <= lanes::kMaxEdges && ascending) {
        const std::size_t ne = B + 1, cw = B + 3;  // per column: at or above e_0..e_B, above e_B, valid
        std::vector<double> flat(q * ne);
        for (std::size_t k = 0; k < q; ++k) std::copy(edges[cols[k]].begin(), edges[cols[k]].end(), flat.begin() + k * ne);
        std::vector<std::int64_t> ge((cx + cy) * q * cw, 0);
        parallel_tasks(threads, cx + cy, [&](std::size_t, std::size_t t) {
            const ChunkRows cr = chunk_rows(t);
            const double* data = cr.data;
            const std::size_t vs = cr.value_stride, r0 = cr.r0, r1 = cr.r1;
            const std::size_t* off = cr.off;
            std::int64_t* a = ge.data() + t * q * cw;
            double buf[kPsiBlock];
            for (std::size_t b0 = r0; b0 < r1; b0 += kPsiBlock) {
                const std::size_t len = std::min(r1, b0 + kPsiBlock) - b0;
                for (std::size_t k = 0; k < q; ++k) {
                    gather_rows(data + off[k] + b0 * vs, vs, len, buf);
                    lanes::counts_at_or_above(buf, len, flat.data() + k * ne, ne, a + k * cw);
                }
            }
        });
        std::vector<std::int64_t> cum_e(B + 1), cum_a(B + 1), tot(2 * cw);
        for (std::size_t k = 0; k < q; ++k) {
            std::fill(tot.begin(), tot.end(), 0);
            for (std::size_t t = 0; t < cx + cy; ++t) {
                const std::int64_t* h = ge.data() + (t * q + k) * cw;
                std::int64_t* into = tot.data() + (t < cx ? 0 : cw);
                for (std::size_t s = 0; s < cw; ++s) into[s] += h[s];
            }
            const std::int64_t valid_e = tot[B + 2], valid_a = tot[cw + B + 2];
            for (std::size_t s = 0; s < B; ++s) {
                cum_e[s] = valid_e - tot[s];
                cum_a[s] = valid_a - tot[cw + s];
            }
            cum_e[B] = valid_e - tot[B + 1];
            cum_a[B] = valid_a - tot[cw + B + 1];
            out[cols[k]] = psi_from_counts(cum_e.data(), static_cast<double>(valid_e), cum_a.data(),
                                           static_cast<double>(valid_a), B);
            done[cols[k]] = 1;
        }
        return;
    }
    std::vector<std::uint32_t> acc((cx + cy) * q * width, 0);
    parallel_tasks(threads, cx + cy, [&](std::size_t, std::size_t t) {
        const ChunkRows cr = chunk_rows(t);
        const double* data = cr.data;
        const std::size_t vs = cr.value_stride, r0 = cr.r0, r1 = cr.r1;
        const std::size_t* off = cr.off;
        std::uint32_t* a = acc.data() + t * q * width;
        // Row by row: the slots of the whole row first, then the counter updates, so that
        // the loads of the next values do not wait for the stores.
        std::vector<std::uint32_t> slots(q);
        if (all_even) {
            const double* P = pads.data();
            const double* E0 = e0s.data();
            const double* INV = invs.data();
            const double* TOP = tops.data();
            const double most = static_cast<double>(B + 1);
            const std::int64_t b = static_cast<std::int64_t>(B);
            for (std::size_t r = r0; r < r1; ++r) {
                const double* row = data + r * vs;
                for (std::size_t k = 0; k < q; ++k) {
                    const double v = row[off[k]];
                    // SlotFinder's even road, inlined
                    const double* ek = P + k * pw + 1;  // ek[-1] = -inf, ek[B + 1] = +inf
                    double f = (v - E0[k]) * INV[k] + 1.0;
                    f = f > 0.0 ? f : 0.0;
                    f = f < most ? f : most;
                    std::int64_t h = static_cast<std::int64_t>(f);
                    h -= static_cast<std::int64_t>(v < ek[h - 1]);
                    h += static_cast<std::int64_t>(ek[h] <= v);
                    const std::int64_t slot = (h < b ? h : b) + static_cast<std::int64_t>(v > TOP[k]);
                    slots[k] = static_cast<std::uint32_t>(k * width + (v == v ? static_cast<std::size_t>(slot) : B + 2));
                }
                for (std::size_t k = 0; k < q; ++k) a[slots[k]] += 1;
            }
            return;
        }
        for (std::size_t r = r0; r < r1; ++r) {
            const double* row = data + r * vs;
            for (std::size_t k = 0; k < q; ++k) {
                const double v = row[off[k]];
                slots[k] = static_cast<std::uint32_t>(k * width + (v == v ? finders[k](v) : B + 2));
            }
            for (std::size_t k = 0; k < q; ++k) a[slots[k]] += 1;
        }
    });
    std::vector<std::int64_t> cum_e(B + 1), cum_a(B + 1), tot(2 * width);
    for (std::size_t k = 0; k < q; ++k) {
        std::fill(tot.begin(), tot.end(), 0);
        for (std::size_t t = 0; t < cx + cy; ++t) {
            const std::uint32_t* h = acc.data() + (t * q + k) * width;
            std::int64_t* into = tot.data() + (t < cx ? 0 : width);
            for (std::size_t s = 0; s < width; ++s) into[s] += h[s];
        }
        // cumulative counts: below each edge e_0..e_{B-1}, at or below e_B, all values
        std::int64_t run_e = 0, run_a = 0;
        for (std::size_t s = 0; s <= B; ++s) {
            run_e += tot[s];
            run_a += tot[width + s];
            cum_e[s] = run_e;
            cum_a[s] = run_a;
        }
        const std::int64_t valid_e = run_e + tot[B + 1], valid_a = run_a + tot[width + B + 1];
        out[cols[k]] = psi_from_counts(cum_e.data(), static_cast<double>(valid_e), cum_a.data(),
                                       static_cast<double>(valid_a), B);
        done[cols[k]] = 1;
    }
}

}  // namespace

void distance_variables(const double* x, std::size_t nx, std::size_t x_value_stride,
                        std::size_t x_var_stride, const double* y, std::size_t ny,
                        std::size_t y_value_stride, std::size_t y_var_stride, std::size_t n_vars,
                        Metric metric, Bucketing bucketing, std::int64_t buckets, double* out,
                        bool presorted) {
    const Threads threads = Threads::current();
    if (metric == Metric::psi && buckets < 1) {
        throw std::invalid_argument("The number of buckets must be at least 1.");
    }
    std::vector<char> done(n_vars, 0);
    // Every bucketing streams when the counters of a chunk stay small.
    const bool streams = metric == Metric::psi && n_vars > 0 && !presorted &&
                         static_cast<std::size_t>(buckets) + 3 <= (std::size_t{1} << 16) / n_vars &&
                         nx < (std::size_t{1} << 32) && ny < (std::size_t{1} << 32);
    if (streams) {
        psi_streaming(threads, x, nx, x_value_stride, x_var_stride, y, ny, y_value_stride, y_var_stride, n_vars,
                      bucketing, buckets, out, done);
    }
    std::vector<std::size_t> rest;
    for (std::size_t j = 0; j < n_vars; ++j) {
        if (!done[j]) rest.push_back(j);
    }
    if ((metric == Metric::ks || metric == Metric::wd1) && !presorted &&
        sorted_engine_applies(nx, ny)) {
        std::vector<Failure> failures(n_vars);
        sorted_two_sample(threads, {x, nx, x_value_stride, x_var_stride}, {y, ny, y_value_stride, y_var_stride},
                          rest.data(), rest.size(), metric, out, failures.data());
        raise_first(failures);
        return;
    }
    per_variable(threads, rest.size(), [&](std::size_t r, Work& w) {
        const std::size_t j = rest[r];
        Strided xs{x + j * x_var_stride, nx, x_value_stride};
        Strided ys{y + j * y_var_stride, ny, y_value_stride};
        out[j] = one_distance(threads, xs, ys, metric, bucketing, buckets, w);
    }, presorted);
}

void psi_variables(const double* e, std::size_t ne, std::size_t e_value_stride,
                   std::size_t e_var_stride, const double* a, std::size_t na,
                   std::size_t a_value_stride, std::size_t a_var_stride, std::size_t n_vars,
                   Bucketing bucketing, std::int64_t buckets, double* out) {
    const Threads threads = Threads::current();
    if (buckets < 1) throw std::invalid_argument("The number of buckets must be at least 1.");
    per_variable(threads, n_vars, [&](std::size_t j, Work& w) {
        out[j] = psi(threads, {e + j * e_var_stride, ne, e_value_stride},
                     {a + j * a_var_stride, na, a_value_stride}, bucketing, buckets, w.scratch,
                     w.sorting == Sorting::parallel ? Sorting::parallel : Sorting::serial);
    });
}

namespace {

// Sum of the Euclidean distances between row i of `a` and the rows [j0, j1) of `b`,
// compensated.
double row_distance_sum(const double* ai, const double* b, std::size_t j0, std::size_t j1,
                        std::size_t d) {
    double sum = 0.0, comp = 0.0;
    for (std::size_t j = j0; j < j1; ++j) {
        const double* bj = b + j * d;
        double sq = 0.0;
        for (std::size_t k = 0; k < d; ++k) {
            const double t = ai[k] - bj[k];
            sq += t * t;
        }
        const double v = std::sqrt(sq) - comp;
        const double next = sum + v;
        comp = (next - sum) - v;
        sum = next;
    }
    return sum;
}

// Sum over i < j of |a_i - a_j|, balanced over the workers by folding row i with n-1-i.
double within_sum(Threads threads, const double* a, std::size_t n, std::size_t d) {
    std::vector<double> rows(n, 0.0);
    const std::size_t half = (n + 1) / 2;
    parallel_for(threads, half, [&](std::size_t k) {
        rows[k] = row_distance_sum(a + k * d, a, k + 1, n, d);
        const std::size_t other = n - 1 - k;
        if (other != k) rows[other] = row_distance_sum(a + other * d, a, other + 1, n, d);
    }, 4);
    return pairwise(rows.data(), n);
}

double cross_sum(Threads threads, const double* x, std::size_t n, const double* y, std::size_t m, std::size_t d) {
    std::vector<double> rows(n, 0.0);
    parallel_for(threads, n, [&](std::size_t i) { rows[i] = row_distance_sum(x + i * d, y, 0, m, d); }, 8);
    return pairwise(rows.data(), n);
}

}  // namespace

double energy_distance(const double* x, std::size_t n, const double* y, std::size_t m,
                       std::size_t d) {
    const Threads threads = Threads::current();
    if (n == 0 || m == 0) throw std::invalid_argument("Energy distance needs two non-empty samples.");
    if (d == 0) throw std::invalid_argument("Energy distance needs at least one column.");
    for (std::size_t i = 0; i < n * d; ++i) {
        if (std::isnan(x[i])) return kNaN;
    }
    for (std::size_t i = 0; i < m * d; ++i) {
        if (std::isnan(y[i])) return kNaN;
    }
    if (d == 1) {
        std::vector<double> xs(x, x + n), ys(y, y + m);
        Runs rx, ry;
        make_runs(threads, xs, Sorting::parallel, rx);
        make_runs(threads, ys, Sorting::parallel, ry);
        return energy_1d(rx, ry);
    }
    const double dn = static_cast<double>(n), dm = static_cast<double>(m);
    const double exy = cross_sum(threads, x, n, y, m, d) / (dn * dm);
    const double exx = 2.0 * within_sum(threads, x, n, d) / (dn * dn);
    const double eyy = 2.0 * within_sum(threads, y, m, d) / (dm * dm);
    return 2.0 * exy - exx - eyy;
}

}  // namespace qx::dist
