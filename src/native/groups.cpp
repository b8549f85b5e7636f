#include "groups.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "parallel.hpp"
#include "scratch.hpp"

#if defined(__linux__)
#include <sys/mman.h>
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
// zeroes it itself, on the thread that then fills it (the block: ScratchBlock).
template <class T>
class ChunkScratch {
public:
    ChunkScratch(std::size_t chunks, std::size_t stride)
        : block_(std::max<std::size_t>(1, chunks * stride) * sizeof(T)), data_(static_cast<T*>(block_.data())),
          stride_(stride) {}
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
    ScratchBlock block_;
    T* data_;
    std::size_t stride_;
};

[[noreturn]] __attribute__((noinline, cold)) void bad_code(std::int64_t code, std::int64_t n_groups) {
    throw std::out_of_range("group code " + std::to_string(code) + " is not below n_groups=" +
                            std::to_string(n_groups));
}

[[noreturn]] __attribute__((noinline, cold)) void codes_changed() {
    throw std::runtime_error("the group codes changed while the kernel read them");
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

// Groups of one block: its four cells per group fit in a core's own cache.
constexpr std::size_t kBlockGroups = 8192;

// group_confusion for many groups.  Every chunk's rows are first sorted out by block of
// groups (a counting pass over the codes, then (cell, weight) pairs written block by
// block), and each block then adds up its rows in its own cache-resident cells: no
// scattered adds over the cells of all groups, no per-chunk copies of all of them.  The
// sums are those of the plain road, bit for bit: per chunk the rows in row order from
// zero, then the chunks' sums in chunk order.
void confusion_by_blocks(Threads threads, const std::int64_t* codes, std::size_t n, const double* y_true,
                         const double* y_pred, const double* w, std::int64_t n_groups,
                         std::size_t chunks, GroupConfusionOut out) {
    const std::size_t g = static_cast<std::size_t>(n_groups);
    const std::size_t blocks = (g + kBlockGroups - 1) / kBlockGroups;
    std::vector<std::size_t> hist(chunks * blocks, 0);
    parallel_chunks(threads, n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        std::size_t* h = hist.data() + c * blocks;
        for (std::size_t i = b; i < e; ++i) {
            const std::int64_t k = codes[i];
            if (k < 0) continue;
            check_code(k, n_groups);
            h[static_cast<std::size_t>(k) / kBlockGroups] += 1;
        }
    });
    // the rows of block bl from chunk c go to [start[bl * chunks + c], start[bl * chunks + c + 1])
    std::vector<std::size_t> start(chunks * blocks + 1, 0);
    std::size_t total = 0;
    for (std::size_t bl = 0; bl < blocks; ++bl) {
        for (std::size_t c = 0; c < chunks; ++c) {
            start[bl * chunks + c] = total;
            total += hist[c * blocks + bl];
        }
    }
    start[chunks * blocks] = total;
    // a row with a NaN goes to a spare cell past the block's own
    constexpr std::uint32_t kSpare = 4 * kBlockGroups;
    std::unique_ptr<std::uint32_t[]> cell(new std::uint32_t[std::max<std::size_t>(total, 1)]);
    std::unique_ptr<double[]> weight(new double[std::max<std::size_t>(total, 1)]);
    parallel_chunks(threads, n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        std::vector<std::size_t> pos(blocks);
        for (std::size_t bl = 0; bl < blocks; ++bl) pos[bl] = start[bl * chunks + c];
        std::uint32_t* cells = cell.get();
        double* weights = weight.get();
        for (std::size_t i = b; i < e; ++i) {
            const std::int64_t k = codes[i];
            if (k < 0) continue;
            const double wi = w ? w[i] : 1.0;
            const double t = y_true[i], p = y_pred[i];
            const bool skip = std::isnan(wi) | std::isnan(t) | std::isnan(p);
            const std::size_t bl = static_cast<std::size_t>(k) / kBlockGroups;
            const std::uint32_t local = static_cast<std::uint32_t>(static_cast<std::size_t>(k) - bl * kBlockGroups);
            // [tp, fp, fn, tn] by arithmetic: no branch on the (unpredictable) labels
            const std::uint32_t slot = 2 * static_cast<std::uint32_t>(p == 0.0) + static_cast<std::uint32_t>(t == 0.0);
            // the codes are read a second time: one another thread changed since the count
            // must not write outside its block's run
            check_code(k, n_groups);
            if (pos[bl] >= start[bl * chunks + c + 1]) codes_changed();
            const std::size_t at = pos[bl]++;
            cells[at] = skip ? kSpare : 4 * local + slot;
            weights[at] = wi;
        }
        for (std::size_t bl = 0; bl < blocks; ++bl) {
            if (pos[bl] != start[bl * chunks + c + 1]) codes_changed();
        }
    });
    parallel_tasks(threads, blocks, [&](std::size_t, std::size_t bl) {
        const std::size_t first = bl * kBlockGroups;
        const std::size_t count = std::min(kBlockGroups, g - first);
        std::vector<double> sum(kSpare + 1, 0.0), part(kSpare + 1, 0.0);
        const std::uint32_t* cells = cell.get();
        const double* weights = weight.get();
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::size_t from = start[bl * chunks + c], to = start[bl * chunks + c + 1];
            double* acc = part.data();
            for (std::size_t at = from; at < to; ++at) acc[cells[at]] += weights[at];
            // the chunk's sums into the totals and its cells back to zero, touching only its
            // own cells (a cell met again adds a zero: the totals, never -0, do not change)
            for (std::size_t at = from; at < to; ++at) {
                sum[cells[at]] += acc[cells[at]];
                acc[cells[at]] = 0.0;
            }
        }
        for (std::size_t j = 0; j < count; ++j) {
            out.tp[first + j] = sum[4 * j];
            out.fp[first + j] = sum[4 * j + 1];
            out.fn[first + j] = sum[4 * j + 2];
            out.tn[first + j] = sum[4 * j + 3];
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
    if (chunks == 1) {
        // one chunk (more groups than rows to spread): straight into the outputs, zero on
        // entry (fresh pages, touched only where a row lands)
        double* cells[4] = {out.tp, out.fp, out.fn, out.tn};
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t k = codes[i];
            if (k < 0) continue;
            check_code(k, n_groups);
            const double wi = w ? w[i] : 1.0;
            const double t = y_true[i], p = y_pred[i];
            if (std::isnan(wi) || std::isnan(t) || std::isnan(p)) continue;
            // [tp, fp, fn, tn] by arithmetic: no branch on the (unpredictable) labels
            const std::size_t slot = 2 * static_cast<std::size_t>(p == 0.0) + static_cast<std::size_t>(t == 0.0);
            cells[slot][k] += wi;
        }
        return;
    }
    if (g >= 2 * kBlockGroups) {
        confusion_by_blocks(threads, codes, n, y_true, y_pred, w, n_groups, chunks, out);
        return;
    }
    // Four counters per group, laid out [tp, fp, fn, tn].
    ChunkScratch<double> parts(chunks, 4 * g);

    parallel_chunks(threads, n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        double* acc = parts.fresh(c);
        for (std::size_t i = b; i < e; ++i) {
            const std::int64_t k = codes[i];
            if (k < 0) continue;
            check_code(k, n_groups);
            const double wi = w ? w[i] : 1.0;
            const double t = y_true[i], p = y_pred[i];
            if (std::isnan(wi) || std::isnan(t) || std::isnan(p)) continue;
            // [tp, fp, fn, tn] by arithmetic: no branch on the (unpredictable) labels
            const std::size_t slot = 2 * static_cast<std::size_t>(p == 0.0) + static_cast<std::size_t>(t == 0.0);
            acc[4 * k + slot] += wi;
        }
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

// The spread of the values of one chunk: (rows, mean, M2), two passes over them.
template <class T>
void chunk_spread(const T* x, std::size_t b, std::size_t e, double* acc) {
    if (e <= b) return;
    double s = 0.0;
    for (std::size_t i = b; i < e; ++i) s += static_cast<double>(x[i]);
    const double m = s / static_cast<double>(e - b);
    double m2 = 0.0;
    for (std::size_t i = b; i < e; ++i) {
        const double d = static_cast<double>(x[i]) - m;
        m2 += d * d;
    }
    acc[0] = static_cast<double>(e - b);
    acc[1] = m;
    acc[2] = m2;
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

template <class T>
void weighted_sums_impl(Threads threads, const T* x, std::size_t n, const double* const* w, std::size_t k,
                        bool spread, WeightedSumsOut out) {
    const std::size_t chunks = chunks_for(n, 2 * k + 3);
    // Per chunk: k weight sums, k weighted sums, then row count, mean and M2 of x.
    const std::size_t stride = 2 * k + 3;
    std::vector<double> parts(chunks * stride, 0.0);

    parallel_chunks(threads, n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        double* acc = parts.data() + c * stride;
        for (std::size_t j = 0; j < k; ++j) {
            const double* wj = w[j];
            double sw = 0.0, swx = 0.0;
            for (std::size_t i = b; i < e; ++i) {
                sw += wj[i];
                swx += wj[i] * static_cast<double>(x[i]);
            }
            acc[j] = sw;
            acc[k + j] = swx;
        }
        if (spread) chunk_spread(x, b, e, acc + 2 * k);
    });

    for (std::size_t j = 0; j < k; ++j) {
        double sw = 0.0, swx = 0.0;
        for (std::size_t c = 0; c < chunks; ++c) {
            sw += parts[c * stride + j];
            swx += parts[c * stride + k + j];
        }
        out.weight[j] = sw;
        out.sum[j] = swx;
    }
    if (spread) merge_spread(chunks, [&](std::size_t c) { return parts.data() + c * stride + 2 * k; }, out.mean, out.m2);
}

template <class T>
void weighted_confusion_impl(Threads threads, const T* y_true, const T* y_pred, std::size_t n,
                             const double* const* w, std::size_t k, WeightedConfusionOut out) {
    const std::size_t chunks = chunks_for(n, 5 * k + 1);
    // Per chunk: [tp, fp, fn, tn] for each weight vector, the non-finite weight counts,
    // then the count of rows with labels outside {0, 1}.
    const std::size_t stride = 5 * k + 1;
    std::vector<double> parts(chunks * stride, 0.0);

    parallel_chunks(threads, n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        double* acc = parts.data() + c * stride;
        std::int64_t invalid = 0;
        for (std::size_t i = b; i < e; ++i) {
            const T t = y_true[i], p = y_pred[i];
            invalid += !(((t == T(0)) | (t == T(1))) & ((p == T(0)) | (p == T(1))));
        }
        acc[5 * k] = static_cast<double>(invalid);
        for (std::size_t j = 0; j < k; ++j) {
            const double* wj = w[j];
            double tp = 0.0, fp = 0.0, fn = 0.0, tn = 0.0;
            std::int64_t nonfinite = 0;
            for (std::size_t i = b; i < e; ++i) {
                const double t = static_cast<double>(y_true[i]), p = static_cast<double>(y_pred[i]);
                const double wi = wj[i];
                nonfinite += !std::isfinite(wi);
                // Branch-free cells for 0/1 labels.
                const double wp = wi * p, wq = wi - wp;
                tp += wp * t;
                fp += wp - wp * t;
                fn += wq * t;
                tn += wq - wq * t;
            }
            acc[4 * j] = tp;
            acc[4 * j + 1] = fp;
            acc[4 * j + 2] = fn;
            acc[4 * j + 3] = tn;
            acc[4 * k + j] = static_cast<double>(nonfinite);
        }
    });

    std::int64_t invalid = 0;
    for (std::size_t c = 0; c < chunks; ++c) invalid += static_cast<std::int64_t>(parts[c * stride + 5 * k]);
    out.invalid[0] = invalid;
    for (std::size_t j = 0; j < k; ++j) {
        double s[4] = {0, 0, 0, 0};
        std::int64_t nonfinite = 0;
        for (std::size_t c = 0; c < chunks; ++c) {
            const double* acc = parts.data() + c * stride;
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

struct CodeTally {
    std::int64_t invalid = 0, nonfinite = 0;
    double biggest = 0.0;
};

// The rows [b, e) of code_counts into `acc`; every bound is a parameter (a register), not
// a captured reference the accumulator stores might alias.
template <bool Labels, class Acc, class V, class L>
CodeTally count_rows(const std::int64_t* codes, const V* values, const L* labels, std::size_t b, std::size_t e,
                     std::size_t n_codes, bool strict, Acc* acc) {
    constexpr std::size_t width = Labels ? 4 : 2;
    const std::int64_t top = static_cast<std::int64_t>(n_codes);
    CodeTally t;
    std::int64_t invalid = 0, nonfinite = 0;
    double big = 0.0;
    for (std::size_t i = b; i < e; ++i) {
        const V raw = values[i];
        const double v = static_cast<double>(raw);
        nonfinite += !std::isfinite(v);
        const std::int64_t k = codes[i];
        if (k < 0 || (!strict && k >= top)) continue;
        check_code(k, top);
        Acc* a = acc + width * static_cast<std::size_t>(k);
        if (Labels) {
            const L lab = labels[i];
            // (bitwise, not short-circuit: no branch on the labels)
            const bool ok = ((lab == L(0)) | (lab == L(1))) & ((v == 0.0) | (v == 1.0));
            invalid += !ok;
            // cells [tp, fp, fn, tn], by arithmetic: no branch on the labels
            const std::size_t cell = 2 * static_cast<std::size_t>(v != 1.0) + static_cast<std::size_t>(lab != L(1));
            a[cell] += static_cast<Acc>(ok);
        } else {
            a[0] += Acc(1);
            a[1] += static_cast<Acc>(raw);
            const double size = std::fabs(v);
            big = size > big ? size : big;
        }
    }
    t.invalid = invalid;
    t.nonfinite = nonfinite;
    t.biggest = big;
    return t;
}

template <class Acc, class V, class L>
bool code_counts_pass(Threads threads, const std::int64_t* codes, std::size_t n, std::size_t n_codes, const V* values,
                      const L* labels, bool strict, CodeCountsOut out) {
    // per chunk and code: rows and the sum of the values, or (with labels) tp, fp, fn, tn
    // alone (rows and sums follow from them); per chunk: the rows outside {0, 1}, the
    // non-finite values and the largest size of a value
    const std::size_t width = labels ? 4 : 2;
    const std::size_t chunks = chunks_for(n, width * n_codes);
    const std::size_t stride = width * n_codes;
    ChunkScratch<Acc> parts(chunks, stride);
    std::vector<std::int64_t> invalid_of(chunks, 0), nonfinite_of(chunks, 0);
    std::vector<double> biggest(chunks, 0.0);
    // the spread of the values in the same pass when its chunks are those of weighted_sums
    const bool spread_here = out.m2 != nullptr && chunks == chunks_for(n, 3);
    std::vector<double> spread(spread_here ? 3 * chunks : 0, 0.0);
    parallel_chunks(threads, n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        CodeTally t = labels ? count_rows<true, Acc>(codes, values, labels, b, e, n_codes, strict, parts.fresh(c))
                             : count_rows<false, Acc>(codes, values, labels, b, e, n_codes, strict, parts.fresh(c));
        invalid_of[c] = t.invalid;
        nonfinite_of[c] = t.nonfinite;
        biggest[c] = t.biggest;
        if (spread_here) chunk_spread(values, b, e, spread.data() + 3 * c);
    });
    if (std::is_integral<Acc>::value && !labels) {
        // integer sums stay exact unless the values could carry them past 2^62
        for (std::size_t c = 0; c < chunks; ++c)
            if (biggest[c] * static_cast<double>(n) >= 4.6e18) return false;
    }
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
    if (spread_here) {
        merge_spread(chunks, [&](std::size_t c) { return spread.data() + 3 * c; }, out.mean, out.m2);
    } else if (out.m2 != nullptr) {
        WeightedSumsOut w{nullptr, nullptr, out.mean, out.m2};
        weighted_sums_impl(threads, values, n, nullptr, 0, true, w);
    }
    return true;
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

}  // namespace qx
