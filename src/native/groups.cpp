#include "groups.hpp"

#include "lanes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "parallel.hpp"
#include "scratch.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qx {
namespace {

constexpr std::size_t kGrain = 1 << 16;

// Chunks whose number does not depend on the thread count (so the results do not
// either), fewer when each needs `cells` accumulators of its own: merging a chunk's
// accumulators (in order, cell by cell, in parallel over the groups) is never more than
// a quarter of the work of its rows' scattered updates, and all of them stay within
// 32 MB (zeroing and merging more would cost more than the rows).
std::size_t chunks_for(std::size_t n, std::size_t cells) {
    cells = std::max<std::size_t>(cells, 1);
    const std::size_t cap = std::max<std::size_t>(
        1, std::min<std::size_t>({64, 4 * n / cells, (std::size_t{1} << 22) / cells}));
    return fixed_chunk_count(n, kGrain, cap);
}

// Per-chunk accumulators in one block: chunk c owns [c * stride, (c + 1) * stride) and
// zeroes it itself, on the thread that then fills it (the block: ScratchBlock).  Every
// chunk's accumulators start on a cache line of their own and fill whole lines, so that
// threads filling neighbouring chunks never write the same line (a line two cores keep
// taking from each other costs far more than the rows' own updates).
template <class T>
class ChunkScratch {
public:
    static constexpr std::size_t kBytes = 128;  // two lines: the pair a core fetches together
    // the fewest accumulators that fill whole pairs of lines
    static constexpr std::size_t kLine = kBytes / std::gcd(kBytes, sizeof(T));

    ChunkScratch(std::size_t chunks, std::size_t stride)
        : stride_((std::max<std::size_t>(stride, 1) + kLine - 1) / kLine * kLine),
          block_(chunks * stride_ * sizeof(T) + kBytes), data_(aligned(block_.as<T>())) {}
    ChunkScratch(const ChunkScratch&) = delete;
    ChunkScratch& operator=(const ChunkScratch&) = delete;

    // chunk c's accumulators, zeroed
    T* fresh(std::size_t c) {
        T* p = data_ + c * stride_;
        std::fill(p, p + stride_, T());
        return p;
    }
    T* operator[](std::size_t c) { return data_ + c * stride_; }
    const T* operator[](std::size_t c) const { return data_ + c * stride_; }

private:
    static T* aligned(T* p) {
        const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p), line = kBytes;
        return reinterpret_cast<T*>((a + line - 1) / line * line);
    }
    std::size_t stride_;
    ScratchBlock block_;
    T* data_;
};

[[noreturn]] __attribute__((noinline, cold)) void bad_code(std::int64_t code, std::int64_t n_groups) {
    throw std::out_of_range("group code " + std::to_string(code) + " is not below n_groups=" +
                            std::to_string(n_groups));
}

// The check of every row: a compare and a branch never taken, the error out of line (a call
// in the loop would make the compiler keep the loop's running values in memory).
inline void check_code(std::int64_t code, std::int64_t n_groups) {
    if (__builtin_expect(code >= n_groups, 0)) bad_code(code, n_groups);
}

// The running moments of one group, kept together: an update touches one cache line.
struct Moment {
    std::int64_t count = 0;
    double weight = 0.0, sum = 0.0, mean = 0.0, m2 = 0.0;
};

}  // namespace

void group_moments(const std::int64_t* codes, std::size_t n, const double* x, const double* w,
                   std::int64_t n_groups, double ddof, GroupMomentsOut out) {
    const Threads threads = Threads::current();
    const std::size_t g = static_cast<std::size_t>(n_groups);
    const std::size_t chunks = chunks_for(n, 5 * g);
    ChunkScratch<Moment> parts(chunks, g);

    parallel_chunks(threads, n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        Moment* m = parts.fresh(c);
        for (std::size_t i = b; i < e; ++i) {
            const std::int64_t k = codes[i];
            if (k < 0) continue;
            check_code(k, n_groups);
            const double wi = w ? w[i] : 1.0;
            if (std::isnan(wi)) continue;
            Moment& mk = m[k];
            if (x) {
                const double xi = x[i];
                if (std::isnan(xi)) continue;
                // Weighted Welford update.
                const double wn = mk.weight + wi;
                mk.count += 1;
                mk.sum += wi * xi;
                if (wn != 0.0) {
                    const double delta = xi - mk.mean;
                    mk.mean += delta * (wi / wn);
                    mk.m2 += wi * delta * (xi - mk.mean);
                }
                mk.weight = wn;
            } else {
                mk.count += 1;
                mk.weight += wi;
            }
        }
    });

    // Chan's merge of the per-chunk moments, in chunk order so results are reproducible
    // (each group on its own, the groups in parallel).
    Moment* total = parts[0];
    parallel_for(threads, g, [&](std::size_t k) {
        Moment& t = total[k];
        for (std::size_t c = 1; c < chunks; ++c) {
            const Moment& p = parts[c][k];
            if (p.count == 0) continue;
            const double wa = t.weight, wb = p.weight, wn = wa + wb;
            if (x && wn != 0.0) {
                const double delta = p.mean - t.mean;
                t.mean += delta * (wb / wn);
                t.m2 += p.m2 + delta * delta * wa * wb / wn;
            }
            t.count += p.count;
            t.sum += p.sum;
            t.weight = wn;
        }
    }, 4096);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t k = 0; k < g; ++k) {
        const Moment& t = total[k];
        const double wk = t.weight;
        out.count[k] = t.count;
        out.weight[k] = wk;
        out.sum[k] = x ? t.sum : nan;
        out.mean[k] = (x && t.count > 0 && wk != 0.0) ? t.sum / wk : nan;
        const double denom = wk - ddof;
        out.var[k] = (x && t.count > 0 && denom > 0.0) ? std::max(0.0, t.m2) / denom : nan;
    }
}

namespace {

// From this many groups on, every cell of group_confusion sums its rows in row order from
// zero (the order of NumPy's bincount), on any number of threads; below, per chunk and
// then the chunks in order.
constexpr std::size_t kManyGroups = 16384;

// The rows [b, e) of group_confusion: add(k, cell, w) for every row in a group k and
// without a NaN, its cell [tp, fp, fn, tn] = 0..3.
template <class Add>
inline void confusion_rows(const std::int64_t* codes, std::size_t b, std::size_t e, const double* y_true,
                           const double* y_pred, const double* w, std::int64_t n_groups, Add add) {
    for (std::size_t i = b; i < e; ++i) {
        const std::int64_t k = codes[i];
        if (k < 0) continue;
        check_code(k, n_groups);
        const double wi = w ? w[i] : 1.0;
        const double t = y_true[i], p = y_pred[i];
        if (std::isnan(wi) || std::isnan(t) || std::isnan(p)) continue;
        // [tp, fp, fn, tn] by arithmetic: no branch on the (unpredictable) labels
        add(static_cast<std::size_t>(k),
            2 * static_cast<std::size_t>(p == 0.0) + static_cast<std::size_t>(t == 0.0), wi);
    }
}

// Rows of one tile of confusion_in_order: its targets stay in L1.
constexpr std::size_t kTileRows = 1024;

// A cell's address as the lanes compute it, and the cell at an address.
inline std::uint64_t address_of(const double* p) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
}
inline double& at_address(std::uint64_t a) { return *reinterpret_cast<double*>(static_cast<std::uintptr_t>(a)); }

