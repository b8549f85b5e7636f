/*
 * Computes numbers over plain arrays: extremes, counts and codes against edges, values inside a
 * band, weighted sums with confusion cells, prediction sets, row targets and totals. The kernels
 * are mainly templates, forced inline into thin wrappers that are compiled for the baseline, for
 * AVX2 and for AVX-512. The public functions ask level() which wrapper to run and fall back to the
 * baseline one. Extremes, counts and block sums are added onto what the caller passes in, so they
 * must be set before the first block and can be carried from call to call. Floating-point sums use
 * a fixed number of logical lanes, so which terms meet in which order does not depend on the
 * register width.
 */
#include "lanes.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qx::lanes {

namespace {

// Vectors of W doubles and of W 64-bit integers (GCC / Clang vector extensions: each
// build below compiles them to its own registers).
template <int W>
struct Vec;
// Sixteen-byte vectors, the width of the baseline build. The members d, i, u and b have the same
// number of lanes, so that a comparison of two d gives a mask that can be used directly as an i.
template <>
struct Vec<2> {
    typedef double d __attribute__((vector_size(16)));
    typedef std::int64_t i __attribute__((vector_size(16)));
    typedef std::uint64_t u __attribute__((vector_size(16)));
    // One byte per lane: __builtin_convertvector needs equal lane counts on both sides, so W codes
    // of 64 bits narrow to W bytes that can be copied straight into a row of int8 codes.
    typedef std::int8_t b __attribute__((vector_size(2)));
};
// The width of the AVX2 build, used by the AVX-512 build too for the fairness cells, which have
// four lanes and no more.
template <>
struct Vec<4> {
    typedef double d __attribute__((vector_size(32)));
    typedef std::int64_t i __attribute__((vector_size(32)));
    typedef std::uint64_t u __attribute__((vector_size(32)));
    typedef std::int8_t b __attribute__((vector_size(4)));
};
template <>
struct Vec<8> {
    typedef double d __attribute__((vector_size(64)));
    typedef std::int64_t i __attribute__((vector_size(64)));
    typedef std::uint64_t u __attribute__((vector_size(64)));
    typedef std::int8_t b __attribute__((vector_size(8)));
};

// A kernel has to end up inside the wrapper that names the instruction set, because the target
// attribute of a wrapper does not reach into functions it merely calls. Without forced inlining
// the body could be compiled once for the baseline, and the wide vectors would be split or passed
// between functions with different register conventions.
#define QX_LANES_INLINE inline __attribute__((always_inline))
// A lambda takes the attribute after its parameter list and without the inline keyword, hence a
// second macro.
#define QX_LANES_INLINE_LAMBDA __attribute__((always_inline))

// Copying through memcpy puts no alignment demand on p and keeps to the aliasing rules; it
// compiles to one unaligned load. All W doubles from p on must be readable.
template <int W>
QX_LANES_INLINE typename Vec<W>::d load(const double* p) {
    typename Vec<W>::d x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

// Fills every lane with t, for comparing or subtracting one scalar across a whole vector.
template <int W>
QX_LANES_INLINE typename Vec<W>::d splat(double t) {
    typename Vec<W>::d x;
    for (int l = 0; l < W; ++l) x[l] = t;
    return x;
}

// Adds up the per-lane counters once a vector loop is over; the counters are integers, so the
// order of the lanes does not matter.
template <int W>
QX_LANES_INLINE std::int64_t lane_sum(typename Vec<W>::i x) {
    std::int64_t s = 0;
    for (int l = 0; l < W; ++l) s += x[l];
    return s;
}

// Lowers lo and raises hi to cover the values of v, and adds to counts the numbers that are not
// NaN, the zeros of either sign and the negative zeros, in that order. lo and hi are inputs as
// well: a caller starts them at its own bounds and can run block after block. Where every value is
// NaN, or n is 0, they stay as they were.
template <int W>
QX_LANES_INLINE void extremes_w(const double* v, std::size_t n, double& lo, double& hi, std::int64_t* counts) {
    using D = typename Vec<W>::d;
    using I = typename Vec<W>::i;
    // Each lane starts from the incoming bounds rather than from the first row, so no row needs
    // special treatment and a leading NaN cannot get stuck in a lane.
    D l = splat<W>(lo), h = splat<W>(hi);
    const D zero = splat<W>(0.0);
    I c = {}, z = {}, nz = {};
    std::size_t i = 0;
    for (; i + W <= n; i += W) {
        const D x = load<W>(v + i);
        l = x < l ? x : l;  // NaN compares false: left out
        h = x > h ? x : h;
        // A true lane of a vector comparison is all ones, which is -1 as an integer, so
        // subtracting the comparison adds one for each match. x == x fails for NaN alone, so c
        // counts the numbers.
        c -= (x == x);
        I bits;
        std::memcpy(&bits, &x, sizeof bits);
        // -0.0 compares equal to 0.0, so this mask takes both. The sign is then read from the raw
        // bits, where a set sign bit makes the 64-bit integer negative; the comparison above
        // cannot tell them apart either, so an extreme of zero keeps the sign of whichever zero
        // its lane met first.
        const I is_zero = (x == zero);
        z -= is_zero;
        nz -= is_zero & (bits < 0);
    }
    // The lanes are folded into two scalars that carry on through the rows left over. With W = 4
    // and n = 10 the vectors take rows 0 to 7 and the scalar loop rows 8 and 9.
    double a = lo, b = hi;
    for (int k = 0; k < W; ++k) {
        a = l[k] < a ? l[k] : a;
        b = h[k] > b ? h[k] : b;
    }
    std::int64_t m = lane_sum<W>(c), zeros = lane_sum<W>(z), negative = lane_sum<W>(nz);
    for (; i < n; ++i) {
        const double t = v[i];
        m += t == t;
        zeros += t == 0.0;
        // signbit is asked because t < 0.0 is false for -0.0.
        negative += t == 0.0 && std::signbit(t);
        a = t < a ? t : a;
        b = t > b ? t : b;
    }
    lo = a;
    hi = b;
    counts[0] += m;
    counts[1] += zeros;
    counts[2] += negative;
}

// counts_at_or_above; with Codes also codes_at_or_above's codes (the counts the same).
template <int W, std::size_t NE, bool Codes>
QX_LANES_INLINE void counts_w(const double* v, std::size_t n, const double* e, std::int64_t* out,
                              std::int64_t* codes) {
    using D = typename Vec<W>::d;
    using I = typename Vec<W>::i;
    // The number of edges is a template argument, so E and G have a fixed size and the edge loop a
    // constant length. G has two counters beyond the edges: G[NE] for values strictly above the
    // last edge and G[NE + 1] for values that are not NaN. A value equal to the last edge is in
    // G[NE - 1] but not in G[NE].
    D E[NE];
    I G[NE + 2] = {};
    for (std::size_t j = 0; j < NE; ++j) E[j] = splat<W>(e[j]);
    std::size_t i = 0;
    for (; i + W <= n; i += W) {
        const D x = load<W>(v + i);
        I c = {};
        for (std::size_t j = 0; j < NE; ++j) {
            const I at = (E[j] <= x);
            G[j] -= at;
            // c gathers, per lane, how many edges lie at or below the value.
            if constexpr (Codes) c -= at;
        }
        G[NE] -= (x > E[NE - 1]);
        const I number = (x == x);
        G[NE + 1] -= number;
        if constexpr (Codes) {
            // number is -1 for a value and 0 for NaN, so the two ones cancel for a value. With
            // edges 1, 2, 3 the value 2.5 has c = 2 and gets 2 - 1 + 1 = 2, while NaN gets 0 - 1 -
            // 0 = -1.
            const I code = c - 1 - number;  // NaN: no edge below, -1
            std::memcpy(codes + i, &code, sizeof code);
        }
    }
    // The counts are added to out, not assigned, so a column can be counted in blocks. The loop
    // below then adds the last n % W rows straight into out.
    for (std::size_t j = 0; j < NE + 2; ++j) out[j] += lane_sum<W>(G[j]);
    for (; i < n; ++i) {
        const double t = v[i];
        std::int64_t c = 0;
        for (std::size_t j = 0; j < NE; ++j) {
            out[j] += e[j] <= t;
            c += e[j] <= t;
        }
        out[NE] += t > e[NE - 1];
        out[NE + 1] += t == t;
        // c is 0 both for a NaN and for a value below the first edge; the test on t keeps them
        // apart as -1 and 0.
        if constexpr (Codes) codes[i] = t == t ? c : -1;
    }
}

// band_values from row i on, k values kept so far (the rows past the vector loops).
QX_LANES_INLINE std::size_t band_rest(const double* v, std::size_t i, std::size_t n, double lo, double hi,
                                      double* out, std::size_t k, std::int64_t* counts) {
    // Counts in local variables and adds them to counts at the end, on top of what a vector loop
    // put there. The baseline build runs the whole column through here with i = 0 and k = 0.
    std::int64_t b = 0, m = 0;
    for (; i < n; ++i) {
        const double t = v[i];
        b += t < lo;
        m += t == t;
        // Stored before it is known whether t belongs to the band, and overwritten by the next row
        // if it does not, which saves a branch. The slot after the last kept value may therefore
        // be written too; since k never passes i, a buffer of n values is enough, and out may be v
        // itself.
        out[k] = t;  // (k <= i: the row is read already)
        // NaN fails both comparisons, so k stays and the value is dropped.
        k += (t >= lo) & (t <= hi);
    }
    counts[0] += b;
    counts[1] += m;
    return k;
}

// Turns the run-time ne into a compile-time count: the fold tests ne against 1, 2 and so on up to
// kMaxEdges and stops at the first match. An ne outside that range matches nothing, and then
// neither out nor codes is written.
template <int W, bool Codes, std::size_t... NE>
QX_LANES_INLINE void counts_dispatch(const double* v, std::size_t n, const double* e, std::size_t ne,
                                     std::int64_t* out, std::int64_t* codes, std::index_sequence<NE...>) {
    // ne picks the instantiation with ne edges (NE + 1 == ne)
    ((ne == NE + 1 ? (counts_w<W, NE + 1, Codes>(v, n, e, out, codes), true) : false) || ...);
}

// row_codes: the columns in groups of W lanes (lane l of group g is column g * W + l), each
// group's inner edges held in vectors while its rows go by.
template <int W, std::size_t NE>
QX_LANES_INLINE void row_codes_w(const double* x, std::size_t m, std::int64_t rs, const std::int64_t* at,
                                 const std::int64_t* dst, std::size_t f, const double* e, std::size_t fp,
                                 std::int8_t* codes, std::int64_t rc, std::int64_t* above) {
    using D = typename Vec<W>::d;
    using I = typename Vec<W>::i;
    using B = typename Vec<W>::b;
    // The value for lanes without a column: it is at or above no edge and is no number, so such
    // lanes add nothing to the counts.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t j0 = 0; j0 < f; j0 += W) {
        // The last group may be partly filled: f = 10 with W = 4 gives groups of 4, 4 and 2 lanes.
        const std::size_t lanes = f - j0 < static_cast<std::size_t>(W) ? f - j0 : W;
        // in says that the group's source columns lie side by side and out that its target columns
        // do, each allowing a single vector copy per row. A partly filled group takes neither,
        // since a full-width copy would touch columns that are not part of it.
        bool in = lanes == static_cast<std::size_t>(W), out = in;
        for (std::size_t l = 1; l < lanes; ++l) {
            in = in && at[j0 + l] == at[j0] + static_cast<std::int64_t>(l);
            out = out && dst[j0 + l] == dst[j0] + static_cast<std::int64_t>(l);
        }
        // W edges are loaded even for a partly filled group, so each row of e must be padded: fp
        // has to be at least f rounded up to a multiple of W, 12 for f = 10 and W = 4. The edge q
        // of column c stands at e[q * fp + c].
        D E[NE];
        I G[NE + 1] = {};
        for (std::size_t q = 0; q < NE; ++q) E[q] = load<W>(e + q * fp + j0);
        for (std::size_t r = 0; r < m; ++r) {
            // The row strides rs and rc are signed and counted in elements, so the index is
            // converted before the multiplication to keep a negative stride negative.
            const double* row = x + static_cast<std::int64_t>(r) * rs;
            D v;
            if (in) {
                v = load<W>(row + at[j0]);
            } else {
                // Gathers scattered columns one by one and fills the spare lanes with NaN; at is
                // never read beyond the group's own columns.
                for (int l = 0; l < W; ++l) v[l] = static_cast<std::size_t>(l) < lanes ? row[at[j0 + l]] : nan;
            }
            I c = {};
            for (std::size_t q = 0; q < NE; ++q) {
                const I up = (E[q] <= v);  // NaN (a value or a padding edge) compares false
                G[q] -= up;
                c -= up;
            }
            const I number = (v == v);
            G[NE] -= number;
            // The lane arithmetic of the codes in counts_w, then narrowed to bytes. The codes run
            // from -1 to NE, so NE must fit an int8.
            const B code = __builtin_convertvector(c - 1 - number, B);  // NaN: -1
            std::int8_t* o = codes + static_cast<std::int64_t>(r) * rc;
            if (out) {
                std::memcpy(o + dst[j0], &code, sizeof code);
            } else {
                // Writes the group's own lanes and leaves the bytes of other columns alone.
                for (std::size_t l = 0; l < lanes; ++l) o[dst[j0 + l]] = code[l];
            }
        }
        // The counts go out as NE + 1 rows of fp: one row per edge, then the row of values that
        // are not NaN. All W lanes are added, so above needs the padding of e as well; the padding
        // lanes receive zeros.
        for (std::size_t q = 0; q <= NE; ++q) {
            for (int l = 0; l < W; ++l) above[q * fp + j0 + l] += G[q][l];
        }
    }
}

// Picks the instantiation for ne edges as counts_dispatch does, with W given by the caller and the
// edge counts deduced from the index sequence at the end of QX_ROW_CODES_PASS.
template <int W, std::size_t... NE>
QX_LANES_INLINE void row_codes_dispatch(const double* x, std::size_t m, std::int64_t rs, const std::int64_t* at,
                                        const std::int64_t* dst, std::size_t f, const double* e, std::size_t fp,
                                        std::size_t ne, std::int8_t* codes, std::int64_t rc, std::int64_t* above,
                                        std::index_sequence<NE...>) {
    ((ne == NE + 1 ? (row_codes_w<W, NE + 1>(x, m, rs, at, dst, f, e, fp, codes, rc, above), true) : false) || ...);
}

// The one parameter list of the three row_codes wrappers. QX_ROW_CODES_PASS hands on these names,
// so the two macros have to be changed together.
#define QX_ROW_CODES_ARGS                                                                                  \
    const double *x, std::size_t m, std::int64_t rs, const std::int64_t *at, const std::int64_t *dst,    \
        std::size_t f, const double *e, std::size_t fp, std::size_t ne, std::int8_t *codes, std::int64_t rc, \
        std::int64_t *above
#define QX_ROW_CODES_PASS x, m, rs, at, dst, f, e, fp, ne, codes, rc, above, std::make_index_sequence<kMaxEdges>()

// The counterpart of load, likewise free of any alignment demand.
template <int W>
QX_LANES_INLINE void store(double* p, typename Vec<W>::d x) {
    std::memcpy(p, &x, sizeof x);
}

// fairness_block in vectors of SW doubles for the sums' lanes and of CW for the cells'
// (lane l of the eight or four is element l % W of vector l / W): each lane's terms and
// their order are those of the scalar definition, whatever the widths.
template <int SW, int CW, std::size_t M, bool Cells, bool Masked = false>
QX_LANES_INLINE void fairness_w(const double* w, const double* const* x, const double* t, const double* p,
                                std::size_t n8, std::size_t n4, double* sum_w, double* sum_wx, double* cells,
                                const double* next, const std::uint64_t* masks = nullptr, std::size_t ms = 0) {
    using CI = typename Vec<CW>::i;
    using S = typename Vec<SW>::d;
    using C = typename Vec<CW>::d;
    // Eight lanes for the sums and four for the cells whatever the registers: NS and NC are how
    // many vectors hold them. SW = 4 makes two vectors of sums, SW = 8 one. CW may not exceed 4,
    // or NC would be zero.
    constexpr int NS = 8 / SW, NC = 4 / CW;
    // With M = 0 there are no columns to sum; the one row kept then only avoids an array of length
    // zero, and nothing reads it.
    S aw[NS], ax[M > 0 ? M : 1][NS];
    C tp[NC], fp[NC], fn[NC], tn[NC], seen[NC];
    // The accumulators start from the caller's lanes and are stored back at the end, so
    // consecutive blocks extend the same lane sums as one long pass would. sum_w holds 8 lanes,
    // sum_wx 8 for each column of x.
    if constexpr (M > 0) {
        for (int q = 0; q < NS; ++q) {
            aw[q] = load<SW>(sum_w + q * SW);
            for (std::size_t c = 0; c < M; ++c) ax[c][q] = load<SW>(sum_wx + 8 * c + q * SW);
        }
    }
    // cells holds four lanes for each of tp, fp, fn and tn, in that order, then four for seen. The
    // masked form neither reads nor writes the last four, so 16 doubles are enough for it.
    if constexpr (Cells) {
        for (int q = 0; q < NC; ++q) {
            tp[q] = load<CW>(cells + q * CW);
            fp[q] = load<CW>(cells + 4 + q * CW);
            fn[q] = load<CW>(cells + 8 + q * CW);
            tn[q] = load<CW>(cells + 12 + q * CW);
            if constexpr (!Masked) seen[q] = load<CW>(cells + 16 + q * CW);
        }
    }
    // x is not looked at when M = 0, and its second pointer not when M = 1, so those entries need
    // not exist.
    const double* x0 = M > 0 ? x[0] : nullptr;
    const double* x1 = M > 1 ? x[1] : nullptr;
    // Adds the four rows from r on to the cells, row r + l to lane l.
    auto cell_group = [&](std::size_t r) QX_LANES_INLINE_LAMBDA {
        if constexpr (Masked) {
            for (int q = 0; q < NC; ++q) {
                const C wi = load<CW>(w + r + q * CW);
                CI bits;
                std::memcpy(&bits, &wi, sizeof bits);
                // The same order as the mask columns that cell_masks_w writes: tp, fp, fn, tn.
                C* to[4] = {tp, fp, fn, tn};
                for (int z = 0; z < 4; ++z) {
                    CI mk;
                    std::memcpy(&mk, masks + z * ms + r + q * CW, sizeof mk);
                    // A mask of all ones keeps the weight's bits and a mask of zero turns them
                    // into +0.0, so each cell adds either w or nothing. Unlike a product with 0 or
                    // 1, this keeps a NaN or infinite weight out of the cells its row does not
                    // belong to.
                    const CI in = bits & mk;
                    C term;
                    std::memcpy(&term, &in, sizeof term);
                    to[z][q] += term;
                }
            }
            return;
        }
        for (int q = 0; q < NC; ++q) {
            // Here the cell is worked out from t and p row by row; the accumulators go in by
            // reference and are updated in place. The masked form returns before this loop, which
            // is why it can pass null for t and p.
            add_cells(load<CW>(w + r + q * CW), load<CW>(t + r + q * CW), load<CW>(p + r + q * CW), tp[q], fp[q],
                      fn[q], tn[q], seen[q]);
        }
    };
    // n8 must be a multiple of 8 and n4 a multiple of 4, as the loops step by whole groups and
    // would read past a bound that is not. The index is shared with the loop for the cells further
    // down.
    std::size_t i = 0;
    for (; i < n8; i += 8) {
        // the rows a later call reads, a cache line each eight rows: they come from memory
        // meanwhile (the processor's own prefetch starts over at every page), for one use
        // (non-temporal: they leave no other lines out of the caches)
        if (next) __builtin_prefetch(next + i, 0, 0);
        if constexpr (M > 0) {
            for (int q = 0; q < NS; ++q) {
                const S wi = load<SW>(w + i + q * SW);
                aw[q] += wi;
                ax[0][q] += wi * load<SW>(x0 + i + q * SW);
                if constexpr (M > 1) ax[1][q] += wi * load<SW>(x1 + i + q * SW);
            }
        }
        if constexpr (Cells) {
            // Eight rows are two groups of four for the cells, taken in row order so that each
            // lane adds its rows from first to last.
            cell_group(i);
            cell_group(i + 4);
        }
    }
    if constexpr (Cells) {
        // Continues from n8. With n8 = 16 and n4 = 20 the sums cover rows 0 to 15 and the cells
        // rows 0 to 19; the rows from n4 on are not touched here.
        for (; i < n4; i += 4) cell_group(i);
        for (int q = 0; q < NC; ++q) {
            store<CW>(cells + q * CW, tp[q]);
            store<CW>(cells + 4 + q * CW, fp[q]);
            store<CW>(cells + 8 + q * CW, fn[q]);
            store<CW>(cells + 12 + q * CW, tn[q]);
            if constexpr (!Masked) store<CW>(cells + 16 + q * CW, seen[q]);
        }
    }
    if constexpr (M > 0) {
        for (int q = 0; q < NS; ++q) {
            store<SW>(sum_w + q * SW, aw[q]);
            for (std::size_t c = 0; c < M; ++c) store<SW>(sum_wx + 8 * c + q * SW, ax[c][q]);
        }
    }
}

template <int SW, int CW>
QX_LANES_INLINE void fairness_dispatch(const double* w, const double* const* x, std::size_t m, const double* t,
                                       const double* p, std::size_t n8, std::size_t n4, double* sum_w,
                                       double* sum_wx, double* cells, const double* next) {
    // A null t means that no cells are wanted, only the sums. The cases turn m into a template
    // argument, so the row loop has no test on it; an m of 2 or more is handled as two columns.
    if (t) {
        switch (m) {
            case 0: return fairness_w<SW, CW, 0, true>(w, x, t, p, n8, n4, sum_w, sum_wx, cells, next);
            case 1: return fairness_w<SW, CW, 1, true>(w, x, t, p, n8, n4, sum_w, sum_wx, cells, next);
            default: return fairness_w<SW, CW, 2, true>(w, x, t, p, n8, n4, sum_w, sum_wx, cells, next);
        }
    }
    switch (m) {
        // Neither cells nor columns: the sum of the weights is kept only along with a column, so
        // there is nothing to do.
        case 0: return;
        case 1: return fairness_w<SW, CW, 1, false>(w, x, t, p, n8, n4, sum_w, sum_wx, cells, next);
        default: return fairness_w<SW, CW, 2, false>(w, x, t, p, n8, n4, sum_w, sum_wx, cells, next);
    }
}

template <int SW, int CW>
QX_LANES_INLINE void masked_dispatch(const double* w, const double* const* x, std::size_t m,
                                     const std::uint64_t* masks, std::size_t ms, std::size_t n8, std::size_t n4,
                                     double* sum_w, double* sum_wx, double* cells, const double* next) {
    // The masks stand in for t and p, so both are null here and the cells are computed in either
    // case. An m other than 1 takes the form with two columns, which reads x[0] and x[1].
    if (m == 1) return fairness_w<SW, CW, 1, true, true>(w, x, nullptr, nullptr, n8, n4, sum_w, sum_wx, cells, next,
                                                         masks, ms);
    fairness_w<SW, CW, 2, true, true>(w, x, nullptr, nullptr, n8, n4, sum_w, sum_wx, cells, next, masks, ms);
}

// __restrict promises that v and out do not overlap, which lets the compiler convert several
// values at once. Integers beyond 2^53 in size are rounded to the nearest double.
QX_LANES_INLINE void to_float64_w(const std::int64_t* __restrict v, std::size_t n, double* __restrict out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(v[i]);
}

// Counts the rows in which the label, the prediction or both are neither 0 nor 1; a row counts
// once.
template <class T>
QX_LANES_INLINE std::int64_t not_binary_w(const T* __restrict t, const T* __restrict p, std::size_t n) {
    std::int64_t bad = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const T a = t[i], b = p[i];
        // Joined with | and & instead of || and && so that there is no branch and the loop can be
        // vectorised. NaN equals neither value and is counted.
        bad += !(((a == T(0)) | (a == T(1))) & ((b == T(0)) | (b == T(1))));
    }
    return bad;
}

