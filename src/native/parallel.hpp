// Small fork-join helper for the kernels.
//
// The kernels run beside LightGBM, XGBoost and PyTorch, which each bring their own
// OpenMP runtime; plain std::thread keeps us out of their way.  Work is split into
// contiguous chunks, one per worker, and each worker gets its chunk index so that
// it can fill a private accumulator that the caller reduces afterwards.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace qx {

// Number of worker threads to use; QUORIX_NUM_THREADS overrides the hardware count.
inline std::size_t max_threads() {
    static const std::size_t n = [] {
        if (const char* env = std::getenv("QUORIX_NUM_THREADS")) {
            long v = std::strtol(env, nullptr, 10);
            if (v > 0) return static_cast<std::size_t>(v);
        }
        unsigned hc = std::thread::hardware_concurrency();
        return static_cast<std::size_t>(hc == 0 ? 1 : hc);
    }();
    return n;
}

// How many chunks to cut `n` items into when each chunk should hold at least `grain` items.
inline std::size_t chunk_count(std::size_t n, std::size_t grain) {
    if (n == 0) return 1;
    std::size_t by_grain = (n + grain - 1) / grain;
    return std::max<std::size_t>(1, std::min(max_threads(), by_grain));
}

// Calls fn(chunk, begin, end) for `chunks` contiguous slices of [0, n).  The first
// exception thrown by any worker is rethrown on the calling thread.
template <class Fn>
void parallel_chunks(std::size_t n, std::size_t chunks, Fn&& fn) {
    if (chunks <= 1) {
        fn(std::size_t{0}, std::size_t{0}, n);
        return;
    }
    std::vector<std::thread> workers;
    workers.reserve(chunks - 1);
    std::exception_ptr error;
    std::mutex error_mutex;
    auto run = [&](std::size_t c) {
        std::size_t begin = n * c / chunks;
        std::size_t end = n * (c + 1) / chunks;
        try {
            fn(c, begin, end);
        } catch (...) {
            std::lock_guard<std::mutex> lock(error_mutex);
            if (!error) error = std::current_exception();
        }
    };
    for (std::size_t c = 1; c < chunks; ++c) workers.emplace_back(run, c);
    run(0);
    for (auto& w : workers) w.join();
    if (error) std::rethrow_exception(error);
}

// Calls fn(i) for every i in [0, n), spread over the workers; for loops whose
// iterations are independent and roughly of the same cost (one per feature, say).
template <class Fn>
void parallel_for(std::size_t n, Fn&& fn, std::size_t grain = 1) {
    parallel_chunks(n, chunk_count(n, grain), [&](std::size_t, std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) fn(i);
    });
}

}  // namespace qx