// The rows of group_confusion straight into the outputs (zero on entry), in row order.  Tile
// by tile, every row's target (the address of its cell, or a spare one for a row that counts
// nowhere) is first found in one streaming pass in vector lanes, then the weights are added
// into their targets: the scattered adds no longer wait on the loads of the codes and labels
// that place them.
template <bool Weighted>
void confusion_in_order_w(const std::int64_t* codes, std::size_t n, const double* y_true, const double* y_pred,
                          const double* w, std::int64_t n_groups, GroupConfusionOut out) {
    const std::uint64_t cells[4] = {address_of(out.tp), address_of(out.fp), address_of(out.fn), address_of(out.tn)};
    double spare = 0.0;
    std::uint64_t at[kTileRows];
    for (std::size_t b = 0; b < n; b += kTileRows) {
        const std::size_t len = std::min(kTileRows, n - b);
        const double* wb = Weighted ? w + b : nullptr;
        if (lanes::confusion_targets(codes + b, y_true + b, y_pred + b, wb, len, n_groups, cells,
                                     address_of(&spare), at)) {
            for (std::size_t j = 0; j < len; ++j) check_code(codes[b + j], n_groups);
        }
        for (std::size_t j = 0; j < len; ++j) at_address(at[j]) += Weighted ? wb[j] : 1.0;
    }
}

void confusion_in_order(const std::int64_t* codes, std::size_t n, const double* y_true, const double* y_pred,
                        const double* w, std::int64_t n_groups, GroupConfusionOut out) {
    if (w) {
        confusion_in_order_w<true>(codes, n, y_true, y_pred, w, n_groups, out);
    } else {
        confusion_in_order_w<false>(codes, n, y_true, y_pred, w, n_groups, out);
    }
}

// Groups of one block of confusion_by_blocks: its four cells of 8 bytes per group (128 KiB)
// stay in a core's L2 next to the stream of its rows.
constexpr std::size_t kBlockGroups = 4096;

// A row that counts nowhere in the targets of confusion_by_blocks.
constexpr std::uint32_t kNoCell = ~std::uint32_t(0);
// Below this many groups the cells 4 k + q of confusion_by_blocks fit 32 bits (kNoCell apart).
constexpr std::size_t kBlockedGroupsMax = (std::size_t(1) << 30) - 1;

// Rows of one chunk of confusion_by_blocks: its inputs (32 bytes a row) and targets stay in
// its core's L2 between the chunk's two loops.
constexpr std::size_t kBlockChunkRows = 16384;

// group_confusion for many groups on several threads.  Every chunk of rows first finds its
// rows' cells 4 k + q (tp, fp, fn, tn: q = 0..3), tile by tile in vector lanes, and counts
// them per block of groups; then, while those targets and its weights are still in its core's
// cache, it writes the (cell in block, weight) pairs of its rows block by block into its own
// stretch of rows.  Each block then adds up its rows chunk after chunk, which is in row order,
// in its own cache-resident cells.  No scattered adds over the cells of all groups, no
// per-chunk copies of all of them, the codes and labels read once, and the sums of
// confusion_in_order, bit for bit (so the chunks may follow the thread count).
void confusion_by_blocks(Threads threads, const std::int64_t* codes, std::size_t n, const double* y_true,
                         const double* y_pred, const double* w, std::int64_t n_groups, GroupConfusionOut out) {
    const std::size_t g = static_cast<std::size_t>(n_groups);
    constexpr std::size_t block_groups = kBlockGroups;
    constexpr unsigned shift = static_cast<unsigned>(__builtin_ctzll(4 * block_groups));
    static_assert((block_groups & (block_groups - 1)) == 0, "a block is a power of two of groups");
    static_assert(4 * block_groups <= 65536, "a cell in its block fits 16 bits");
    const std::uint32_t in_block = static_cast<std::uint32_t>(4 * block_groups - 1);
    const std::size_t blocks = (g + block_groups - 1) / block_groups;
    // chunks of at most kBlockChunkRows rows, at least one for every thread
    const std::size_t chunks = std::max(threads.count(), (n + kBlockChunkRows - 1) / kBlockChunkRows);
    // the rows of block bl from chunk c are at [run[c * (blocks + 1) + bl], run[c * (blocks + 1) + bl + 1])
    std::vector<std::size_t> run(chunks * (blocks + 1), 0);
    const std::size_t most = (n + chunks - 1) / chunks;  // rows of the largest chunk
    const std::size_t slots = slot_count(threads, chunks);
    ScratchBlock target_block(slots * most * sizeof(std::uint32_t));
    ScratchBlock cell_block(n * sizeof(std::uint16_t));
    ScratchBlock weight_block(n * sizeof(double));
    std::uint16_t* cell = cell_block.as<std::uint16_t>();
    double* weight = weight_block.as<double>();
    // the lanes' address q + 8 k of a row's cell q in group k (cells at 0, 1, 2, 3, stride 8)
    const std::uint64_t cells[4] = {0, 1, 2, 3};
    constexpr std::uint64_t kSpare = ~std::uint64_t(0);
    parallel_tasks(threads, chunks, [&](std::size_t slot, std::size_t c) {
        const std::size_t b = n * c / chunks, e = n * (c + 1) / chunks;
        std::uint32_t* target = target_block.as<std::uint32_t>() + slot * most;  // the chunk's rows from b
        std::size_t* r = run.data() + c * (blocks + 1);
        std::vector<std::size_t> count(blocks, 0);
        std::size_t* h = count.data();
        std::uint64_t at[kTileRows];
        for (std::size_t t0 = b; t0 < e; t0 += kTileRows) {
            const std::size_t len = std::min(kTileRows, e - t0);
            if (lanes::confusion_targets(codes + t0, y_true + t0, y_pred + t0, w ? w + t0 : nullptr, len, n_groups,
                                         cells, kSpare, at)) {
                for (std::size_t j = 0; j < len; ++j) check_code(codes[t0 + j], n_groups);
            }
            std::uint32_t* tg = target + (t0 - b);
            for (std::size_t j = 0; j < len; ++j) {
                const std::uint64_t a = at[j];
                const std::uint32_t t = a == kSpare ? kNoCell : static_cast<std::uint32_t>(((a >> 3) << 2) | (a & 3));
                tg[j] = t;
                if (t != kNoCell) h[t >> shift] += 1;
            }
        }
        std::size_t total = b;
        for (std::size_t bl = 0; bl < blocks; ++bl) {
            r[bl] = total;
            total += h[bl];
            h[bl] = r[bl];
        }
        r[blocks] = total;
        for (std::size_t i = b; i < e; ++i) {
            const std::uint32_t t = target[i - b];
            if (t == kNoCell) continue;
            const std::size_t to = h[t >> shift]++;
            cell[to] = static_cast<std::uint16_t>(t & in_block);
            weight[to] = w ? w[i] : 1.0;
        }
    });
    const std::size_t block_slots = slot_count(threads, blocks);
    ScratchBlock sum_block(block_slots * 4 * block_groups * sizeof(double));
    parallel_tasks(threads, blocks, [&](std::size_t slot, std::size_t bl) {
        const std::size_t first = bl * block_groups;
        const std::size_t count = std::min(block_groups, g - first);
        double* s = sum_block.as<double>() + slot * 4 * block_groups;
        std::fill(s, s + 4 * count, 0.0);
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::size_t* r = run.data() + c * (blocks + 1);
            for (std::size_t at = r[bl], to = r[bl + 1]; at < to; ++at) s[cell[at]] += weight[at];
        }
        for (std::size_t j = 0; j < count; ++j) {
            out.tp[first + j] = s[4 * j];
            out.fp[first + j] = s[4 * j + 1];
            out.fn[first + j] = s[4 * j + 2];
            out.tn[first + j] = s[4 * j + 3];
        }
    });
}

}  // namespace

void group_confusion(const std::int64_t* codes, std::size_t n, const double* y_true,
                     const double* y_pred, const double* w, std::int64_t n_groups,
                     GroupConfusionOut out) {
    const Threads threads = Threads::current();
    const std::size_t g = static_cast<std::size_t>(n_groups);
    const std::size_t chunks = chunks_for(n, 4 * g);
    if (chunks == 1 || g >= kManyGroups) {
        // (one chunk: more groups than rows to spread)
        if (chunks == 1 || threads.count() == 1 || g > kBlockedGroupsMax) {
            confusion_in_order(codes, n, y_true, y_pred, w, n_groups, out);
        } else {
            confusion_by_blocks(threads, codes, n, y_true, y_pred, w, n_groups, out);
        }
        return;
    }
    // Four counters per group, laid out [tp, fp, fn, tn].
    ChunkScratch<double> parts(chunks, 4 * g);

    parallel_chunks(threads, n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        double* acc = parts.fresh(c);
        confusion_rows(codes, b, e, y_true, y_pred, w, n_groups,
                       [acc](std::size_t k, std::size_t cell, double wi) { acc[4 * k + cell] += wi; });
    });

    parallel_for(threads, g, [&](std::size_t k) {
        double s[4] = {0, 0, 0, 0};
        for (std::size_t c = 0; c < chunks; ++c)
            for (int j = 0; j < 4; ++j) s[j] += parts[c][4 * k + j];
        out.tp[k] = s[0];
        out.fp[k] = s[1];
        out.fn[k] = s[2];
        out.tn[k] = s[3];
    }, 4096);
}

