#include "rcit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "parallel.hpp"

namespace qx {

namespace {

constexpr std::size_t kBlock = 1024;  // rows per reduction slot
constexpr std::size_t kSub = 256;     // rows whose features are held at once (fits in cache)
const double kSqrt2 = std::sqrt(2.0);
const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::size_t block_count(std::size_t n) { return (n + kBlock - 1) / kBlock; }

// The row-block workers are built twice, for AVX2 and for the baseline instruction set,
// and picked at load time.  Their loops only vectorize elementwise (no reordered sums,
// no fused multiply-add), so both builds give the same bits.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define QX_RCIT_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QX_RCIT_CLONES
#endif

// sqrt(2) cos(v[i]) for n arguments, in place.  Arguments up to kFastLimit in size are
// reduced by pi/2 in three parts (Cody-Waite) and evaluated with the classic minimax
// polynomials of sin and cos on [-pi/4, pi/4], branch-free so that the loop vectorizes;
// the results are within a couple of units in the last place of cos.  Larger arguments
// and NaN go through std::cos.
constexpr double kFastLimit = 1.0e5;
constexpr double kTwoOverPi = 6.36619772367581382433e-01;
constexpr double kRound = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer
constexpr double kPio2_1 = 1.57079632673412561417e+00;
constexpr double kPio2_2 = 6.07710050630396597660e-11;
constexpr double kPio2_3 = 2.02226624871116645580e-21;
constexpr double kS1 = -1.66666666666666324348e-01, kS2 = 8.33333333332248946124e-03,
                 kS3 = -1.98412698298579493134e-04, kS4 = 2.75573137070700676789e-06,
                 kS5 = -2.50507602534068634195e-08, kS6 = 1.58969099521155010221e-10;
constexpr double kC1 = 4.16666666666666019037e-02, kC2 = -1.38888888888741095749e-03,
                 kC3 = 2.48015872894767294178e-05, kC4 = -2.75573143513906633035e-07,
                 kC5 = 2.08757232129817482790e-09, kC6 = -1.13596475577881948265e-11;

inline std::uint64_t bits_of(double v) {
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

inline double from_bits(std::uint64_t u) {
    double v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

inline void sqrt2_cos(double* v, std::size_t n) {
    bool slow = false;
    for (std::size_t i = 0; i < n; ++i) slow = slow || !(std::fabs(v[i]) <= kFastLimit);
    std::vector<double> keep;
    if (slow) keep.assign(v, v + n);
    for (std::size_t i = 0; i < n; ++i) {
        // Arguments beyond the limit (and NaN) give garbage here; they are redone below.
        const double x = v[i];
        // t holds the nearest integer k to x * 2 / pi in its low mantissa bits.
        const double t = x * kTwoOverPi + kRound;
        const double k = t - kRound;
        const std::uint64_t q = bits_of(t);
        const double r = ((x - k * kPio2_1) - k * kPio2_2) - k * kPio2_3;
        const double z = r * r;
        const double sin_r = r + z * r * (kS1 + z * (kS2 + z * (kS3 + z * (kS4 + z * (kS5 + z * kS6)))));
        const double cz = z * (kC1 + z * (kC2 + z * (kC3 + z * (kC4 + z * (kC5 + z * kC6)))));
        const double cos_r = 1.0 - (0.5 * z - z * cz);
        // cos x is cos r, -sin r, -cos r, sin r for k = 0, 1, 2, 3 (mod 4): pick by bit
        // masks, so that the loop has no branch.
        const std::uint64_t pick_sin = std::uint64_t{0} - (q & 1);
        const std::uint64_t negate = ((q + 1) & 2) << 62;
        const std::uint64_t value = ((bits_of(sin_r) & pick_sin) | (bits_of(cos_r) & ~pick_sin)) ^ negate;
        v[i] = kSqrt2 * from_bits(value);
    }
    if (slow) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!(std::fabs(keep[i]) <= kFastLimit)) v[i] = kSqrt2 * std::cos(keep[i]);
        }
    }
}

// The draws of the three sets transposed (d x k), so that the arguments of one row are
// built feature-parallel: arg[j] = sum over t of row[t] * w[j, t], t ascending.
struct DrawsT {
    std::vector<double> w[3];
    explicit DrawsT(const FourierInputs& in) {
        const FourierSet* sets[3] = {&in.x, &in.y, &in.z};
        for (int s = 0; s < 3; ++s) {
            const FourierSet& f = *sets[s];
            w[s].resize(f.d * f.k);
            for (std::size_t j = 0; j < f.k; ++j)
                for (std::size_t t = 0; t < f.d; ++t) w[s][t * f.k + j] = f.w[j * f.d + t];
        }
    }
};

// The D features of rows [r0, r0 + m) into out (m x D, row-major): x's, then y's, then z's.
QX_RCIT_CLONES
void block_features(const FourierInputs& in, const DrawsT& wt, std::size_t r0, std::size_t m,
                    double* out) {
    const std::size_t D = in.width();
    const FourierSet* sets[3] = {&in.x, &in.y, &in.z};
    std::size_t offset = 0;
    for (int si = 0; si < 3; ++si) {
        const FourierSet& s = *sets[si];
        const double* w = wt.w[si].data();
        for (std::size_t r = 0; r < m; ++r) {
            const double* row = s.data + (r0 + r) * s.d;
            double* o = out + r * D + offset;
            for (std::size_t j = 0; j < s.k; ++j) o[j] = 0.0;
            for (std::size_t t = 0; t < s.d; ++t) {
                const double v = row[t];
                const double* wrow = w + t * s.k;
                for (std::size_t j = 0; j < s.k; ++j) o[j] += v * wrow[j];
            }
            for (std::size_t j = 0; j < s.k; ++j) o[j] += s.b[j];
        }
        offset += s.k;
    }
    sqrt2_cos(out, m * D);
}

// Runs fn(block, begin, end) for every block of rows, spread over the workers; each
// worker also gets its own scratch buffer of `scratch` doubles.
template <class Fn>
void for_blocks(Threads threads, std::size_t n, std::size_t scratch, Fn&& fn) {
    const std::size_t nb = block_count(n);
    parallel_chunks(threads, nb, chunk_count(threads, nb, 1), [&](std::size_t, std::size_t b0, std::size_t b1) {
        std::vector<double> buf(scratch);
        for (std::size_t b = b0; b < b1; ++b) {
            const std::size_t r0 = b * kBlock;
            fn(b, r0, std::min(n, r0 + kBlock), buf.data());
        }
    });
}

}  // namespace

