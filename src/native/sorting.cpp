/*
 * Sorts 64-bit keys by 8-bit digits from the lowest up, alone or together with the index that
 * tells where each one came from. argsort_f64 turns doubles into keys and starts the index as 0,
 * 1, 2 and so on, while sort_keys takes its keys as they are. Larger inputs of both go to
 * radix_sort, which stays on one thread when the work fits a single chunk and otherwise lets
 * radix_pass split a digit among the chunks. The passes read one buffer and write the other in
 * turn, so an odd number of them ends in the temporary buffer and is copied back.
 */
#include "sorting.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "parallel.hpp"

namespace qx {

namespace {

constexpr int kBits = 8;
constexpr std::size_t kRadix = std::size_t{1} << kBits;
// Rounded up so that the digits cover the whole 64-bit key: (64 + 8 - 1) / 8 = 71 / 8 = 8.
constexpr int kPasses = (64 + kBits - 1) / kBits;  // 6
constexpr std::size_t kGrain = 1 << 16;
constexpr std::size_t kMaxChunks = 64;

// Digits count from the lowest bits: digit(0x1234, 0) is 0x34 and digit(0x1234, 1) is 0x12.
inline std::size_t digit(std::uint64_t k, int pass) {
    return static_cast<std::size_t>((k >> (pass * kBits)) & (kRadix - 1));
}

using Histogram = std::array<std::uint32_t, kRadix>;

// One LSD pass of (key, index) pairs or keys alone from src to dst, by chunks: every chunk
// counts its digits, then writes its elements at its own positions.
template <bool WithIndex>
void radix_pass(Threads threads, const std::uint64_t* src_k, const std::int64_t* src_i, std::uint64_t* dst_k,
                std::int64_t* dst_i, std::size_t n, int pass, std::size_t chunks,
                std::vector<Histogram>& hist) {
    parallel_chunks(threads, n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        Histogram& h = hist[c];
        h.fill(0);
        for (std::size_t i = b; i < e; ++i) h[digit(src_k[i], pass)] += 1;
    });
    // positions: digit-major, chunk-minor
    std::uint32_t acc = 0;
    // Turns the counts into start positions. If two chunks hold digit 0 two and three times, chunk
    // 0 starts it at 0, chunk 1 at 2, and digit 1 starts at 5. Earlier chunks come first within a
    // digit, which keeps the pass stable. Positions have 32 bits, so n must stay below 2^32.
    for (std::size_t d = 0; d < kRadix; ++d) {
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::uint32_t k = hist[c][d];
            hist[c][d] = acc;
            acc += k;
        }
    }
    // Needs the same split as the counting call, because a chunk has room just for the elements it
    // counted. No two chunks share a slot, so the writes need no lock.
    parallel_chunks(threads, n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        Histogram& pos = hist[c];
        for (std::size_t i = b; i < e; ++i) {
            const std::uint64_t k = src_k[i];
            const std::uint32_t p = pos[digit(k, pass)]++;
            dst_k[p] = k;
            if (WithIndex) dst_i[p] = src_i[i];
        }
    });
}

// The passes whose digit is not the same for every key.
std::vector<int> needed_passes(Threads threads, const std::uint64_t* keys, std::size_t n) {
    std::uint64_t all_and = ~std::uint64_t{0}, all_or = 0;
    const std::size_t chunks = fixed_chunk_count(n, kGrain, kMaxChunks);
    std::vector<std::uint64_t> ands(chunks, ~std::uint64_t{0}), ors(chunks, 0);
    parallel_chunks(threads, n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        std::uint64_t a = ~std::uint64_t{0}, o = 0;
        for (std::size_t i = b; i < e; ++i) {
            a &= keys[i];
            o |= keys[i];
        }
        ands[c] = a;
        ors[c] = o;
    });
    for (std::size_t c = 0; c < chunks; ++c) {
        all_and &= ands[c];
        all_or |= ors[c];
    }
    // For the keys 0x0105 and 0x0205 the and is 0x0005 and the or is 0x0305, so differ is 0x0300
    // and pass 0 can be left out.
    const std::uint64_t differ = all_and ^ all_or;  // bits that are not the same everywhere
    std::vector<int> passes;
    for (int p = 0; p < kPasses; ++p)
        if ((differ >> (p * kBits)) & (kRadix - 1)) passes.push_back(p);
    return passes;
}