namespace {

// The sum of f(i) over [b, e) in eight interleaved partial sums (lane l takes the rows
// b + l, b + l + 8, ...), added up as ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)),
// then the last (e - b) mod 8 terms in row order: no chain of dependent additions
// through every row (the compiler turns the lanes into vector additions), and the same
// bits for the same rows whatever thread sums them.
constexpr std::size_t kLanes = 8;

inline double lanes_total(const double* s) { return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7])); }

// The spread of the values of one chunk: (rows, mean, M2) at acc (zeros on entry), block by
// block: each block of kSpreadBlock rows (counted from the chunk's first row) gets its sum and
// then the squares of its deviations from its own mean while it is in the cache (lanes::total
// and lanes::squares), and is merged into the chunk's (Chan) in row order.  A pass that reads
// a block's values anyway adds it with add_block_spread (its sum from the same lanes).
constexpr std::size_t kSpreadBlock = 512;

template <class T>
inline void add_block_spread(const T* x, std::size_t len, double sum, double* acc) {
    if (len == 0) return;
    const double nb = static_cast<double>(len);
    const double m = sum / nb;
    const double m2 = lanes::squares(x, len, m);
    if (acc[0] == 0.0) {
        acc[0] = nb;
        acc[1] = m;
        acc[2] = m2;
        return;
    }
    const double count = acc[0], nn = count + nb, delta = m - acc[1];
    acc[1] += delta * (nb / nn);
    acc[2] += m2 + delta * delta * count * nb / nn;
    acc[0] = nn;
}

template <class T>
void chunk_spread(const T* x, std::size_t b, std::size_t e, double* acc) {
    for (std::size_t bb = b; bb < e; bb += kSpreadBlock) {
        const std::size_t len = std::min(kSpreadBlock, e - bb);
        add_block_spread(x + bb, len, lanes::total(x + bb, len), acc);
    }
}

// Chan's merge of the chunks' (rows, mean, M2) at acc(c), in chunk order.
template <class At>
void merge_spread(std::size_t chunks, At&& acc, double* mean_out, double* m2_out) {
    double count = 0.0, mean = 0.0, m2 = 0.0;
    for (std::size_t c = 0; c < chunks; ++c) {
        const double* a = acc(c);
        const double nb = a[0];
        if (nb == 0.0) continue;
        const double nn = count + nb;
        const double delta = a[1] - mean;
        mean += delta * (nb / nn);
        m2 += a[2] + delta * delta * count * nb / nn;
        count = nn;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    *mean_out = count > 0.0 ? mean : nan;
    *m2_out = count > 0.0 ? m2 : nan;
}

// The lanes of the sums under one weight vector (as lane_sum: lane l takes the rows b + l,
// b + l + 8, ...), two lanes to a vector of the compiler's vector type; a run of rows can be
// added in pieces whose lengths are multiples of eight (the lanes then continue).
typedef double lane_pair __attribute__((vector_size(16)));

struct SumLanes {
    lane_pair w[4] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};
    lane_pair wx[4] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};
};

// Adds the whole groups of eight rows of [b, e) to the lanes; returns where they end.
template <class T>
inline std::size_t sum_lanes(const T* x, const double* wj, std::size_t b, std::size_t e, SumLanes& a) {
    std::size_t i = b;
    for (; i + kLanes <= e; i += kLanes) {
        for (std::size_t q = 0; q < 4; ++q) {
            const lane_pair wi = {wj[i + 2 * q], wj[i + 2 * q + 1]};
            const lane_pair xi = {static_cast<double>(x[i + 2 * q]), static_cast<double>(x[i + 2 * q + 1])};
            a.w[q] += wi;
            a.wx[q] += wi * xi;
        }
    }
    return i;
}

// The lanes added up, then the rows [i, e) left after the last whole group, in row order.
template <class T>
inline void finish_sums(const T* x, const double* wj, std::size_t i, std::size_t e, const SumLanes& a,
                        double* sum_w, double* sum_wx) {
    double lw[kLanes], lwx[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
        lw[l] = a.w[l / 2][l % 2];
        lwx[l] = a.wx[l / 2][l % 2];
    }
    double tw = lanes_total(lw), twx = lanes_total(lwx);
    for (; i < e; ++i) {
        tw += wj[i];
        twx += wj[i] * static_cast<double>(x[i]);
    }
    *sum_w = tw;
    *sum_wx = twx;
}

// The weight sum and the weighted sum of x under one weight vector over the rows [b, e).
template <class T>
inline void vector_sums(const T* x, const double* wj, std::size_t b, std::size_t e, double* sum_w, double* sum_wx) {
    SumLanes a;
    const std::size_t i = sum_lanes(x, wj, b, e, a);
    finish_sums(x, wj, i, e, a, sum_w, sum_wx);
}

// The lanes of the weighted confusion cells [tp, fp, fn, tn] of 0/1 labels under one weight
// vector (lane l takes the rows b + l, b + l + 4, ...); a non-finite weight makes its lane
// of `seen` NaN (w * 0).  Pieces of rows: multiples of four.
struct CellLanes {
    lane_pair tp[2] = {{0, 0}, {0, 0}}, fp[2] = {{0, 0}, {0, 0}}, fn[2] = {{0, 0}, {0, 0}}, tn[2] = {{0, 0}, {0, 0}};
    lane_pair seen[2] = {{0, 0}, {0, 0}};
};

template <class T>
inline std::size_t cell_lanes(const T* y_true, const T* y_pred, const double* wj, std::size_t b, std::size_t e,
                              CellLanes& a) {
    std::size_t i = b;
    for (; i + 4 <= e; i += 4) {
        for (std::size_t q = 0; q < 2; ++q) {
            const lane_pair t = {static_cast<double>(y_true[i + 2 * q]), static_cast<double>(y_true[i + 2 * q + 1])};
            const lane_pair p = {static_cast<double>(y_pred[i + 2 * q]), static_cast<double>(y_pred[i + 2 * q + 1])};
            const lane_pair wi = {wj[i + 2 * q], wj[i + 2 * q + 1]};
            lanes::add_cells(wi, t, p, a.tp[q], a.fp[q], a.fn[q], a.tn[q], a.seen[q]);
        }
    }
    return i;
}

// The rows [i, e) left after the last whole group into the first lanes, the lanes added
// up; true when a lane saw a non-finite weight.
template <class T>
inline bool finish_cells(const T* y_true, const T* y_pred, const double* wj, std::size_t i, std::size_t e,
                         const CellLanes& a, double* cell) {
    double tp[4], fp[4], fn[4], tn[4], seen[4];
    for (std::size_t l = 0; l < 4; ++l) {
        tp[l] = a.tp[l / 2][l % 2];
        fp[l] = a.fp[l / 2][l % 2];
        fn[l] = a.fn[l / 2][l % 2];
        tn[l] = a.tn[l / 2][l % 2];
        seen[l] = a.seen[l / 2][l % 2];
    }
    for (std::size_t l = 0; i < e; ++i, ++l) {
        lanes::add_cells(wj[i], static_cast<double>(y_true[i]), static_cast<double>(y_pred[i]), tp[l], fp[l], fn[l],
                         tn[l], seen[l]);
    }
    cell[0] = (tp[0] + tp[1]) + (tp[2] + tp[3]);
    cell[1] = (fp[0] + fp[1]) + (fp[2] + fp[3]);
    cell[2] = (fn[0] + fn[1]) + (fn[2] + fn[3]);
    cell[3] = (tn[0] + tn[1]) + (tn[2] + tn[3]);
    return std::isnan((seen[0] + seen[1]) + (seen[2] + seen[3]));
}