// Writes four columns of masks, ms entries apart, for fairness_block_masked to use with any number
// of weight columns. ms must be at least n, or the columns would overlap.
template <class T>
QX_LANES_INLINE void cell_masks_w(const T* __restrict t, const T* __restrict p, std::size_t n,
                                  std::uint64_t* __restrict masks, std::size_t ms) {
    std::uint64_t* __restrict m0 = masks;
    std::uint64_t* __restrict m1 = masks + ms;
    std::uint64_t* __restrict m2 = masks + 2 * ms;
    std::uint64_t* __restrict m3 = masks + 3 * ms;
    for (std::size_t i = 0; i < n; ++i) {
        // Anything but 1 is taken as 0, so these masks mean something only for rows that
        // not_binary does not count. Exactly one of the four masks of a row is all ones: label 1
        // with prediction 0 has a = 1 and q = 0, and only m2 becomes 0 - 1.
        const std::uint64_t a = t[i] == T(1), q = p[i] == T(1);
        m0[i] = std::uint64_t{0} - (q & a);          // tp
        m1[i] = std::uint64_t{0} - (q & (a ^ 1));    // fp
        m2[i] = std::uint64_t{0} - ((q ^ 1) & a);    // fn
        m3[i] = std::uint64_t{0} - ((q ^ 1) & (a ^ 1));  // tn
    }
}