double rcit_median_distance(const double* a, std::size_t rows, std::size_t d) {
    const Threads threads = Threads::current();
    if (rows < 2) return kNaN;
    const std::size_t n_pairs = rows * (rows - 1) / 2;
    std::vector<double> dist(n_pairs);
    // Row i's distances to the rows before it start at i (i - 1) / 2.
    parallel_for(threads, 
        rows,
        [&](std::size_t i) {
            const double* ai = a + i * d;
            double* out = dist.data() + i * (i - 1) / 2;
            for (std::size_t j = 0; j < i; ++j) {
                const double* aj = a + j * d;
                double s = 0.0;
                for (std::size_t t = 0; t < d; ++t) {
                    const double diff = ai[t] - aj[t];
                    s += diff * diff;
                }
                out[j] = std::sqrt(s);
            }
        },
        16);
    const std::size_t mid = n_pairs / 2;
    std::nth_element(dist.begin(), dist.begin() + mid, dist.end());
    const double upper = dist[mid];
    if (n_pairs % 2 == 1) return upper;
    const double lower = *std::max_element(dist.begin(), dist.begin() + mid);
    return (lower + upper) / 2.0;
}

namespace {

// Features of rows [s0, s0 + m), their mean and their co-moment about it (upper triangle).
QX_RCIT_CLONES
void sub_block_moments(const FourierInputs& in, const DrawsT& wt, std::size_t s0, std::size_t m,
                       double* feats, double* sub_mean, double* sub_m2, double* dev) {
    const std::size_t D = in.width();
    block_features(in, wt, s0, m, feats);
    for (std::size_t a = 0; a < D; ++a) sub_mean[a] = 0.0;
    for (std::size_t r = 0; r < m; ++r) {
        const double* f = feats + r * D;
        for (std::size_t a = 0; a < D; ++a) sub_mean[a] += f[a];
    }
    for (std::size_t a = 0; a < D; ++a) sub_mean[a] /= static_cast<double>(m);
    std::fill(sub_m2, sub_m2 + D * D, 0.0);
    for (std::size_t r = 0; r < m; ++r) {
        const double* f = feats + r * D;
        for (std::size_t a = 0; a < D; ++a) dev[a] = f[a] - sub_mean[a];
        for (std::size_t a = 0; a < D; ++a) {
            const double da = dev[a];
            double* row = sub_m2 + a * D;
            for (std::size_t c = a; c < D; ++c) row[c] += da * dev[c];
        }
    }
}

// Adds the products of the residual features of rows [s0, s0 + m) to acc (P x P, upper).
// AB holds A and B side by side (kz x (kx + ky)).  Scratch: ex (kx + ky) and p (P).
QX_RCIT_CLONES
void sub_block_residuals(const FourierInputs& in, const DrawsT& wt, std::size_t s0,
                         std::size_t m, double* feats, const double* mean, const double* scale,
                         const double* AB, double* ex, double* p, double* acc) {
    const std::size_t D = in.width();
    const std::size_t kx = in.x.k, ky = in.y.k, kz = in.z.k;
    const std::size_t kxy = kx + ky;
    const std::size_t P = kx * ky;
    const double* ey = ex + kx;
    block_features(in, wt, s0, m, feats);
    for (std::size_t r = 0; r < m; ++r) {
        double* f = feats + r * D;
        for (std::size_t a = 0; a < D; ++a) f[a] = (f[a] - mean[a]) / scale[a];
        const double* fx = f;
        const double* fy = f + kx;
        const double* fz = f + kx + ky;
        // The parts of fx and fy explained by fz, summed over z's features in order.
        std::fill(ex, ex + kxy, 0.0);
        for (std::size_t t = 0; t < kz; ++t) {
            const double ft = fz[t];
            const double* abt = AB + t * kxy;
            for (std::size_t i = 0; i < kxy; ++i) ex[i] += ft * abt[i];
        }
        for (std::size_t j = 0; j < ky; ++j) {
            const double ryj = fy[j] - ey[j];
            for (std::size_t i = 0; i < kx; ++i) p[j * kx + i] = (fx[i] - ex[i]) * ryj;
        }
        for (std::size_t a = 0; a < P; ++a) {
            const double pa = p[a];
            double* row = acc + a * P;
            for (std::size_t c = a; c < P; ++c) row[c] += pa * p[c];
        }
    }
}

// Count, mean and co-moment (sum of products of deviations about the mean; upper
// triangle of a D x D matrix) of a set of rows.
struct CoMoments {
    double count = 0.0;
    double* mean;
    double* m2;
};

// Adds the moments of `b` (count nb, mean bm, co-moment bm2) to `a`: the pairwise
// update, so that combining parts in a fixed order gives a fixed result.
void merge_into(CoMoments& a, double nb, const double* bm, const double* bm2, std::size_t D,
                double* delta) {
    if (nb == 0.0) return;
    if (a.count == 0.0) {
        std::copy(bm, bm + D, a.mean);
        std::copy(bm2, bm2 + D * D, a.m2);
        a.count = nb;
        return;
    }
    const double total = a.count + nb;
    const double factor = a.count * nb / total;
    for (std::size_t i = 0; i < D; ++i) delta[i] = bm[i] - a.mean[i];
    for (std::size_t i = 0; i < D; ++i) {
        const double di = delta[i] * factor;
        double* row = a.m2 + i * D;
        const double* brow = bm2 + i * D;
        for (std::size_t c = i; c < D; ++c) row[c] += brow[c] + di * delta[c];
    }
    for (std::size_t i = 0; i < D; ++i) a.mean[i] += delta[i] * (nb / total);
    a.count = total;
}

}  // namespace