// The non-finite weights of the rows [b, e).
inline double nonfinite_weights(const double* wj, std::size_t b, std::size_t e) {
    std::int64_t nonfinite = 0;
    for (std::size_t r = b; r < e; ++r) nonfinite += !std::isfinite(wj[r]);
    return static_cast<double>(nonfinite);
}

// The cells over the rows [b, e), and the non-finite weights only when a lane saw one.
template <class T>
inline void vector_cells(const T* y_true, const T* y_pred, const double* wj, std::size_t b, std::size_t e,
                         double* cell, double* nonfinite_out) {
    CellLanes a;
    const std::size_t i = cell_lanes(y_true, y_pred, wj, b, e, a);
    *nonfinite_out = finish_cells(y_true, y_pred, wj, i, e, a, cell) ? nonfinite_weights(wj, b, e) : 0.0;
}

// The rows [b, e) whose label or prediction is not exactly 0 or 1.
template <class T>
inline std::int64_t invalid_labels(const T* y_true, const T* y_pred, std::size_t b, std::size_t e) {
    std::int64_t invalid = 0;
    for (std::size_t i = b; i < e; ++i) {
        const T t = y_true[i], p = y_pred[i];
        invalid += !(((t == T(0)) | (t == T(1))) & ((p == T(0)) | (p == T(1))));
    }
    return invalid;
}

// The chunks of weighted_sums and weighted_confusion (their sums are merged in chunk order).
inline std::size_t sums_chunks(std::size_t n, std::size_t k) { return chunks_for(n, 2 * k + 3); }
inline std::size_t cells_chunks(std::size_t n, std::size_t k) { return chunks_for(n, 5 * k + 1); }

// The chunks' sums of weighted_sums (per chunk: k weight sums, k weighted sums, then row
// count, mean and M2 of x at `stride` doubles a chunk) merged in chunk order into `out`.
void merge_sums(const double* parts, std::size_t chunks, std::size_t stride, std::size_t k, bool spread,
                WeightedSumsOut out) {
    for (std::size_t j = 0; j < k; ++j) {
        double sw = 0.0, swx = 0.0;
        for (std::size_t c = 0; c < chunks; ++c) {
            sw += parts[c * stride + j];
            swx += parts[c * stride + k + j];
        }
        out.weight[j] = sw;
        out.sum[j] = swx;
    }
    if (spread) merge_spread(chunks, [&](std::size_t c) { return parts + c * stride + 2 * k; }, out.mean, out.m2);
}

// The same for weighted_confusion (per chunk: [tp, fp, fn, tn] for each weight vector, the
// non-finite weight counts, then the count of rows with labels outside {0, 1}).
void merge_cells(const double* parts, std::size_t chunks, std::size_t stride, std::size_t k,
                 WeightedConfusionOut out) {
    std::int64_t invalid = 0;
    for (std::size_t c = 0; c < chunks; ++c) invalid += static_cast<std::int64_t>(parts[c * stride + 5 * k]);
    out.invalid[0] = invalid;
    for (std::size_t j = 0; j < k; ++j) {
        double s[4] = {0, 0, 0, 0};
        std::int64_t nonfinite = 0;
        for (std::size_t c = 0; c < chunks; ++c) {
            const double* acc = parts + c * stride;
            for (int q = 0; q < 4; ++q) s[q] += acc[4 * j + q];
            nonfinite += static_cast<std::int64_t>(acc[4 * k + j]);
        }
        out.tp[j] = s[0];
        out.fp[j] = s[1];
        out.fn[j] = s[2];
        out.tn[j] = s[3];
        out.nonfinite[j] = nonfinite;
    }
}

template <class T>
void weighted_sums_impl(Threads threads, const T* x, std::size_t n, const double* const* w, std::size_t k,
                        bool spread, WeightedSumsOut out) {
    const std::size_t chunks = sums_chunks(n, k);
    const std::size_t stride = 2 * k + 3;
    std::vector<double> parts(chunks * stride, 0.0);
    parallel_chunks(threads, n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        double* acc = parts.data() + c * stride;
        for (std::size_t j = 0; j < k; ++j) vector_sums(x, w[j], b, e, acc + j, acc + k + j);
        if (spread) chunk_spread(x, b, e, acc + 2 * k);
    });
    merge_sums(parts.data(), chunks, stride, k, spread, out);
}

template <class T>
void weighted_confusion_impl(Threads threads, const T* y_true, const T* y_pred, std::size_t n,
                             const double* const* w, std::size_t k, WeightedConfusionOut out) {
    const std::size_t chunks = cells_chunks(n, k);
    const std::size_t stride = 5 * k + 1;
    std::vector<double> parts(chunks * stride, 0.0);
    parallel_chunks(threads, n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        double* acc = parts.data() + c * stride;
        acc[5 * k] = static_cast<double>(invalid_labels(y_true, y_pred, b, e));
        for (std::size_t j = 0; j < k; ++j) vector_cells(y_true, y_pred, w[j], b, e, acc + 4 * j, acc + 4 * k + j);
    });
    merge_cells(parts.data(), chunks, stride, k, out);
}