// All passes on one thread: the digit counts of every pass from one read of the keys.
template <bool WithIndex>
void radix_sort_serial(std::uint64_t* keys, std::int64_t* index, std::uint64_t* keys_tmp,
                       std::int64_t* index_tmp, std::size_t n) {
    std::vector<Histogram> hist(kPasses);
    for (auto& h : hist) h.fill(0);
    // Passes reorder the keys without changing them, so counts taken once hold for the later
    // passes too.
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t k = keys[i];
        for (int p = 0; p < kPasses; ++p) hist[p][digit(k, p)] += 1;
    }
    std::uint64_t* sk = keys;
    std::uint64_t* dk = keys_tmp;
    std::int64_t* si = index;
    std::int64_t* di = index_tmp;
    for (int p = 0; p < kPasses; ++p) {
        Histogram& h = hist[p];
        // keys holds the full set before each pass, perhaps reordered, so its first key can stand
        // for the rest; n must not be 0.
        if (h[digit(keys[0], p)] == n) continue;  // every key has this digit
        std::uint32_t acc = 0;
        for (std::size_t d = 0; d < kRadix; ++d) {
            const std::uint32_t c = h[d];
            h[d] = acc;
            acc += c;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t k = sk[i];
            const std::uint32_t q = h[digit(k, p)]++;
            dk[q] = k;
            if (WithIndex) di[q] = si[i];
        }
        std::swap(sk, dk);
        std::swap(si, di);
    }
    if (sk != keys) {
        std::memcpy(keys, sk, n * sizeof(std::uint64_t));
        if (WithIndex) std::memcpy(index, si, n * sizeof(std::int64_t));
    }
}

template <bool WithIndex>
void radix_sort(Threads threads, std::uint64_t* keys, std::int64_t* index, std::uint64_t* keys_tmp, std::int64_t* index_tmp,
                std::size_t n) {
    // The sorted order is unique, so the chunks may follow the thread count.
    const std::size_t chunks = std::min(kMaxChunks, chunk_count(threads, n, kGrain));
    if (chunks <= 1) {
        radix_sort_serial<WithIndex>(keys, index, keys_tmp, index_tmp, n);
        return;
    }
    // An empty list means that all keys are equal: nothing moves and the index keeps its order.
    const std::vector<int> passes = needed_passes(threads, keys, n);
    std::vector<Histogram> hist(chunks);
    std::uint64_t* sk = keys;
    std::uint64_t* dk = keys_tmp;
    std::int64_t* si = index;
    std::int64_t* di = index_tmp;
    for (int p : passes) {
        radix_pass<WithIndex>(threads, sk, si, dk, di, n, p, chunks, hist);
        std::swap(sk, dk);
        std::swap(si, di);
    }
    if (sk != keys) {
        parallel_chunks(threads, n, chunks, [&](std::size_t, std::size_t b, std::size_t e) {
            std::memcpy(keys + b, sk + b, (e - b) * sizeof(std::uint64_t));
            if (WithIndex) std::memcpy(index + b, si + b, (e - b) * sizeof(std::int64_t));
        });
    }
}

}  // namespace

void argsort_f64(const double* values, std::size_t n, std::int64_t stride, std::int64_t* order) {
    const Threads threads = Threads::current();
    if (n == 0) return;
    std::unique_ptr<std::uint64_t[]> keys(new std::uint64_t[n]), keys_tmp(new std::uint64_t[n]);
    std::unique_ptr<std::int64_t[]> index_tmp(new std::int64_t[n]);
    const std::size_t chunks = fixed_chunk_count(n, kGrain, kMaxChunks);
    parallel_chunks(threads, n, chunks, [&](std::size_t, std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            // The offset is a signed product, so a negative stride walks backwards from values.
            keys[i] = sort_key(values[static_cast<std::int64_t>(i) * stride]);
            // The stable passes carry these positions along, which leaves tied values in ascending
            // position.
            order[i] = static_cast<std::int64_t>(i);
        }
    });
    radix_sort<true>(threads, keys.get(), order, keys_tmp.get(), index_tmp.get(), n);
}

void sort_keys(std::uint64_t* keys, std::size_t n, std::uint64_t* scratch) {
    const Threads threads = Threads::current();
    if (n < 2) return;
    // std::sort is not stable, but equal keys without an index cannot be told apart. scratch is
    // not touched on this path.
    if (n <= 256) {
        std::sort(keys, keys + n);
        return;
    }
    radix_sort<false>(threads, keys, nullptr, scratch, nullptr, n);
}

}  // namespace qx