// A row's set from its probability p of label 1: in0 / in1 (0 or 1) whether labels 0 / 1 are
// in it, the code by arithmetic ((in0, in1) = 00 -> 3, 01 -> 1, 10 -> 0, 11 -> 2).
template <bool Single>
QX_LANES_INLINE void one_set(double p, double threshold, std::int64_t& in0, std::int64_t& in1) {
    // The distance of p from each label is its score, and a label is in the set when its score
    // does not exceed the threshold. With a NaN probability both comparisons fail and the set is
    // empty.
    const double s0 = std::fabs(0.0 - p);
    // Single rounds 1 - p to float before comparing, which can decide a tie. For p = 0.9 the
    // double difference is just below 0.1 and passes a threshold of 0.1, while its float is about
    // 0.1000000015 and does not.
    const double s1 = Single ? std::fabs(static_cast<double>(static_cast<float>(1.0 - p))) : std::fabs(1.0 - p);
    in0 = s0 <= threshold;
    in1 = s1 <= threshold;
}
QX_LANES_INLINE std::uint8_t set_code(std::int64_t in0, std::int64_t in1) {
    // The last term corrects the case of both labels: 3 - 3 - 2 would be -2, and adding 4 gives 2.
    return static_cast<std::uint8_t>(3 - 3 * in0 - 2 * in1 + 4 * (in0 & in1));
}
// A class index k of two classes (-2, -1 from the end) to 0 / 1, and whether it is one.
QX_LANES_INLINE std::int64_t class_of(std::int64_t k, std::int64_t& bad) {
    bad += (k < -2) | (k > 1);
    // Adds 2 to a negative index, so -2 becomes 0 and -1 becomes 1. An index outside -2 to 1 is
    // returned outside 0 and 1 and has been counted in bad.
    return k + 2 * (k < 0);
}
// (a float label by its integer part, as a cast to int: class 0 for (-1, 1) and (-3, -2],
// class 1 for [1, 2) and (-2, -1]; compared as doubles, never converted)
QX_LANES_INLINE std::int64_t class_of(double k, std::int64_t& bad) {
    // Written as a negated range so that NaN, for which each comparison is false, counts as bad.
    bad += !((k > -3.0) & (k < 2.0));
    // Truncation goes toward zero: -0.5 becomes 0 and is class 0, -1.5 becomes -1 and is class 1,
    // and -2.5 becomes -2 and is class 0 again.
    const std::int64_t first = ((k > -1.0) & (k < 1.0)) | ((k > -3.0) & (k <= -2.0));
    return first ^ 1;
}