// weighted_sums of every value column and weighted_confusion of the labels under the same
// weight vectors in one pass: per chunk, each weight vector's rows are read once and serve
// every column and the cells (they stay in the core's cache meanwhile).  Where the two
// kernels' chunks differ, each runs on its own: the results are theirs, bit for bit, either way.
template <class L>
void fairness_sums_impl(Threads threads, const SumsColumn* columns, std::size_t m, const L* y_true, const L* y_pred,
                        std::size_t n, const double* const* w, std::size_t k, const WeightedSumsOut* sums,
                        const WeightedConfusionOut* cells) {
    const std::size_t chunks = sums_chunks(n, k);
    const bool fused = !y_true || cells_chunks(n, k) == chunks;
    auto sums_of = [&](std::size_t c) {
        const SumsColumn& col = columns[c];
        if (col.ints) {
            weighted_sums_impl(threads, col.ints, n, w, k, col.spread, sums[c]);
        } else {
            weighted_sums_impl(threads, col.reals, n, w, k, col.spread, sums[c]);
        }
    };
    if (!fused) {
        for (std::size_t c = 0; c < m; ++c) sums_of(c);
        weighted_confusion_impl(threads, y_true, y_pred, n, w, k, *cells);
        return;
    }
    const std::size_t sums_stride = 2 * k + 3, cells_stride = 5 * k + 1;
    const std::size_t stride = m * sums_stride + (y_true ? cells_stride : 0);
    std::vector<double> parts(chunks * stride, 0.0);
    // (the cells' four masks, or the labels and predictions converted)
    std::size_t wanted = y_true ? 4 : 0;
    for (std::size_t c = 0; c < m; ++c) wanted += columns[c].ints ? 1 : 0;
    // room for one block's converted inputs per thread, kept from call to call
    constexpr std::size_t kBlock = 512;  // rows: a multiple of the lanes' groups (the inputs of a block stay in L1)
    const std::size_t slots = slot_count(threads, chunks);
    ScratchBlock scratch(std::max<std::size_t>(1, slots * wanted * kBlock) * sizeof(double));
    parallel_tasks(threads, chunks, [&](std::size_t slot, std::size_t ch) {
        const std::size_t b = n * ch / chunks, e = n * (ch + 1) / chunks;
        double* acc = parts.data() + ch * stride;
        double* cell = acc + m * sums_stride;
        if (y_true) cell[5 * k] = static_cast<double>(lanes::not_binary(y_true + b, y_pred + b, e - b));
        // every label and prediction of the chunk 0 or 1: the cells by masks (with a column's weight sums beside)
        const bool masked = y_true && m > 0 && cell[5 * k] == 0.0;
        // The chunk a block of rows at a time, every weight vector's lanes carried from block
        // to block (the same lanes as in one run): a block's inputs stay in the core's cache
        // for all the vectors.  Its integer inputs are converted to float64 once (the numbers
        // every vector's loops would convert them to).  Per weight vector: the eight lanes of
        // its weight sums (the same for every column), those of each column's weighted sums
        // and the cells' 20 (SumLanes and CellLanes laid out as doubles, lanes::fairness_block).
        std::vector<double> lane_w(8 * k, 0.0), lane_wx(8 * m * k, 0.0), lane_cells(y_true ? 20 * k : 0, 0.0);
        std::vector<const double*> reals(m);
        double* room = scratch.as<double>() + slot * wanted * kBlock;
        for (std::size_t bb = b; bb < e; bb += kBlock) {
            const std::size_t be = std::min(e, bb + kBlock), len = be - bb;
            const std::size_t n8 = len / kLanes * kLanes, n4 = len / 4 * 4;
            const bool last = be == e;
            double* r = room;
            for (std::size_t c = 0; c < m; ++c) {
                if (!columns[c].ints) {
                    reals[c] = columns[c].reals + bb;
                    continue;
                }
                lanes::to_float64(columns[c].ints + bb, len, r);
                reals[c] = r;
                r += kBlock;
            }
            const double* t = nullptr;
            const double* p = nullptr;
            std::uint64_t* masks = reinterpret_cast<std::uint64_t*>(r);
            if (masked) {
                lanes::cell_masks(y_true + bb, y_pred + bb, len, masks, kBlock);
            } else if constexpr (std::is_integral<L>::value) {
                if (y_true) {
                    for (std::size_t i = 0; i < len; ++i) {
                        r[i] = static_cast<double>(y_true[bb + i]);
                        r[kBlock + i] = static_cast<double>(y_pred[bb + i]);
                    }
                    t = r;
                    p = r + kBlock;
                }
            } else if (y_true) {
                t = y_true + bb;
                p = y_pred + bb;
            }
            for (std::size_t j = 0; j < k; ++j) {
                const double* wj = w[j] + bb;
                double* sw = lane_w.data() + 8 * j;
                double* swx = lane_wx.data() + 8 * m * j;
                double* cl = y_true ? lane_cells.data() + 20 * j : nullptr;
                // the next weight vector's rows of this block (after the last, the first's of the next block)
                const double* ahead = j + 1 < k ? w[j + 1] + bb : last ? nullptr : w[0] + be;
                // the columns kMaxSumColumns at a time; the weight sums' lanes of the later
                // calls (the same terms again) are dropped
                double start[8];
                if (m > lanes::kMaxSumColumns) std::copy_n(sw, 8, start);
                for (std::size_t c0 = 0; c0 < std::max<std::size_t>(m, 1); c0 += lanes::kMaxSumColumns) {
                    const std::size_t mc = std::min(lanes::kMaxSumColumns, m - std::min(m, c0));
                    double again[8];
                    if (c0 > 0) std::copy_n(start, 8, again);
                    if (masked && c0 == 0) {
                        lanes::fairness_block_masked(wj, reals.data(), mc, masks, kBlock, n8, n4, sw, swx, cl, ahead);
                    } else {
                        lanes::fairness_block(wj, reals.data() + c0, mc, c0 == 0 ? t : nullptr, p, n8, n4,
                                              c0 == 0 ? sw : again, swx + 8 * c0, cl, c0 == 0 ? ahead : nullptr);
                    }
                }
                if (!last) continue;
                for (std::size_t c = 0; c < m; ++c) {
                    SumLanes la;
                    for (std::size_t l = 0; l < kLanes; ++l) {
                        la.w[l / 2][l % 2] = sw[l];
                        la.wx[l / 2][l % 2] = swx[8 * c + l];
                    }
                    double* a = acc + c * sums_stride;
                    finish_sums(reals[c], wj, n8, len, la, a + j, a + k + j);
                }
                if (y_true) {
                    CellLanes la;
                    for (std::size_t l = 0; l < 4; ++l) {
                        la.tp[l / 2][l % 2] = cl[l];
                        la.fp[l / 2][l % 2] = cl[4 + l];
                        la.fn[l / 2][l % 2] = cl[8 + l];
                        la.tn[l / 2][l % 2] = cl[12 + l];
                        la.seen[l / 2][l % 2] = cl[16 + l];
                    }
                    // (the non-finite weights counted over the whole chunk; by masks, a weight
                    // sum that is not finite has the chunk's cells counted again by the
                    // definition, which counts those weights too)
                    const bool seen = masked ? finish_cells(y_true + bb, y_pred + bb, wj, n4, len, la, cell + 4 * j)
                                             : finish_cells(t, p, wj, n4, len, la, cell + 4 * j);
                    if (masked && (seen || !std::isfinite(acc[j]))) {
                        vector_cells(y_true, y_pred, w[j], b, e, cell + 4 * j, cell + 4 * k + j);
                    } else if (seen) {
                        cell[4 * k + j] = nonfinite_weights(w[j], b, e);
                    }
                }
            }
        }
        for (std::size_t c = 0; c < m; ++c) {
            if (!columns[c].spread) continue;
            if (columns[c].ints) {
                chunk_spread(columns[c].ints, b, e, acc + c * sums_stride + 2 * k);
            } else {
                chunk_spread(columns[c].reals, b, e, acc + c * sums_stride + 2 * k);
            }
        }
    });
    // each column's and the cells' parts out of the shared block, then their own merges
    std::vector<double> own;
    for (std::size_t c = 0; c < m; ++c) {
        own.assign(chunks * sums_stride, 0.0);
        for (std::size_t ch = 0; ch < chunks; ++ch) {
            std::copy_n(parts.data() + ch * stride + c * sums_stride, sums_stride, own.data() + ch * sums_stride);
        }
        merge_sums(own.data(), chunks, sums_stride, k, columns[c].spread, sums[c]);
    }
    if (y_true) {
        own.assign(chunks * cells_stride, 0.0);
        for (std::size_t ch = 0; ch < chunks; ++ch) {
            std::copy_n(parts.data() + ch * stride + m * sums_stride, cells_stride, own.data() + ch * cells_stride);
        }
        merge_cells(own.data(), chunks, cells_stride, k, *cells);
    }
}

struct CodeTally {
    std::int64_t invalid = 0, nonfinite = 0;
    bool wide = false;  // an integer value of 2^31 or more in size
};

// The rows [b, e) of code_counts into `acc`; every bound is a parameter (a register), not
// a captured reference the accumulator stores might alias.  Nothing but the counter
// updates runs through memory from row to row: the flags are running values of
// one-cycle operations, and integer values (which are finite) skip the finiteness test.
template <bool Labels, class Acc, class V, class L>
CodeTally count_rows(const std::int64_t* codes, const V* values, const L* labels, std::size_t b, std::size_t e,
                     std::size_t n_codes, bool strict, Acc* acc) {
    constexpr bool kInts = std::is_integral<V>::value;
    constexpr std::size_t width = Labels ? 4 : 2;
    const std::int64_t top = static_cast<std::int64_t>(n_codes);
    CodeTally t;
    std::int64_t invalid = 0, nonfinite = 0;
    std::uint64_t wide = 0;
    for (std::size_t i = b; i < e; ++i) {
        const V raw = values[i];
        if (!kInts) nonfinite += !std::isfinite(static_cast<double>(raw));
        const std::int64_t k = codes[i];
        if (k < 0 || (!strict && k >= top)) continue;
        check_code(k, top);
        Acc* a = acc + width * static_cast<std::size_t>(k);
        if (Labels) {
            const L lab = labels[i];
            // (bitwise, not short-circuit: no branch on the labels)
            const bool ok = ((lab == L(0)) | (lab == L(1))) & ((raw == V(0)) | (raw == V(1)));
            invalid += !ok;
            // cells [tp, fp, fn, tn], by arithmetic: no branch on the labels
            const std::size_t cell = 2 * static_cast<std::size_t>(raw != V(1)) + static_cast<std::size_t>(lab != L(1));
            a[cell] += static_cast<Acc>(ok);
        } else {
            a[0] += Acc(1);
            a[1] += static_cast<Acc>(raw);
            if (kInts) wide |= (static_cast<std::uint64_t>(raw) + (std::uint64_t{1} << 31)) >> 32;
        }
    }
    t.invalid = invalid;
    t.nonfinite = nonfinite;
    t.wide = wide != 0;
    return t;
}