void rcit_feature_moments(const FourierInputs& in, double* mean, double* sd, double* cov) {
    const Threads threads = Threads::current();
    const std::size_t n = in.n;
    const std::size_t D = in.width();
    const std::size_t nb = block_count(n);
    const DrawsT wt(in);
    std::vector<double> block_mean(nb * D), block_m2(nb * D * D);
    // Scratch: the features of one sub-block, its mean, its co-moment, one deviation row.
    for_blocks(threads, n, kSub * D + D + D * D + D, [&](std::size_t b, std::size_t r0, std::size_t r1,
                                                double* buf) {
        double* feats = buf;
        double* sub_mean = feats + kSub * D;
        double* sub_m2 = sub_mean + D;
        double* dev = sub_m2 + D * D;
        CoMoments block{0.0, block_mean.data() + b * D, block_m2.data() + b * D * D};
        for (std::size_t s0 = r0; s0 < r1; s0 += kSub) {
            const std::size_t m = std::min(r1, s0 + kSub) - s0;
            sub_block_moments(in, wt, s0, m, feats, sub_mean, sub_m2, dev);
            merge_into(block, static_cast<double>(m), sub_mean, sub_m2, D, dev);
        }
    });
    std::vector<double> mu(D, kNaN), m2(D * D, 0.0), delta(D);
    CoMoments all{0.0, mu.data(), m2.data()};
    for (std::size_t b = 0; b < nb; ++b) {
        const double rows = static_cast<double>(std::min(n, (b + 1) * kBlock) - b * kBlock);
        merge_into(all, rows, block_mean.data() + b * D, block_m2.data() + b * D * D, D,
                   delta.data());
    }
    const double count = all.count;
    std::vector<double> scale(D);
    for (std::size_t a = 0; a < D; ++a) {
        mean[a] = mu[a];
        sd[a] = count > 0.0 ? std::sqrt(m2[a * D + a] / count) : kNaN;
        scale[a] = sd[a] == 0.0 ? 1.0 : sd[a];
    }
    const double denom = count - 1.0;
    for (std::size_t a = 0; a < D; ++a) {
        for (std::size_t c = a; c < D; ++c) {
            const double v = m2[a * D + c] / (denom * scale[a] * scale[c]);
            cov[a * D + c] = v;
            cov[c * D + a] = v;
        }
    }
}