// Sets without labels: the code and the number of labels in the set (0, 1 or 2) for each row.
template <bool Single>
QX_LANES_INLINE void sets_w(const double* __restrict prob, std::size_t n, double threshold,
                            std::uint8_t* __restrict codes, std::int64_t* __restrict width) {
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t in0, in1;
        one_set<Single>(prob[i], threshold, in0, in1);
        codes[i] = set_code(in0, in1);
        width[i] = in0 + in1;
    }
}

// As above, and also whether the set holds the row's own label. Returns how many labels are no
// class index; the rows are written all the same.
template <bool Single, class L>
QX_LANES_INLINE std::int64_t sets_w(const double* __restrict prob, std::size_t n, double threshold,
                                    const L* __restrict labels, std::uint8_t* __restrict codes,
                                    std::int64_t* __restrict width, bool* __restrict covered) {
    std::int64_t bad = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t in0, in1;
        one_set<Single>(prob[i], threshold, in0, in1);
        codes[i] = set_code(in0, in1);
        width[i] = in0 + in1;
        const std::int64_t k = class_of(labels[i], bad);
        // Whatever is not class 0 is looked up as class 1, a bad label included, so covered can be
        // relied on only when the returned count is 0.
        const std::int64_t first = k == 0;
        covered[i] = static_cast<bool>((first & in0) | ((first ^ 1) & in1));  // (no branch on the label)
    }
    return bad;
}

// Whether x is finite, by its exponent bits (a compare of integers, in any vector width).
QX_LANES_INLINE std::int64_t finite_bits(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    constexpr std::uint64_t kExponent = 0x7ff0000000000000ULL;
    // 1 for a finite value and 0 for an infinity or a NaN, whose exponent bits are all set;
    // callers add 1 minus this to count the others.
    return (bits & kExponent) != kExponent;
}

template <class T>
QX_LANES_INLINE bool code_targets_w(const std::int64_t* __restrict codes, const T* __restrict t,
                                    const T* __restrict p, const double* __restrict score, std::size_t n,
                                    std::int64_t top, std::int64_t* __restrict at, std::int64_t* __restrict sk,
                                    std::int64_t* __restrict counts) {
    // The counters stay in local variables during the loop, so the compiler need not write them to
    // memory for each row.
    std::int64_t invalid = 0, nonfinite = 0, score_nonfinite = 0, beyond = 0;
    // The target one past the four cells of the last code, where rows that belong to no cell are
    // sent. A table filled through at therefore needs 4 * top + 1 entries.
    const std::int64_t spare = 4 * top;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t k = codes[i];
        const T a = t[i], b = p[i];
        // Integers cannot be infinite or NaN, so for them the count stays 0. The prediction is
        // tested here and the label is not; both this count and that of the scores include rows
        // whose code is out of range.
        if (!std::is_integral<T>::value) nonfinite += 1 - finite_bits(static_cast<double>(b));
        score_nonfinite += 1 - finite_bits(score[i]);
        const std::int64_t in = (k >= 0) & (k < top);
        // A code of top or more is reported through the return value, while a negative one quietly
        // means that the row has no group.
        beyond |= k >= top;
        const std::int64_t ok = ((a == T(0)) | (a == T(1))) & ((b == T(0)) | (b == T(1)));
        // Labels and predictions that are not 0 or 1 matter only in rows with a valid code.
        invalid += in & (ok ^ 1);
        // (unsigned: no overflow for a code far past top, whose target is the spare one)
        const std::uint64_t cell = 4 * static_cast<std::uint64_t>(k) + 2 * static_cast<std::uint64_t>(b != T(1)) +
                                   static_cast<std::uint64_t>(a != T(1));
        // The four cells of a code are tp, fp, fn, tn at 0, 1, 2, 3. Code 3 with label 1 and
        // prediction 0 goes to 4 * 3 + 2 + 0 = 14, its fn.
        at[i] = (in & ok) ? static_cast<std::int64_t>(cell) : spare;
        // The target for the score depends on the code alone, so a row with an invalid label still
        // counts toward its group's scores. Index top is the spare one here, which asks for top +
        // 1 entries.
        sk[i] = in ? k : top;
    }
    counts[0] += invalid;
    counts[1] += nonfinite;
    counts[2] += score_nonfinite;
    return beyond != 0;
}

// The lanes of a total: lane l of kTotalLanes adds the rows l, l + kTotalLanes, ... of the
// whole groups (so many lanes that a block of rows in the cache is added without waiting on
// the additions' latency), added up pairwise, then the rows past the last group in row order.
// The lanes of float64 values run in vectors of W (lane l is element l % W of vector l / W),
// those of integers converted one by one: the same terms in the same lanes either way.
constexpr std::size_t kTotalLanes = 16;

QX_LANES_INLINE double lanes_added(double* s) {
    // Halves the number of sums in each round, 16 to 8 to 4 to 2 to 1. It works in place because
    // s[l] is written after s[2 * l] and s[2 * l + 1] were read and no later step needs its old
    // value.
    for (std::size_t w = kTotalLanes / 2; w >= 1; w /= 2) {
        for (std::size_t l = 0; l < w; ++l) s[l] = s[2 * l] + s[2 * l + 1];
    }
    return s[0];
}

// Adds up x, or with Squares the squared differences from m; without Squares m is not used.
template <int W, bool Squares>
QX_LANES_INLINE double total_vectors(const double* __restrict x, std::size_t n, double m) {
    using D = typename Vec<W>::d;
    // Two, four or eight vectors for W = 8, 4 or 2. W has to divide kTotalLanes, or the vectors
    // would not cover the lanes.
    constexpr int NV = static_cast<int>(kTotalLanes) / W;
    const D mv = splat<W>(m);
    D s[NV];
    for (int q = 0; q < NV; ++q) s[q] = splat<W>(0.0);
    std::size_t i = 0;
    // With n = 35 the groups take rows 0 to 31, two for each lane, and the loop at the end adds
    // rows 32, 33 and 34 one after the other. Below 16 rows that loop does all the work, starting
    // from 0.
    for (; i + kTotalLanes <= n; i += kTotalLanes) {
        for (int q = 0; q < NV; ++q) {
            const D v = load<W>(x + i + static_cast<std::size_t>(q) * W);
            if constexpr (Squares) {
                const D d = v - mv;
                s[q] += d * d;
            } else {
                s[q] += v;
            }
        }
    }
    double a[kTotalLanes];
    // The vectors lie one after the other in s, so the copy puts lane l at a[l] for any W.
    std::memcpy(a, s, sizeof a);
    double r = lanes_added(a);
    for (; i < n; ++i) {
        if constexpr (Squares) {
            const double d = x[i] - m;
            r += d * d;
        } else {
            r += x[i];
        }
    }
    return r;
}

// The same scheme for integers, each converted to double before it is used. The difference from m
// is thus taken in floating point, and the sum cannot overflow as a 64-bit integer could.
template <bool Squares>
QX_LANES_INLINE double total_ints(const std::int64_t* __restrict x, std::size_t n, double m) {
    double s[kTotalLanes] = {};
    std::size_t i = 0;
    auto term = [m](std::int64_t v) QX_LANES_INLINE_LAMBDA {
        const double d = static_cast<double>(v) - (Squares ? m : 0.0);
        return Squares ? d * d : static_cast<double>(v);
    };
    for (; i + kTotalLanes <= n; i += kTotalLanes) {
        for (std::size_t l = 0; l < kTotalLanes; ++l) s[l] += term(x[i + l]);
    }
    double r = lanes_added(s);
    for (; i < n; ++i) r += term(x[i]);
    return r;
}