// The per-chunk counts of code_counts (chunks in their order) into `out`: rows and sums,
// or with labels the cells [tp, fp, fn, tn], their rows and their positive predictions.
template <class Acc>
void merge_code_counts(Threads threads, const ChunkScratch<Acc>& parts, std::size_t chunks, std::size_t n_codes,
                       bool labels, const std::vector<std::int64_t>& invalid_of,
                       const std::vector<std::int64_t>& nonfinite_of, CodeCountsOut out) {
    const std::size_t width = labels ? 4 : 2;
    parallel_for(threads, n_codes, [&](std::size_t k) {
        Acc sums[4] = {0, 0, 0, 0};
        for (std::size_t c = 0; c < chunks; ++c) {
            const Acc* a = parts[c] + width * k;
            for (std::size_t q = 0; q < width; ++q) sums[q] += a[q];
        }
        if (labels) {
            for (std::size_t q = 0; q < 4; ++q) out.cells[4 * k + q] = static_cast<double>(sums[q]);
            out.rows[k] = static_cast<std::int64_t>(sums[0] + sums[1] + sums[2] + sums[3]);
            out.sum[k] = static_cast<double>(sums[0] + sums[1]);
        } else {
            out.rows[k] = static_cast<std::int64_t>(sums[0]);
            out.sum[k] = static_cast<double>(sums[1]);
        }
    }, 4096);
    std::int64_t invalid = 0, nonfinite = 0;
    for (std::size_t c = 0; c < chunks; ++c) {
        invalid += invalid_of[c];
        nonfinite += nonfinite_of[c];
    }
    out.invalid[0] = invalid;
    out.nonfinite[0] = nonfinite;
}

template <class Acc, class V, class L>
bool code_counts_pass(Threads threads, const std::int64_t* codes, std::size_t n, std::size_t n_codes, const V* values,
                      const L* labels, bool strict, CodeCountsOut out) {
    // per chunk and code: rows and the sum of the values, or (with labels) tp, fp, fn, tn
    // alone (rows and sums follow from them); per chunk: the rows outside {0, 1}, the
    // non-finite values and whether an integer value is too large for the integer sums
    const std::size_t width = labels ? 4 : 2;
    const std::size_t chunks = chunks_for(n, width * n_codes);
    const std::size_t stride = width * n_codes;
    ChunkScratch<Acc> parts(chunks, stride);
    std::vector<std::int64_t> invalid_of(chunks, 0), nonfinite_of(chunks, 0);
    std::vector<char> wide(chunks, 0);
    // the spread of the values in the same pass when its chunks are those of weighted_sums
    const bool spread_here = out.m2 != nullptr && chunks == chunks_for(n, 3);
    std::vector<double> spread(spread_here ? 3 * chunks : 0, 0.0);
    parallel_chunks(threads, n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        CodeTally t = labels ? count_rows<true, Acc>(codes, values, labels, b, e, n_codes, strict, parts.fresh(c))
                             : count_rows<false, Acc>(codes, values, labels, b, e, n_codes, strict, parts.fresh(c));
        invalid_of[c] = t.invalid;
        nonfinite_of[c] = t.nonfinite;
        wide[c] = t.wide;
        if (spread_here) chunk_spread(values, b, e, spread.data() + 3 * c);
    });
    if (std::is_integral<Acc>::value && !labels && n >= (std::size_t{1} << 31)) {
        // integer sums stay exact while every value is below 2^31 in size and the rows fewer
        // than 2^31 (their sums below 2^62)
        return false;
    }
    if (std::is_integral<Acc>::value && !labels) {
        for (std::size_t c = 0; c < chunks; ++c)
            if (wide[c]) return false;
    }
    merge_code_counts(threads, parts, chunks, n_codes, labels != nullptr, invalid_of, nonfinite_of, out);
    if (spread_here) {
        merge_spread(chunks, [&](std::size_t c) { return spread.data() + 3 * c; }, out.mean, out.m2);
    } else if (out.m2 != nullptr) {
        WeightedSumsOut w{nullptr, nullptr, out.mean, out.m2};
        weighted_sums_impl(threads, values, n, nullptr, 0, true, w);
    }
    return true;
}

// Rows of one block of code_counts_two: its targets stay in L1.
constexpr std::size_t kTwoBlock = 512;
// How far ahead of the rows it counts code_counts_two fetches its inputs (rows): the block
// after the next, into the first cache (measured faster than the next block, or than
// non-temporal fetches: the next block's lines are then in the cache when its checks run).
constexpr std::size_t kFetchAhead = 2 * kTwoBlock;
static_assert(kTwoBlock == kSpreadBlock, "a block's spread is added as the block is counted");

// A code's counts in a chunk of code_counts_two, 16 bytes: the sum of its scores (a double)
// and its four cells tp, fp, fn, tn as 16-bit fields of one 64-bit word (cell q in bits
// 16 q ..), moved into the chunk's cells before any of them could pass 65535 rows.  A row
// adds its score and its cell's one in one load, add and store of the pair.
constexpr std::size_t kPackedRows = 65535;

inline void add_cell(double* pair, std::uint64_t one) {
    std::uint64_t u;
    std::memcpy(&u, pair + 1, sizeof u);
    u += one;
    std::memcpy(pair + 1, &u, sizeof u);
}

// The addend of a row's cell in the high half of a pair, by 2 p + t of its 0/1 prediction p and
// label t (cell q = 3 - 2 p - t: tn, fn, fp, tp): one load, not a shift by a variable count.
alignas(16) constexpr std::uint64_t kCellOne[4][2] = {
    {0, std::uint64_t{1} << 48}, {0, std::uint64_t{1} << 32}, {0, std::uint64_t{1} << 16}, {0, 1}};

inline void add_packed(double* pair, const double* score, const std::uint64_t* one) {
#if defined(__SSE2__)
    // (the low half's addition is that of a double, bit for bit; the high half's of an integer)
    const __m128d x = _mm_add_sd(_mm_loadu_pd(pair), _mm_load_sd(score));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pair),
                     _mm_add_epi64(_mm_castpd_si128(x), _mm_load_si128(reinterpret_cast<const __m128i*>(one))));
#else
    pair[0] += *score;
    add_cell(pair, one[1]);
#endif
}

// The packed cells of codes [0, codes) added to `cell` (4 a code) and set to zero.
template <class Acc>
void unpack_cells(double* pairs, std::size_t codes, Acc* cell) {
    for (std::size_t k = 0; k < codes; ++k) {
        std::uint64_t u;
        std::memcpy(&u, pairs + 2 * k + 1, sizeof u);
        for (std::size_t q = 0; q < 4; ++q) cell[4 * k + q] += static_cast<Acc>((u >> (16 * q)) & 0xffff);
        u = 0;
        std::memcpy(pairs + 2 * k + 1, &u, sizeof u);
    }
}

// Two code_counts passes in one read of the codes: that of predictions and labels (the
// cells) and that of scores (rows, sums and their spread), each result what its own call
// gives bit for bit.  The rows run in the chunks of the scores' pass (their sums are added
// in that order); the cells are whole numbers, the same in any chunks.  A chunk goes a
// block of rows at a time: first the block's checks (or, when some row fails them, every
// row's targets: its cell and its code's sum, or spare ones past the last code) in one
// streaming pass in vector lanes, then the updates, row after row, of the codes' packed
// pairs (a score sum and four 16-bit cells): the scattered updates no longer wait on the
// loads and checks that place them.  A code's rows are those of its four cells unless some
// rows' labels or predictions are not 0 or 1 (their cells are not counted): then they are
// counted again.  A chunk adds its packed cells up in 32-bit integers when it has fewer
// rows than they hold.
template <class L, class Acc>
void code_counts_two_impl(Threads threads, const std::int64_t* codes, std::size_t n, std::size_t n_codes,
                          const L* pred, const L* labels, const double* score, bool strict, CodeCountsOut cells_out,
                          CodeCountsOut score_out);

