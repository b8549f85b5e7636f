// Scratch blocks that outlive the call: a kernel called again and again on the same sizes
// finds its block faulted in already, instead of having the system hand out (and zero)
// fresh pages for it every time, which can cost as much as the kernel's own work.
//
// ScratchBlock(bytes) is uninitialised memory of at least `bytes`.  Blocks of 1 MiB and
// more come from a small process-wide cache (up to four blocks of at most 32 MiB are kept,
// the largest ones) and go back to it when the ScratchBlock is destroyed.
//
// A new block of a size the cache keeps is backed by huge pages where the system allows,
// so that many threads touching it at once do not queue for thousands of page faults; it
// pays that first touch once for the many calls that reuse it.  A larger block is fresh
// memory at every call: it takes plain pages, since each huge page asks the system for
// 2 MiB of contiguous free memory, which on a busy machine with fragmented memory means
// reclaiming and compacting memory inside the page fault, for far longer than faulting in
// plain pages.  A forked child advises no huge pages at all: its blocks are all fresh, it
// rarely lives long enough to reuse them, and a stall there holds up whoever waits for it
// (the blocks it inherited from the parent keep theirs).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>

#include <pthread.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace qx {

// blocks from this size on go through the cache
constexpr std::size_t kCachedBytes = std::size_t{1} << 20;
// the largest block the cache keeps
constexpr std::size_t kKeptBytes = std::size_t{32} << 20;

namespace detail {

class BlockCache {
public:
    static BlockCache& get() {
        static BlockCache* cache = make();  // never destroyed (used up to exit)
        return *cache;
    }
    // the smallest kept block of at least `bytes`, or null; its capacity in `capacity`
    void* take(std::size_t bytes, std::size_t& capacity) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t best = kSlots;
        for (std::size_t i = 0; i < kSlots; ++i) {
            if (block_[i] && capacity_[i] >= bytes && (best == kSlots || capacity_[i] < capacity_[best])) best = i;
        }
        if (best == kSlots) return nullptr;
        void* b = block_[best];
        capacity = capacity_[best];
        block_[best] = nullptr;
        capacity_[best] = 0;
        return b;
    }
    // keeps the block in place of an empty slot or of a smaller one (freed), else frees it
    void give(void* block, std::size_t capacity) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (capacity <= kKeep) {
                std::size_t low = 0;
                for (std::size_t i = 1; i < kSlots; ++i) {
                    if (capacity_[i] < capacity_[low]) low = i;
                }
                if (capacity > capacity_[low]) {
                    std::swap(block, block_[low]);
                    std::swap(capacity, capacity_[low]);
                }
            }
        }
        std::free(block);
    }

    // Whether this process advises its new kept blocks onto huge pages (not a forked child).
    bool huge_pages() const { return huge_pages_; }

private:
    // A fork() while another thread holds the mutex would leave the child's copy locked
    // for good (that thread does not exist there): the forking thread holds it across the
    // fork, and the child starts with a fresh one (the kept blocks stay valid there).
    static BlockCache* make() {
        auto* cache = new BlockCache();
        pthread_atfork([] { get().mutex_.lock(); }, [] { get().mutex_.unlock(); }, [] {
            new (&get().mutex_) std::mutex();
            get().huge_pages_ = false;  // the child has one thread yet
        });
        return cache;
    }

    static constexpr std::size_t kSlots = 4;
    static constexpr std::size_t kKeep = kKeptBytes;
    std::mutex mutex_;
    bool huge_pages_ = true;  // written only in a forked child before it has other threads
    void* block_[kSlots] = {nullptr, nullptr, nullptr, nullptr};
    std::size_t capacity_[kSlots] = {0, 0, 0, 0};
};

// Made while the library loads, on one thread. Made lazily, a fork() while another thread
// was making it would leave the child waiting for good on the half-made cache at its first
// block (and without the fork handlers).
inline BlockCache& block_cache_at_load = BlockCache::get();

}  // namespace detail

// A block of at least `bytes` (a multiple of 2 MiB) for memory that should come from the
// cache when it can: its capacity (for give) in `capacity`.  A new one is on huge pages
// where they pay (see the top of this file).
inline void* cached_block(std::size_t bytes, std::size_t& capacity) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    detail::BlockCache& cache = detail::BlockCache::get();
    void* data = cache.take(rounded, capacity);
    if (!data) {
        data = std::aligned_alloc(kHuge, rounded);
        capacity = rounded;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (data && rounded <= kKeptBytes && cache.huge_pages()) madvise(data, rounded, MADV_HUGEPAGE);
#endif
    }
    return data;
}

inline void return_block(void* data, std::size_t capacity) { detail::BlockCache::get().give(data, capacity); }

class ScratchBlock {
public:
    explicit ScratchBlock(std::size_t bytes) {
        bytes = std::max<std::size_t>(bytes, 1);
        if (bytes >= kCachedBytes) data_ = cached_block(bytes, capacity_);
        if (!data_) {
            data_ = std::malloc(bytes);
            capacity_ = 0;
        }
        if (!data_) throw std::bad_alloc();
    }
    ~ScratchBlock() {
        if (capacity_) {
            return_block(data_, capacity_);
        } else {
            std::free(data_);
        }
    }
    ScratchBlock(const ScratchBlock&) = delete;
    ScratchBlock& operator=(const ScratchBlock&) = delete;

    void* data() const { return data_; }
    template <class T>
    T* as() const { return static_cast<T*>(data_); }

private:
    void* data_ = nullptr;
    std::size_t capacity_ = 0;  // of a block the cache may keep, else 0
};

}  // namespace qx