// One streaming pass: the checks of every row and the scores' total in the lanes of
// total_vectors (the same terms in the same lanes, added up the same way).  A code is in
// [0, top) when neither it nor top - 1 - it is negative; integer labels and predictions are 0
// or 1 when no bit but the lowest is set in any of them; a score that is not finite makes the
// total not finite, so the scores are looked at one by one only then.
template <int W, class T>
QX_LANES_INLINE bool codes_clean_w(const std::int64_t* __restrict codes, const T* __restrict t,
                                   const T* __restrict p, const double* __restrict score, std::size_t n,
                                   std::int64_t top, std::int64_t* __restrict nonfinite, double* __restrict sum) {
    using D = typename Vec<W>::d;
    using I = typename Vec<W>::i;
    constexpr int NV = static_cast<int>(kTotalLanes) / W;
    constexpr bool kInts = std::is_integral<T>::value;
    using U = typename Vec<W>::u;
    // For top = 0 this wraps to all ones, and then every code fails the test: for a code of 0 or
    // more, last - k has its top bit set.
    const std::uint64_t last = static_cast<std::uint64_t>(top) - 1;
    // The tests are gathered by OR over the whole column and looked at once after it, so the loop
    // has no early exit.
    U last_v, range = {};
    I labels = {};
    for (int l = 0; l < W; ++l) last_v[l] = last;
    D s[NV];
    for (int q = 0; q < NV; ++q) s[q] = splat<W>(0.0);
    std::size_t i = 0;
    for (; i + kTotalLanes <= n; i += kTotalLanes) {
        for (int q = 0; q < NV; ++q) {
            const std::size_t at = i + static_cast<std::size_t>(q) * W;
            U k;
            std::memcpy(&k, codes + at, sizeof k);
            // With top = 4, last is 3: code 3 gives 0, code 4 wraps to all ones and sets the top
            // bit, and code -1 has the top bit set itself. Unsigned vectors are used because this
            // wrapping is then well defined.
            range |= k | (last_v - k);  // (the top bit: negative either way)
            if constexpr (kInts) {
                I a, b;
                std::memcpy(&a, t + at, sizeof a);
                std::memcpy(&b, p + at, sizeof b);
                labels |= a | b;
            } else {
                const D a = load<W>(t + at), b = load<W>(p + at);
                // (all ones where both are 0 or 1)
                labels |= ~(((a == 0.0) | (a == 1.0)) & ((b == 0.0) | (b == 1.0)));
            }
            s[q] += load<W>(score + at);
        }
    }
    // The lanes are merged into one word each, and the leftover rows go into the same words, so
    // the verdict below covers all n rows.
    std::uint64_t r_bits = 0;
    std::int64_t l_bits = 0;
    for (int l = 0; l < W; ++l) {
        r_bits |= range[l];
        l_bits |= labels[l];
    }
    double a[kTotalLanes];
    std::memcpy(a, s, sizeof a);
    double total = lanes_added(a);
    for (; i < n; ++i) {
        const std::uint64_t k = static_cast<std::uint64_t>(codes[i]);
        r_bits |= k | (last - k);
        if constexpr (kInts) {
            l_bits |= static_cast<std::int64_t>(t[i]) | static_cast<std::int64_t>(p[i]);
        } else {
            const T x = t[i], y = p[i];
            // Here the value is 1 for a bad row, whereas the vectors gave all ones; the test for
            // floats asks only whether anything is set.
            l_bits |= !(((x == T(0)) | (x == T(1))) & ((y == T(0)) | (y == T(1))));
        }
        total += score[i];
    }
    // On either failure the function returns before the two outputs are written, so the caller's
    // sum and nonfinite keep their values.
    if (r_bits >> 63) return false;
    // For integers the lowest bit may be set, as 0 and 1 differ only there: a 2 or a -1 leaves
    // other bits behind. For floats any bit means a failed comparison.
    if (kInts ? (l_bits & ~std::int64_t(1)) != 0 : l_bits != 0) return false;
    // Written so that NaN takes this path too. Finite scores can also overflow the total; the
    // recount then finds none to report, and the infinite total is still handed out.
    if (!(std::fabs(total) <= std::numeric_limits<double>::max())) {
        std::int64_t score_nonfinite = 0;
        for (std::size_t j = 0; j < n; ++j) score_nonfinite += 1 - finite_bits(score[j]);
        *nonfinite += score_nonfinite;
    }
    *sum = total;
    // True says that the codes and labels passed; scores that are not finite do not make it false
    // and are reported through nonfinite.
    return true;
}

template <bool Weighted>
QX_LANES_INLINE bool confusion_targets_w(const std::int64_t* __restrict codes, const double* __restrict t,
                                         const double* __restrict p, const double* __restrict w, std::size_t n,
                                         std::int64_t top, const std::uint64_t* __restrict cells,
                                         std::uint64_t spare, std::uint64_t* __restrict at) {
    // The offsets of the four cells are given by the caller, and a group takes eight consecutive
    // slots of the target table.
    const std::uint64_t tp = cells[0], fp = cells[1], fn = cells[2], tn = cells[3];
    std::int64_t beyond = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t k = codes[i];
        const double a = t[i], b = p[i];
        // Without weights w is null and is not read; the constant always passes the NaN test
        // below.
        const double wi = Weighted ? w[i] : 1.0;
        // Unlike in code_targets_w, a code of top or more is not sent to the spare target: it gets
        // one past the last group. The targets may be used only when the result is false.
        beyond |= k >= top;
        // NaN compares unequal to itself: a row with a NaN counts nowhere
        const std::int64_t keep = (k >= 0) & (a == a) & (b == b) & (wi == wi);
        // The prediction picks a pair and the label one of the pair. Only a comparison with 0.0 is
        // made, so any other number counts as positive, 2.0 as much as 1.0.
        const std::uint64_t positive = b == 0.0 ? fn : tp, negative = b == 0.0 ? tn : fp;
        // With k = 2 a row with label 1 and prediction 0 goes to cells[2] + 16. For a negative
        // code the unsigned product wraps, but such a row is replaced by spare in the next step.
        const std::uint64_t cell = (a == 0.0 ? negative : positive) + 8 * static_cast<std::uint64_t>(k);
        at[i] = keep ? cell : spare;
    }
    return beyond != 0;
}