template <class L>
void code_counts_two_impl(Threads threads, const std::int64_t* codes, std::size_t n, std::size_t n_codes,
                          const L* pred, const L* labels, const double* score, bool strict, CodeCountsOut cells_out,
                          CodeCountsOut score_out) {
    const std::size_t chunks = chunks_for(n, 2 * n_codes);
    const std::size_t most = (n + chunks - 1) / chunks + 1;  // rows of the largest chunk, and one more
    if (most < static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        code_counts_two_impl<L, std::int32_t>(threads, codes, n, n_codes, pred, labels, score, strict, cells_out,
                                              score_out);
    } else {
        code_counts_two_impl<L, std::int64_t>(threads, codes, n, n_codes, pred, labels, score, strict, cells_out,
                                              score_out);
    }
}

template <class L, class Acc>
void code_counts_two_impl(Threads threads, const std::int64_t* codes, std::size_t n, std::size_t n_codes,
                          const L* pred, const L* labels, const double* score, bool strict, CodeCountsOut cells_out,
                          CodeCountsOut score_out) {
    const std::size_t chunks = chunks_for(n, 2 * n_codes);
    // per chunk: the four cells of every code and a spare code's, the sums of the scores likewise
    ChunkScratch<Acc> cell_parts(chunks, 4 * (n_codes + 1));
    // (packed: the sum and the cells of a stretch of rows of code k at 2 k and 2 k + 1)
    ChunkScratch<double> score_parts(chunks, 2 * (n_codes + 1));
    std::vector<std::int64_t> counts_of(3 * chunks, 0);
    const bool spread_here = score_out.m2 != nullptr && chunks == chunks_for(n, 3);
    std::vector<double> spread(spread_here ? 3 * chunks : 0, 0.0);
    const std::int64_t top = static_cast<std::int64_t>(n_codes);
    parallel_chunks(threads, n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        Acc* cell = cell_parts.fresh(c);
        double* pairs = score_parts.fresh(c);
        std::int64_t at[kTwoBlock], sk[kTwoBlock];
        std::int64_t* counts = counts_of.data() + 3 * c;
        double* spread_of = spread_here ? spread.data() + 3 * c : nullptr;
        std::size_t packed = 0;  // rows in the packed cells
        for (std::size_t bb = b; bb < e; bb += kTwoBlock) {
            const std::size_t len = std::min(kTwoBlock, e - bb);
            if (packed + len > kPackedRows) {
                unpack_cells(pairs, n_codes + 1, cell);
                packed = 0;
            }
            packed += len;
            const std::int64_t* kc = codes + bb;
            const L* t = labels + bb;
            const L* p = pred + bb;
            const double* s = score + bb;
            // the rows two blocks ahead (a cache line of each input every eight rows) fetched
            // while this block's are counted: the counting then never waits on memory
            const bool ahead = bb + kTwoBlock + kFetchAhead <= n;
            auto fetch = [&](std::size_t j) {
                __builtin_prefetch(kc + j + kFetchAhead, 0, 3);
                __builtin_prefetch(t + j + kFetchAhead, 0, 3);
                __builtin_prefetch(p + j + kFetchAhead, 0, 3);
                __builtin_prefetch(s + j + kFetchAhead, 0, 3);
            };
            double block_sum = 0.0;
            if (lanes::codes_clean(kc, t, p, s, len, top, counts + 2, &block_sum)) {
                // (the block's spread while it is in the cache)
                if (spread_of) add_block_spread(s, len, block_sum, spread_of);
                // every row counted where its code and its 0/1 label and prediction say (the
                // targets code_targets would give), straight from the inputs
                // (cell 2 [p != 1] + [t != 1], for p and t 0 or 1: 3 - 2 p - t)
                auto add = [&](std::size_t j) {
                    const std::size_t pt = 2 * static_cast<std::size_t>(static_cast<std::int64_t>(p[j])) +
                                           static_cast<std::size_t>(static_cast<std::int64_t>(t[j]));
                    add_packed(pairs + 2 * kc[j], s + j, kCellOne[pt]);
                };
                std::size_t j = 0;
                if (ahead) {
                    for (; j + 8 <= len; j += 8) {
                        fetch(j);
                        for (std::size_t q = 0; q < 8; ++q) add(j + q);
                    }
                }
                for (; j < len; ++j) add(j);
                continue;
            }
            if (spread_of) add_block_spread(s, len, lanes::total(s, len), spread_of);
            if (ahead) {
                for (std::size_t j = 0; j < len; j += 8) fetch(j);
            }
            if (lanes::code_targets(kc, t, p, s, len, top, at, sk, counts) && strict) {
                for (std::size_t j = 0; j < len; ++j) check_code(kc[j], top);
            }
            for (std::size_t j = 0; j < len; ++j) {
                pairs[2 * sk[j]] += s[j];
                const std::uint64_t a = static_cast<std::uint64_t>(at[j]);
                add_cell(pairs + 2 * (a >> 2), std::uint64_t{1} << (16 * (a & 3)));
            }
        }
        unpack_cells(pairs, n_codes + 1, cell);
    });
    std::int64_t invalid = 0, nonfinite = 0, score_nonfinite = 0;
    for (std::size_t c = 0; c < chunks; ++c) {
        invalid += counts_of[3 * c];
        nonfinite += counts_of[3 * c + 1];
        score_nonfinite += counts_of[3 * c + 2];
    }
    // per code, the chunks in their order (as merge_code_counts: the sums from zero)
    parallel_for(threads, n_codes, [&](std::size_t k) {
        std::int64_t q4[4] = {0, 0, 0, 0};
        double s = 0.0;
        for (std::size_t c = 0; c < chunks; ++c) {
            for (std::size_t q = 0; q < 4; ++q) q4[q] += cell_parts[c][4 * k + q];
            s += score_parts[c][2 * k];
        }
        for (std::size_t q = 0; q < 4; ++q) cells_out.cells[4 * k + q] = static_cast<double>(q4[q]);
        cells_out.rows[k] = q4[0] + q4[1] + q4[2] + q4[3];
        cells_out.sum[k] = static_cast<double>(q4[0] + q4[1]);
        score_out.rows[k] = cells_out.rows[k];
        score_out.sum[k] = s;
    }, 4096);
    if (invalid) {
        // rows whose cells were not counted: every code's rows counted on their own
        parallel_chunks(threads, n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
            Acc* rows = cell_parts.fresh(c);
            for (std::size_t i = b; i < e; ++i) {
                const std::int64_t k = codes[i];
                rows[(k >= 0 && k < top) ? k : top] += 1;
            }
        });
        parallel_for(threads, n_codes, [&](std::size_t k) {
            std::int64_t r = 0;
            for (std::size_t c = 0; c < chunks; ++c) r += cell_parts[c][k];
            score_out.rows[k] = r;
        }, 4096);
    }
    cells_out.invalid[0] = invalid;
    cells_out.nonfinite[0] = nonfinite;
    score_out.invalid[0] = 0;
    score_out.nonfinite[0] = score_nonfinite;
    if (spread_here) {
        merge_spread(chunks, [&](std::size_t c) { return spread.data() + 3 * c; }, score_out.mean, score_out.m2);
    } else if (score_out.m2 != nullptr) {
        WeightedSumsOut w{nullptr, nullptr, score_out.mean, score_out.m2};
        weighted_sums_impl(threads, score, n, nullptr, 0, true, w);
    }
}