void rcit_residual_moment(const FourierInputs& in, const double* mean, const double* sd,
                          const double* A, const double* B, double* out) {
    const Threads threads = Threads::current();
    const std::size_t n = in.n;
    const std::size_t D = in.width();
    const std::size_t kx = in.x.k, ky = in.y.k;
    const std::size_t P = kx * ky;
    const std::size_t nb = block_count(n);
    std::vector<double> scale(D);
    for (std::size_t a = 0; a < D; ++a) scale[a] = sd[a] == 0.0 ? 1.0 : sd[a];
    const DrawsT wt(in);
    const std::size_t kz = in.z.k, kxy = kx + ky;
    std::vector<double> AB(kz * kxy);
    for (std::size_t t = 0; t < kz; ++t) {
        std::copy(A + t * kx, A + (t + 1) * kx, AB.begin() + t * kxy);
        std::copy(B + t * ky, B + (t + 1) * ky, AB.begin() + t * kxy + kx);
    }
    std::vector<double> partial(nb * P * P);
    for_blocks(threads, n, kSub * D + kx + ky + P, [&](std::size_t b, std::size_t r0, std::size_t r1,
                                              double* buf) {
        double* feats = buf;
        double* ex = feats + kSub * D;
        double* p = ex + kx + ky;
        double* acc = partial.data() + b * P * P;
        for (std::size_t s0 = r0; s0 < r1; s0 += kSub) {
            const std::size_t m = std::min(r1, s0 + kSub) - s0;
            sub_block_residuals(in, wt, s0, m, feats, mean, scale.data(), AB.data(), ex, p, acc);
        }
    });
    std::vector<double> total(P * P, 0.0);
    for (std::size_t b = 0; b < nb; ++b) {
        const double* acc = partial.data() + b * P * P;
        for (std::size_t a = 0; a < P; ++a)
            for (std::size_t c = a; c < P; ++c) total[a * P + c] += acc[a * P + c];
    }
    const double rows = static_cast<double>(n);
    for (std::size_t a = 0; a < P; ++a) {
        for (std::size_t c = a; c < P; ++c) {
            const double v = total[a * P + c] / rows;
            out[a * P + c] = v;
            out[c * P + a] = v;
        }
    }
}

}  // namespace qx