// The same loops compiled for each instruction set (the one picked at the first call runs).
#define QX_LANES_PREP(SUFFIX, TARGET)                                                                           \
    TARGET void to_float64_##SUFFIX(const std::int64_t* v, std::size_t n, double* out) { to_float64_w(v, n, out); } \
    TARGET std::int64_t not_binary_##SUFFIX(const std::int64_t* t, const std::int64_t* p, std::size_t n) {       \
        return not_binary_w(t, p, n);                                                                            \
    }                                                                                                            \
    TARGET std::int64_t not_binary_##SUFFIX(const double* t, const double* p, std::size_t n) {                   \
        return not_binary_w(t, p, n);                                                                            \
    }                                                                                                            \
    TARGET void cell_masks_##SUFFIX(const std::int64_t* t, const std::int64_t* p, std::size_t n, std::uint64_t* m, \
                                    std::size_t ms) {                                                            \
        cell_masks_w(t, p, n, m, ms);                                                                            \
    }                                                                                                            \
    TARGET void cell_masks_##SUFFIX(const double* t, const double* p, std::size_t n, std::uint64_t* m,            \
                                    std::size_t ms) {                                                            \
        cell_masks_w(t, p, n, m, ms);                                                                            \
    }                                                                                                            \
    TARGET std::int64_t sets_##SUFFIX(const double* p, std::size_t n, double th, bool single, std::uint8_t* c,   \
                                      std::int64_t* w) {                                                         \
        single ? sets_w<true>(p, n, th, c, w) : sets_w<false>(p, n, th, c, w);                                   \
        return 0;                                                                                                \
    }                                                                                                            \
    TARGET std::int64_t sets_##SUFFIX(const double* p, std::size_t n, double th, bool single,                    \
                                      const std::int64_t* l, std::uint8_t* c, std::int64_t* w, bool* cv) {       \
        return single ? sets_w<true>(p, n, th, l, c, w, cv) : sets_w<false>(p, n, th, l, c, w, cv);              \
    }                                                                                                            \
    TARGET std::int64_t sets_##SUFFIX(const double* p, std::size_t n, double th, bool single, const double* l,   \
                                      std::uint8_t* c, std::int64_t* w, bool* cv) {                              \
        return single ? sets_w<true>(p, n, th, l, c, w, cv) : sets_w<false>(p, n, th, l, c, w, cv);              \
    }                                                                                                            \
    TARGET bool code_targets_##SUFFIX(const std::int64_t* c, const std::int64_t* t, const std::int64_t* p,      \
                                      const double* s, std::size_t n, std::int64_t top, std::int64_t* at,       \
                                      std::int64_t* sk, std::int64_t* counts) {                                 \
        return code_targets_w(c, t, p, s, n, top, at, sk, counts);                                               \
    }                                                                                                            \
    TARGET bool code_targets_##SUFFIX(const std::int64_t* c, const double* t, const double* p, const double* s, \
                                      std::size_t n, std::int64_t top, std::int64_t* at, std::int64_t* sk,      \
                                      std::int64_t* counts) {                                                   \
        return code_targets_w(c, t, p, s, n, top, at, sk, counts);                                               \
    }                                                                                                            \
    TARGET bool codes_clean_##SUFFIX(const std::int64_t* c, const std::int64_t* t, const std::int64_t* p,       \
                                     const double* s, std::size_t n, std::int64_t top, std::int64_t* nf,        \
                                     double* sum) {                                                             \
        return codes_clean_w<WIDTH>(c, t, p, s, n, top, nf, sum);                                                \
    }                                                                                                            \
    TARGET bool codes_clean_##SUFFIX(const std::int64_t* c, const double* t, const double* p, const double* s,  \
                                     std::size_t n, std::int64_t top, std::int64_t* nf, double* sum) {          \
        return codes_clean_w<WIDTH>(c, t, p, s, n, top, nf, sum);                                                \
    }                                                                                                            \
    TARGET double total_##SUFFIX(const double* x, std::size_t n) { return total_vectors<WIDTH, false>(x, n, 0.0); } \
    TARGET double total_##SUFFIX(const std::int64_t* x, std::size_t n) { return total_ints<false>(x, n, 0.0); }  \
    TARGET double squares_##SUFFIX(const double* x, std::size_t n, double m) {                                  \
        return total_vectors<WIDTH, true>(x, n, m);                                                              \
    }                                                                                                            \
    TARGET double squares_##SUFFIX(const std::int64_t* x, std::size_t n, double m) { return total_ints<true>(x, n, m); } \
    TARGET bool confusion_targets_##SUFFIX(const std::int64_t* c, const double* t, const double* p, const double* w, \
                                           std::size_t n, std::int64_t top, const std::uint64_t* cells,           \
                                           std::uint64_t spare, std::uint64_t* at) {                              \
        return w ? confusion_targets_w<true>(c, t, p, w, n, top, cells, spare, at)                                \
                 : confusion_targets_w<false>(c, t, p, w, n, top, cells, spare, at);                              \
    }

// WIDTH is put in where QX_LANES_PREP is expanded, so it has to be defined before each use and
// removed before the next. It sets the vectors of the double totals and of codes_clean; the other
// loops are written without a width and are vectorised by the compiler for the target.
#define WIDTH 2
// An empty second argument leaves the functions without a target attribute, that is, built for
// whatever the whole program is compiled for.
QX_LANES_PREP(base, )
#undef WIDTH

#if defined(__GNUC__) && defined(__x86_64__)
#define QX_LANES_X86 1
#define WIDTH 8
QX_LANES_PREP(512, __attribute__((target("avx512f,avx512dq"))))
#undef WIDTH
#define WIDTH 4
QX_LANES_PREP(256, __attribute__((target("avx2"))))
#undef WIDTH
__attribute__((target("avx512f,avx512dq"))) void masked_512(const double* w, const double* const* x, std::size_t m,
                                                             const std::uint64_t* masks, std::size_t ms,
                                                             std::size_t n8, std::size_t n4, double* sum_w,
                                                             double* sum_wx, double* cells, const double* next) {
    // Eight lanes of sums fit one AVX-512 register; the cells have four lanes, so they stay at
    // vectors of four.
    masked_dispatch<8, 4>(w, x, m, masks, ms, n8, n4, sum_w, sum_wx, cells, next);
}
__attribute__((target("avx2"))) void masked_256(const double* w, const double* const* x, std::size_t m,
                                                const std::uint64_t* masks, std::size_t ms, std::size_t n8,
                                                std::size_t n4, double* sum_w, double* sum_wx, double* cells,
                                                const double* next) {
    masked_dispatch<4, 4>(w, x, m, masks, ms, n8, n4, sum_w, sum_wx, cells, next);
}
__attribute__((target("avx512f,avx512dq"))) void fairness_512(const double* w, const double* const* x,
                                                               std::size_t m, const double* t, const double* p,
                                                               std::size_t n8, std::size_t n4, double* sum_w,
                                                               double* sum_wx, double* cells, const double* next) {
    fairness_dispatch<8, 4>(w, x, m, t, p, n8, n4, sum_w, sum_wx, cells, next);
}
__attribute__((target("avx2"))) void fairness_256(const double* w, const double* const* x, std::size_t m,
                                                  const double* t, const double* p, std::size_t n8, std::size_t n4,
                                                  double* sum_w, double* sum_wx, double* cells, const double* next) {
    fairness_dispatch<4, 4>(w, x, m, t, p, n8, n4, sum_w, sum_wx, cells, next);
}
__attribute__((target("avx512f,avx512dq"))) void extremes_512(const double* v, std::size_t n, double& lo, double& hi,
                                                               std::int64_t* counts) {
    extremes_w<8>(v, n, lo, hi, counts);
}
__attribute__((target("avx2"))) void extremes_256(const double* v, std::size_t n, double& lo, double& hi,
                                                  std::int64_t* counts) {
    extremes_w<4>(v, n, lo, hi, counts);
}
__attribute__((target("avx512f,avx512dq"))) void counts_512(const double* v, std::size_t n, const double* e,
                                                             std::size_t ne, std::int64_t* out) {
    counts_dispatch<8, false>(v, n, e, ne, out, nullptr, std::make_index_sequence<kMaxEdges>());
}
// The band's values of each vector written where the kept ones go: by a compressing store
// (AVX-512), or, in the rare vectors that hold one, one by one (AVX2).
__attribute__((target("avx512f,avx512dq"))) std::size_t band_512(const double* v, std::size_t n, double lo, double hi,
                                                                    double* out, std::int64_t* counts) {
    // Comparisons give one mask bit per row here, and the counters add one where the bit is set.
    const __m512d L = _mm512_set1_pd(lo), H = _mm512_set1_pd(hi);
    __m512i below = _mm512_setzero_si512(), seen = _mm512_setzero_si512();
    const __m512i one = _mm512_set1_epi64(1);
    std::size_t k = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m512d x = _mm512_loadu_pd(v + i);
        const __mmask8 under = _mm512_cmp_pd_mask(x, L, _CMP_LT_OQ);
        const __mmask8 number = _mm512_cmp_pd_mask(x, x, _CMP_EQ_OQ);
        // Both bounds belong to the band. The ordered comparisons are false for NaN, so NaN is
        // neither under nor in.
        const __mmask8 in = _mm512_cmp_pd_mask(x, L, _CMP_GE_OQ) & _mm512_cmp_pd_mask(x, H, _CMP_LE_OQ);
        below = _mm512_mask_add_epi64(below, under, below, one);
        seen = _mm512_mask_add_epi64(seen, number, seen, one);
        // Packs the chosen rows together in their order and writes just those, from out + k on. k
        // is at most i and the eight rows are already in x, so out may be v here as well.
        _mm512_mask_compressstoreu_pd(out + k, in, x);
        k += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(in)));
    }
    counts[0] += _mm512_reduce_add_epi64(below);
    counts[1] += _mm512_reduce_add_epi64(seen);
    // The last n % 8 rows follow behind the k values already kept, and their counts are added to
    // the same two slots.
    return band_rest(v, i, n, lo, hi, out, k, counts);
}
__attribute__((target("avx2"))) std::size_t band_256(const double* v, std::size_t n, double lo, double hi,
                                                     double* out, std::int64_t* counts) {
    const __m256d L = _mm256_set1_pd(lo), H = _mm256_set1_pd(hi);
    __m256i below = _mm256_setzero_si256(), seen = _mm256_setzero_si256();
    std::size_t k = 0, i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d x = _mm256_loadu_pd(v + i);
        // all-ones lanes are -1: subtracting them counts
        below = _mm256_sub_epi64(below, _mm256_castpd_si256(_mm256_cmp_pd(x, L, _CMP_LT_OQ)));
        seen = _mm256_sub_epi64(seen, _mm256_castpd_si256(_mm256_cmp_pd(x, x, _CMP_EQ_OQ)));
        const __m256d in = _mm256_and_pd(_mm256_cmp_pd(x, L, _CMP_GE_OQ), _mm256_cmp_pd(x, H, _CMP_LE_OQ));
        // One bit per lane, lane 0 lowest.
        unsigned m = static_cast<unsigned>(_mm256_movemask_pd(in));
        // Takes the lowest set bit and clears it, so the values keep their row order: for m = 1010
        // in binary, lane 1 is written first and lane 3 second. A vector with nothing in the band
        // skips the loop.
        while (m) {
            out[k++] = v[i + static_cast<std::size_t>(__builtin_ctz(m))];
            m &= m - 1;
        }
    }
    // _mm256_store_si256 needs an address aligned to 32 bytes.
    alignas(32) std::int64_t b[4], c[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(b), below);
    _mm256_store_si256(reinterpret_cast<__m256i*>(c), seen);
    counts[0] += b[0] + b[1] + b[2] + b[3];
    counts[1] += c[0] + c[1] + c[2] + c[3];
    return band_rest(v, i, n, lo, hi, out, k, counts);
}
__attribute__((target("avx2"))) void counts_256(const double* v, std::size_t n, const double* e, std::size_t ne,
                                                std::int64_t* out) {
    counts_dispatch<4, false>(v, n, e, ne, out, nullptr, std::make_index_sequence<kMaxEdges>());
}
__attribute__((target("avx512f,avx512dq"))) void codes_512(const double* v, std::size_t n, const double* e,
                                                            std::size_t ne, std::int64_t* codes, std::int64_t* out) {
    counts_dispatch<8, true>(v, n, e, ne, out, codes, std::make_index_sequence<kMaxEdges>());
}
__attribute__((target("avx2"))) void codes_256(const double* v, std::size_t n, const double* e, std::size_t ne,
                                               std::int64_t* codes, std::int64_t* out) {
    counts_dispatch<4, true>(v, n, e, ne, out, codes, std::make_index_sequence<kMaxEdges>());
}
__attribute__((target("avx512f,avx512dq"))) void row_codes_512(QX_ROW_CODES_ARGS) {
    row_codes_dispatch<8>(QX_ROW_CODES_PASS);
}
__attribute__((target("avx2"))) void row_codes_256(QX_ROW_CODES_ARGS) { row_codes_dispatch<4>(QX_ROW_CODES_PASS); }
#endif