// Counts of rows and of 0/1 cells are whole numbers, and so are the sums of integer
// values: those accumulate in integers (exact, and without the latency of floating
// additions), the sums of real values in doubles.
template <class V, class L>
void code_counts_impl(Threads threads, const std::int64_t* codes, std::size_t n, std::size_t n_codes, const V* values,
                      const L* labels, bool strict, CodeCountsOut out) {
    if (std::is_integral<V>::value || labels) {
        if (code_counts_pass<std::int64_t>(threads, codes, n, n_codes, values, labels, strict, out)) return;
    }
    code_counts_pass<double>(threads, codes, n, n_codes, values, labels, strict, out);
}

}  // namespace

void code_counts(const std::int64_t* codes, std::size_t n, std::size_t n_codes, const double* values,
                 const double* labels, bool strict, CodeCountsOut out) {
    const Threads threads = Threads::current();
    code_counts_impl(threads, codes, n, n_codes, values, labels, strict, out);
}

void code_counts(const std::int64_t* codes, std::size_t n, std::size_t n_codes, const std::int64_t* values,
                 const std::int64_t* labels, bool strict, CodeCountsOut out) {
    const Threads threads = Threads::current();
    code_counts_impl(threads, codes, n, n_codes, values, labels, strict, out);
}

void code_counts_two(const std::int64_t* codes, std::size_t n, std::size_t n_codes, const double* pred,
                     const double* labels, const double* score, bool strict, CodeCountsOut cells,
                     CodeCountsOut scores) {
    code_counts_two_impl(Threads::current(), codes, n, n_codes, pred, labels, score, strict, cells, scores);
}

void code_counts_two(const std::int64_t* codes, std::size_t n, std::size_t n_codes, const std::int64_t* pred,
                     const std::int64_t* labels, const double* score, bool strict, CodeCountsOut cells,
                     CodeCountsOut scores) {
    code_counts_two_impl(Threads::current(), codes, n, n_codes, pred, labels, score, strict, cells, scores);
}

void weighted_sums(const double* x, std::size_t n, const double* const* w, std::size_t k,
                   bool spread, WeightedSumsOut out) {
    const Threads threads = Threads::current();
    weighted_sums_impl(threads, x, n, w, k, spread, out);
}

void weighted_sums(const std::int64_t* x, std::size_t n, const double* const* w, std::size_t k,
                   bool spread, WeightedSumsOut out) {
    const Threads threads = Threads::current();
    weighted_sums_impl(threads, x, n, w, k, spread, out);
}

void fairness_sums(const SumsColumn* columns, std::size_t m, const double* y_true, const double* y_pred,
                   std::size_t n, const double* const* w, std::size_t k, const WeightedSumsOut* sums,
                   const WeightedConfusionOut* cells) {
    fairness_sums_impl(Threads::current(), columns, m, y_true, y_pred, n, w, k, sums, cells);
}

void fairness_sums(const SumsColumn* columns, std::size_t m, const std::int64_t* y_true, const std::int64_t* y_pred,
                   std::size_t n, const double* const* w, std::size_t k, const WeightedSumsOut* sums,
                   const WeightedConfusionOut* cells) {
    fairness_sums_impl(Threads::current(), columns, m, y_true, y_pred, n, w, k, sums, cells);
}

void weighted_confusion(const double* y_true, const double* y_pred, std::size_t n,
                        const double* const* w, std::size_t k, WeightedConfusionOut out) {
    const Threads threads = Threads::current();
    weighted_confusion_impl(threads, y_true, y_pred, n, w, k, out);
}

void weighted_confusion(const std::int64_t* y_true, const std::int64_t* y_pred, std::size_t n,
                        const double* const* w, std::size_t k, WeightedConfusionOut out) {
    const Threads threads = Threads::current();
    weighted_confusion_impl(threads, y_true, y_pred, n, w, k, out);
}

namespace {

// pro / ref of a pair's values, NaN unless ref > 0
inline double pair_ratio(double pro, double ref) {
    return ref > 0 ? pro / ref : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

void code_set_values(const SetValuesIn& in, const SetValueKind* kinds, std::size_t n_kinds, double* out,
                     std::int64_t* warnings) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::size_t n_sets = in.n_sets, n_pairs = n_sets / 2;
    bool want_air = false, want_cells = false, want_scores = false;
    for (std::size_t k = 0; k < n_kinds; ++k) {
        want_air |= kinds[k] == SetValueKind::AIR;
        want_cells |= kinds[k] == SetValueKind::PR || kinds[k] == SetValueKind::RR;
        want_scores |= kinds[k] == SetValueKind::SMD;
    }
    // every set's statistics: the sums over its codes, from 0.0 and left to right
    std::vector<double> air(want_air ? 2 * n_sets : 0), cells(want_cells ? 4 * n_sets : 0),
        scores(want_scores ? 2 * n_sets : 0);
    const std::int64_t* code = in.flat;
    for (std::size_t j = 0; j < n_sets; ++j) {
        double a0 = 0.0, a1 = 0.0, c0 = 0.0, c1 = 0.0, c2 = 0.0, c3 = 0.0, s0 = 0.0, s1 = 0.0;
        const std::int64_t* end = code + in.lengths[j];
        for (; code < end; ++code) {
            if (*code < 0) continue;
            const std::size_t c = static_cast<std::size_t>(*code);
            if (want_air) {
                const double rows = static_cast<double>(in.rows[c]);
                a0 += rows;
                a1 += in.favorable_zero ? rows - in.sum[c] : in.sum[c];
            }
            if (want_cells) {
                c0 += in.cells[4 * c];
                c1 += in.cells[4 * c + 1];
                c2 += in.cells[4 * c + 2];
                c3 += in.cells[4 * c + 3];
            }
            if (want_scores) {
                s0 += static_cast<double>(in.score_rows[c]);
                s1 += in.score_sum[c];
            }
        }
        if (want_air) {
            air[2 * j] = a0;
            air[2 * j + 1] = a1;
        }
        if (want_cells) {
            cells[4 * j] = c0;
            cells[4 * j + 1] = c1;
            cells[4 * j + 2] = c2;
            cells[4 * j + 3] = c3;
        }
        if (want_scores) {
            scores[2 * j] = s0;
            scores[2 * j + 1] = s1;
        }
    }
    auto mean = [&](const std::vector<double>& t, std::size_t j) {
        return t[2 * j] > 0 ? t[2 * j + 1] / t[2 * j] : nan;
    };
    for (std::size_t k = 0; k < n_kinds; ++k) {
        double* row = out + k * n_pairs;
        warnings[k] = 0;
        switch (kinds[k]) {
            case SetValueKind::AIR:
                for (std::size_t i = 0; i < n_pairs; ++i) row[i] = pair_ratio(mean(air, 2 * i), mean(air, 2 * i + 1));
                break;
            case SetValueKind::SMD:
                for (std::size_t i = 0; i < n_pairs; ++i) {
                    if (!(in.spread > 0)) {
                        row[i] = nan;
                        continue;
                    }
                    const double pro = mean(scores, 2 * i), ref = mean(scores, 2 * i + 1);
                    row[i] = (in.favorable_zero ? ref - pro : pro - ref) / in.spread * 100.0;
                }
                break;
            case SetValueKind::PR:
            case SetValueKind::RR: {
                const bool precision = kinds[k] == SetValueKind::PR;
                auto rate = [&](std::size_t j) {
                    const double* c = cells.data() + 4 * j;
                    double tp = c[0], fp = c[1], fn = c[2];
                    const double tn = c[3];
                    const double total = tp + fp + fn + tn;
                    if (in.favorable_zero) {
                        const double old_fp = fp;
                        tp = tn;
                        fp = fn;
                        fn = old_fp;
                    }
                    const double den = precision ? tp + fp : tp + fn;
                    if (!(total > 0)) return nan;
                    if (den == 0) {
                        ++warnings[k];
                        return 0.0;
                    }
                    return tp / den;
                };
                for (std::size_t i = 0; i < n_pairs; ++i) {
                    const double pro = rate(2 * i);
                    row[i] = pair_ratio(pro, rate(2 * i + 1));
                }
                break;
            }
        }
    }
}

}  // namespace qx