void row_codes_base(QX_ROW_CODES_ARGS) { row_codes_dispatch<2>(QX_ROW_CODES_PASS); }

void extremes_base(const double* v, std::size_t n, double& lo, double& hi, std::int64_t* counts) {
    extremes_w<2>(v, n, lo, hi, counts);
}
void fairness_base(const double* w, const double* const* x, std::size_t m, const double* t, const double* p,
                   std::size_t n8, std::size_t n4, double* sum_w, double* sum_wx, double* cells,
                   const double* next) {
    fairness_dispatch<2, 2>(w, x, m, t, p, n8, n4, sum_w, sum_wx, cells, next);
}
void masked_base(const double* w, const double* const* x, std::size_t m, const std::uint64_t* masks,
                 std::size_t ms, std::size_t n8, std::size_t n4, double* sum_w, double* sum_wx, double* cells,
                 const double* next) {
    masked_dispatch<2, 2>(w, x, m, masks, ms, n8, n4, sum_w, sum_wx, cells, next);
}
// The baseline has no vector loop: all rows go through the scalar routine.
std::size_t band_base(const double* v, std::size_t n, double lo, double hi, double* out, std::int64_t* counts) {
    return band_rest(v, 0, n, lo, hi, out, 0, counts);
}
void counts_base(const double* v, std::size_t n, const double* e, std::size_t ne, std::int64_t* out) {
    counts_dispatch<2, false>(v, n, e, ne, out, nullptr, std::make_index_sequence<kMaxEdges>());
}
void codes_base(const double* v, std::size_t n, const double* e, std::size_t ne, std::int64_t* codes,
                std::int64_t* out) {
    counts_dispatch<2, true>(v, n, e, ne, out, codes, std::make_index_sequence<kMaxEdges>());
}

// 2: AVX-512, 1: AVX2, 0: the baseline: the widest the processor has, or a narrower one
// named by QUORIX_NATIVE_LANES ("avx2" or "base"; read once, at the first call), so that
// every copy of the kernels can be run and compared on one machine.
int level() {
#ifdef QX_LANES_X86
    // A local static is initialised once, even when several threads arrive together; later calls
    // only read it.
    static const int found = [] {
        // Both AVX-512 extensions are required because the wrappers are compiled for both; a
        // processor with just one of them is treated by whether it has AVX2.
        const int cpu = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") ? 2
                        : __builtin_cpu_supports("avx2")                                          ? 1
                                                                                                  : 0;
        const char* cap = std::getenv("QUORIX_NATIVE_LANES");
        if (cap == nullptr) return cpu;
        if (std::strcmp(cap, "base") == 0) return 0;
        // Lowers the level but never raises it: 2 becomes 1, while a processor without AVX2 stays
        // at 0 rather than run instructions it lacks. Any other text leaves the processor's own
        // level.
        if (std::strcmp(cap, "avx2") == 0) return cpu < 1 ? cpu : 1;
        return cpu;
    }();
    return found;
#else
    return 0;
#endif
}

// Picked while the library loads (a fork() in the middle of a lazy first pick would leave
// the child waiting on it for good).
[[maybe_unused]] const int level_at_load = level();

}  // namespace

// Tells callers which of the copies runs: 2, 1 or 0 as in level().
int active_level() { return level(); }

// The pattern of the functions below: levels 2 and 1 return from the switch, and anything else,
// including a build for another platform where the switch is left out, falls through to the
// baseline.
void extremes(const double* v, std::size_t n, double& lo, double& hi, std::int64_t* counts) {
#ifdef QX_LANES_X86
    switch (level()) {
        case 2: return extremes_512(v, n, lo, hi, counts);
        case 1: return extremes_256(v, n, lo, hi, counts);
        default: break;
    }
#endif
    extremes_base(v, n, lo, hi, counts);
}

// Adds ne + 2 counts to out. For edges 1, 2 and values 0.5, 1, 2, 3, NaN these are 3 at or above
// 1, 2 at or above 2, 1 above the last edge and 4 numbers.
void counts_at_or_above(const double* v, std::size_t n, const double* e, std::size_t ne, std::int64_t* out) {
#ifdef QX_LANES_X86
    switch (level()) {
        case 2: return counts_512(v, n, e, ne, out);
        case 1: return counts_256(v, n, e, ne, out);
        default: break;
    }
#endif
    counts_base(v, n, e, ne, out);
}

// Copies the values from lo to hi, both included, to out in row order and returns how many there
// are. counts gains the values below lo and those that are not NaN, so the number above hi
// follows: for 1, 5, NaN, 9, 7 with the band 4 to 8 it keeps 5 and 7, counts 1 and 4, and 4 - 1 -
// 2 = 1 lies above.
std::size_t band_values(const double* v, std::size_t n, double lo, double hi, double* out, std::int64_t* counts) {
#ifdef QX_LANES_X86
    switch (level()) {
        case 2: return band_512(v, n, lo, hi, out, counts);
        case 1: return band_256(v, n, lo, hi, out, counts);
        default: break;
    }
#endif
    return band_base(v, n, lo, hi, out, counts);
}

// The counts of counts_at_or_above plus, for each row, the number of edges at or below its value,
// or -1 for NaN. The codes are assigned while the counts are added.
void codes_at_or_above(const double* v, std::size_t n, const double* e, std::size_t ne, std::int64_t* codes,
                       std::int64_t* out) {
#ifdef QX_LANES_X86
    switch (level()) {
        case 2: return codes_512(v, n, e, ne, codes, out);
        case 1: return codes_256(v, n, e, ne, codes, out);
        default: break;
    }
#endif
    codes_base(v, n, e, ne, codes, out);
}

// Codes several columns of a row-wise matrix in one call: column at[j] of x is coded into column
// dst[j] of codes with its own edges. The widest build works in groups of 8, so a caller that does
// not ask for the level has to pad e and above for that width.
void row_codes(const double* x, std::size_t m, std::int64_t rs, const std::int64_t* at, const std::int64_t* dst,
               std::size_t f, const double* e, std::size_t fp, std::size_t ne, std::int8_t* codes, std::int64_t rc,
               std::int64_t* above) {
#ifdef QX_LANES_X86
    switch (level()) {
        case 2: return row_codes_512(x, m, rs, at, dst, f, e, fp, ne, codes, rc, above);
        case 1: return row_codes_256(x, m, rs, at, dst, f, e, fp, ne, codes, rc, above);
        default: break;
    }
#endif
    row_codes_base(x, m, rs, at, dst, f, e, fp, ne, codes, rc, above);
}

// Handles only whole groups of rows; the lane sums in sum_w, sum_wx and cells stay separate, and
// adding the lanes together is left to the caller.
void fairness_block(const double* w, const double* const* x, std::size_t m, const double* t, const double* p,
                    std::size_t n8, std::size_t n4, double* sum_w, double* sum_wx, double* cells,
                    const double* next) {
#ifdef QX_LANES_X86
    switch (level()) {
        case 2: return fairness_512(w, x, m, t, p, n8, n4, sum_w, sum_wx, cells, next);
        case 1: return fairness_256(w, x, m, t, p, n8, n4, sum_w, sum_wx, cells, next);
        default: break;
    }
#endif
    fairness_base(w, x, m, t, p, n8, n4, sum_w, sum_wx, cells, next);
}

// fairness_block with the cell of each row worked out beforehand by cell_masks, which pays when
// several weight columns share the same labels and predictions.
void fairness_block_masked(const double* w, const double* const* x, std::size_t m, const std::uint64_t* masks,
                           std::size_t ms, std::size_t n8, std::size_t n4, double* sum_w, double* sum_wx,
                           double* cells, const double* next) {
#ifdef QX_LANES_X86
    switch (level()) {
        case 2: return masked_512(w, x, m, masks, ms, n8, n4, sum_w, sum_wx, cells, next);
        case 1: return masked_256(w, x, m, masks, ms, n8, n4, sum_w, sum_wx, cells, next);
        default: break;
    }
#endif
    masked_base(w, x, m, masks, ms, n8, n4, sum_w, sum_wx, cells, next);
}

void to_float64(const std::int64_t* v, std::size_t n, double* out) {
#ifdef QX_LANES_X86
    switch (level()) {
        case 2: return to_float64_512(v, n, out);
        case 1: return to_float64_256(v, n, out);
        default: break;
    }
#endif
    to_float64_base(v, n, out);
}

// One body for both label types: T selects the overload of the wrappers, which exist for int64 and
// double alone.
template <class T>
std::int64_t not_binary_any(const T* t, const T* p, std::size_t n) {
#ifdef QX_LANES_X86
    switch (level()) {
        case 2: return not_binary_512(t, p, n);
        case 1: return not_binary_256(t, p, n);
        default: break;
    }
#endif
    return not_binary_base(t, p, n);
}
std::int64_t not_binary(const std::int64_t* t, const std::int64_t* p, std::size_t n) { return not_binary_any(t, p, n); }
std::int64_t not_binary(const double* t, const double* p, std::size_t n) { return not_binary_any(t, p, n); }

template <class T>
void cell_masks_any(const T* t, const T* p, std::size_t n, std::uint64_t* masks, std::size_t ms) {
#ifdef QX_LANES_X86
    switch (level()) {
        case 2: return cell_masks_512(t, p, n, masks, ms);
        case 1: return cell_masks_256(t, p, n, masks, ms);
        default: break;
    }
#endif
    cell_masks_base(t, p, n, masks, ms);
}
void cell_masks(const std::int64_t* t, const std::int64_t* p, std::size_t n, std::uint64_t* masks, std::size_t ms) {
    cell_masks_any(t, p, n, masks, ms);
}
void cell_masks(const double* t, const double* p, std::size_t n, std::uint64_t* masks, std::size_t ms) {
    cell_masks_any(t, p, n, masks, ms);
}

// Without labels there is nothing to check, so the result is 0 whatever the probabilities are.
std::int64_t prediction_sets(const double* p, std::size_t n, double threshold, bool single,
                             std::uint8_t* codes, std::int64_t* width) {
#ifdef QX_LANES_X86
    switch (level()) {
        case 2: return sets_512(p, n, threshold, single, codes, width);
        case 1: return sets_256(p, n, threshold, single, codes, width);
        default: break;
    }
#endif
    return sets_base(p, n, threshold, single, codes, width);
}

// Returns the number of labels that are no class index. The codes and widths do not depend on the
// labels and are right even when it is not 0.
template <class L>
std::int64_t sets_any(const double* p, std::size_t n, double threshold, bool single, const L* labels,
                      std::uint8_t* codes, std::int64_t* width, bool* covered) {
#ifdef QX_LANES_X86
    switch (level()) {
        case 2: return sets_512(p, n, threshold, single, labels, codes, width, covered);
        case 1: return sets_256(p, n, threshold, single, labels, codes, width, covered);
        default: break;
    }
#endif
    return sets_base(p, n, threshold, single, labels, codes, width, covered);
}
std::int64_t prediction_sets(const double* p, std::size_t n, double threshold, bool single,
                             const std::int64_t* labels, std::uint8_t* codes, std::int64_t* width, bool* covered) {
    return sets_any(p, n, threshold, single, labels, codes, width, covered);
}
std::int64_t prediction_sets(const double* p, std::size_t n, double threshold, bool single, const double* labels,
                             std::uint8_t* codes, std::int64_t* width, bool* covered) {
    return sets_any(p, n, threshold, single, labels, codes, width, covered);
}

// Writes a target for every row even when it returns true, with codes past the range sent to the
// spare targets.
template <class T>
bool code_targets_any(const std::int64_t* codes, const T* t, const T* p, const double* score, std::size_t n,
                      std::int64_t top, std::int64_t* at, std::int64_t* sk, std::int64_t* counts) {
#ifdef QX_LANES_X86
    switch (level()) {
        case 2: return code_targets_512(codes, t, p, score, n, top, at, sk, counts);
        case 1: return code_targets_256(codes, t, p, score, n, top, at, sk, counts);
        default: break;
    }
#endif
    return code_targets_base(codes, t, p, score, n, top, at, sk, counts);
}
bool code_targets(const std::int64_t* codes, const std::int64_t* t, const std::int64_t* p, const double* score,
                  std::size_t n, std::int64_t top, std::int64_t* at, std::int64_t* sk, std::int64_t* counts) {
    return code_targets_any(codes, t, p, score, n, top, at, sk, counts);
}
bool code_targets(const std::int64_t* codes, const double* t, const double* p, const double* score, std::size_t n,
                  std::int64_t top, std::int64_t* at, std::int64_t* sk, std::int64_t* counts) {
    return code_targets_any(codes, t, p, score, n, top, at, sk, counts);
}

// A check and a total in one pass, without row targets; when it returns false the outputs are
// untouched, and when it returns true nonfinite is added to and sum is assigned.
template <class T>
bool codes_clean_any(const std::int64_t* codes, const T* t, const T* p, const double* score, std::size_t n,
                     std::int64_t top, std::int64_t* nonfinite, double* sum) {
#ifdef QX_LANES_X86
    switch (level()) {
        case 2: return codes_clean_512(codes, t, p, score, n, top, nonfinite, sum);
        case 1: return codes_clean_256(codes, t, p, score, n, top, nonfinite, sum);
        default: break;
    }
#endif
    return codes_clean_base(codes, t, p, score, n, top, nonfinite, sum);
}
bool codes_clean(const std::int64_t* codes, const std::int64_t* t, const std::int64_t* p, const double* score,
                 std::size_t n, std::int64_t top, std::int64_t* nonfinite, double* sum) {
    return codes_clean_any(codes, t, p, score, n, top, nonfinite, sum);
}
bool codes_clean(const std::int64_t* codes, const double* t, const double* p, const double* score, std::size_t n,
                 std::int64_t top, std::int64_t* nonfinite, double* sum) {
    return codes_clean_any(codes, t, p, score, n, top, nonfinite, sum);
}

template <class T>
double total_any(const T* x, std::size_t n) {
#ifdef QX_LANES_X86
    switch (level()) {
        case 2: return total_512(x, n);
        case 1: return total_256(x, n);
        default: break;
    }
#endif
    return total_base(x, n);
}
double total(const double* x, std::size_t n) { return total_any(x, n); }
double total(const std::int64_t* x, std::size_t n) { return total_any(x, n); }

// The sum of squared differences from m, taken in the same lanes as total, so a mean has to be
// worked out before this second pass.
template <class T>
double squares_any(const T* x, std::size_t n, double m) {
#ifdef QX_LANES_X86
    switch (level()) {
        case 2: return squares_512(x, n, m);
        case 1: return squares_256(x, n, m);
        default: break;
    }
#endif
    return squares_base(x, n, m);
}
double squares(const double* x, std::size_t n, double m) { return squares_any(x, n, m); }
double squares(const std::int64_t* x, std::size_t n, double m) { return squares_any(x, n, m); }

// A null w means a weight of one for every row. The choice is made once per call inside the
// wrapper, not once per row.
bool confusion_targets(const std::int64_t* codes, const double* t, const double* p, const double* w, std::size_t n,
                       std::int64_t top, const std::uint64_t* cells, std::uint64_t spare, std::uint64_t* at) {
#ifdef QX_LANES_X86
    switch (level()) {
        case 2: return confusion_targets_512(codes, t, p, w, n, top, cells, spare, at);
        case 1: return confusion_targets_256(codes, t, p, w, n, top, cells, spare, at);
        default: break;
    }
#endif
    return confusion_targets_base(codes, t, p, w, n, top, cells, spare, at);
}

}  // namespace qx::lanes
