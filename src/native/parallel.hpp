// Parallel loops on one persistent pool of worker threads.
//
// The kernels run beside LightGBM, XGBoost and PyTorch, which each bring their own
// OpenMP runtime; plain std::thread keeps us out of their way.  The workers are
// started once (lazily, on the first parallel loop) and reused by every kernel.  A
// loop is cut into tasks (chunks or blocks) that the calling thread and the workers
// claim from an atomic counter, so uneven tasks balance themselves.  The calling
// thread always takes part, which makes nested loops and loops started from several
// Python threads at once safe: a caller can finish its own loop alone.  After a
// fork() the child starts a fresh pool of its own (the parent's threads do not exist
// there).
//
// A kernel reads the thread limit once, as a Threads value, and hands that value to
// every loop it runs: per-thread scratch sized from it then matches the slots its loops
// hand out even when set_max_threads changes the limit while the kernel runs.  Every
// loop function takes it, so a loop cannot read the limit on its own.
//
// The functions kernels call:
//   Threads::current()                     the thread limit now (QUORIX_NUM_THREADS, else the
//                                          hardware count; set_max_threads changes it at run time)
//   chunk_count(th, n, grain)              how many chunks of at least `grain` items, at most
//                                          th.count()
//   fixed_chunk_count(n, grain, cap)       the same without the thread cap (at most `cap`): chunk
//                                          boundaries and so reduction orders that do not depend
//                                          on the thread count
//   parallel_chunks(th, n, chunks, fn)     fn(chunk, begin, end) for `chunks` contiguous slices
//   parallel_for(th, n, fn, grain)         fn(i) for every i; runs on the calling thread when
//                                          n <= grain
//   MeasuredCall call(choice, items)       (in a binding, around one kernel call) the call runs on
//                                          one thread where its kernel's one-thread path has been
//                                          measured faster than its many-thread path; call.done()
//                                          records the call's time (PathChoice)
//   slot_count(th, tasks)                  how many per-thread scratch slots a parallel_tasks
//                                          call over `tasks` tasks with `th` uses
//   parallel_tasks(th, tasks, fn)          fn(slot, task) for every task, slot < slot_count(th,
//                                          tasks) identifying the thread (for scratch buffers)
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>

namespace qx {

namespace detail {

inline std::size_t default_threads() {
    if (const char* env = std::getenv("QUORIX_NUM_THREADS")) {
        char* end = nullptr;
        const long v = std::strtol(env, &end, 10);
        if (end != env && v > 0) return static_cast<std::size_t>(std::min<long>(v, 1024));
    }
    const unsigned hc = std::thread::hardware_concurrency();
    return static_cast<std::size_t>(hc == 0 ? 1 : hc);
}

inline std::atomic<std::size_t>& thread_limit() {
    static std::atomic<std::size_t> limit{default_threads()};
    return limit;
}

// A cap on the thread limit of the kernel calls of this thread (0: none), set by MeasuredCall.
inline thread_local std::size_t call_cap = 0;

// One parallel loop: `tasks` tasks claimed through `next`, run by at most `max_slots`
// threads (the caller is slot 0).
struct Job {
    void (*run)(void* ctx, std::size_t slot, std::size_t task) = nullptr;
    void* ctx = nullptr;
    std::size_t tasks = 0;
    std::size_t max_slots = 1;
    std::atomic<std::size_t> next{0};
    std::size_t slots = 1;       // handed out so far (under the pool mutex)
    std::size_t attached = 0;    // workers inside the job (under the pool mutex)
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex error_mutex;

    bool exhausted() const { return next.load(std::memory_order_relaxed) >= tasks; }

    void work(std::size_t slot) {
        for (;;) {
            const std::size_t t = next.fetch_add(1, std::memory_order_relaxed);
            if (t >= tasks) return;
            if (failed.load(std::memory_order_relaxed)) continue;  // drain after an error
            try {
                run(ctx, slot, t);
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (!error) error = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
    }
};

class Pool {
public:
    // The fork handlers, registered once (while the library loads: see below).
    static bool hook_fork() {
        static const bool hooked =
            (create_mutex(), pthread_atfork(&Pool::lock_for_fork, &Pool::unlock_after_fork, &Pool::forget_in_child),
             true);
        return hooked;
    }

    static Pool& get() {
        hook_fork();
        Pool* p = instance().load(std::memory_order_acquire);
        if (p == nullptr) {
            std::lock_guard<std::mutex> lock(create_mutex());
            p = instance().load(std::memory_order_relaxed);
            if (p == nullptr) {
                p = new Pool();  // never destroyed: workers may still wait at process exit
                instance().store(p, std::memory_order_release);
            }
        }
        return *p;
    }

    // Runs the job with the caller's help and returns when every task is done.
    void run(Job& job) {
        std::size_t workers = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            start_workers(job.max_slots - 1);
            workers = workers_.size();
            jobs_.push_back(&job);
        }
        const std::size_t wake = std::min(job.max_slots - 1, job.tasks - 1);
        if (wake >= workers) {
            work_cv_.notify_all();
        } else {
            for (std::size_t i = 0; i < wake; ++i) work_cv_.notify_one();
        }
        job.work(0);
        std::unique_lock<std::mutex> lock(mutex_);
        remove(&job);
        done_cv_.wait(lock, [&] { return job.attached == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    std::vector<Job*> jobs_;
    std::vector<std::thread> workers_;

    static std::atomic<Pool*>& instance() {
        static std::atomic<Pool*> p{nullptr};
        return p;
    }

    // Guards the creation of the pool; a fork() in the middle of it must not leave the
    // child with this mutex held by a thread that does not exist there.
    static std::mutex& create_mutex() {
        static std::mutex* m = new std::mutex();
        return *m;
    }
    static void lock_for_fork() { create_mutex().lock(); }
    static void unlock_after_fork() { create_mutex().unlock(); }

    // In a forked child the parent's workers do not exist and the pool's mutex may be
    // held by one of them: leave that pool alone and start afresh on the next loop.
    static void forget_in_child() {
        new (&create_mutex()) std::mutex();
        instance().store(nullptr, std::memory_order_relaxed);
    }

    // Starts workers until there are `n` (under the pool mutex).  A system that refuses
    // a thread gets an error naming the count, not a bare errno message.
    void start_workers(std::size_t n) {
        while (workers_.size() < n) {
            try {
                workers_.emplace_back([this] { loop(); });
            } catch (const std::system_error& e) {
                throw std::runtime_error(
                    "the native worker pool could not start " + std::to_string(n) +
                    " worker threads for a thread limit of " + std::to_string(n + 1) + " (" +
                    std::to_string(workers_.size()) + " running): " + e.what() +
                    "; lower the limit with quorix._native.set_max_threads or QUORIX_NUM_THREADS");
            }
        }
    }

    void remove(Job* job) {
        jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
    }

    // First job that still has tasks and a free slot; exhausted jobs are dropped.
    Job* pick() {
        for (std::size_t i = 0; i < jobs_.size();) {
            Job* j = jobs_[i];
            if (j->exhausted()) {
                jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            if (j->slots < j->max_slots) return j;
            ++i;
        }
        return nullptr;
    }

    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            Job* job = nullptr;
            work_cv_.wait(lock, [&] { return (job = pick()) != nullptr; });
            const std::size_t slot = job->slots++;
            job->attached += 1;
            lock.unlock();
            job->work(slot);
            lock.lock();
            if (--job->attached == 0) done_cv_.notify_all();
        }
    }
};

// The thread limit and the pool's fork handlers are made while the library loads, on one
// thread. Made lazily, a fork() while another thread was making them would leave the child
// waiting for good at its first loop. (The pool itself starts on the first loop.)
inline std::atomic<std::size_t>& thread_limit_at_load = thread_limit();
inline const bool fork_hooked_at_load = Pool::hook_fork();

template <class Fn>
void run_tasks(std::size_t tasks, std::size_t slots, Fn& fn) {
    if (tasks == 0) return;
    if (slots <= 1 || tasks == 1) {
        for (std::size_t t = 0; t < tasks; ++t) fn(std::size_t{0}, t);
        return;
    }
    Job job;
    job.run = [](void* ctx, std::size_t slot, std::size_t task) { (*static_cast<Fn*>(ctx))(slot, task); };
    job.ctx = &fn;
    job.tasks = tasks;
    job.max_slots = slots;
    Pool::get().run(job);
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace detail

// The thread limit of one kernel call: read once at the start of the call (current())
// and handed to every loop of it.
class Threads {
public:
    // QUORIX_NUM_THREADS overrides the hardware count, set_max_threads overrides both.
    static Threads current() {
        const std::size_t limit = detail::thread_limit().load(std::memory_order_relaxed);
        return Threads(detail::call_cap != 0 && detail::call_cap < limit ? detail::call_cap : limit);
    }
    explicit Threads(std::size_t n) : n_(std::max<std::size_t>(1, std::min<std::size_t>(n, 1024))) {}
    std::size_t count() const { return n_; }

private:
    std::size_t n_;
};

// Sets the thread limit (at least 1) for the kernels started afterwards; returns the old one.
inline std::size_t set_max_threads(std::size_t n) {
    return detail::thread_limit().exchange(std::max<std::size_t>(1, std::min<std::size_t>(n, 1024)));
}

// How many chunks to cut `n` items into when each chunk should hold at least `grain` items.
inline std::size_t chunk_count(Threads th, std::size_t n, std::size_t grain) {
    if (n == 0) return 1;
    grain = std::max<std::size_t>(1, grain);
    std::size_t by_grain = (n + grain - 1) / grain;
    return std::max<std::size_t>(1, std::min(th.count(), by_grain));
}

// Chunks of at least `grain` items, at most `cap` of them, whatever the thread count: a
// reduction over per-chunk partial results merged in chunk order then gives the same
// bits on any number of threads.
inline std::size_t fixed_chunk_count(std::size_t n, std::size_t grain, std::size_t cap) {
    if (n == 0) return 1;
    grain = std::max<std::size_t>(1, grain);
    return std::max<std::size_t>(1, std::min(cap, (n + grain - 1) / grain));
}

// Calls fn(chunk, begin, end) for `chunks` contiguous slices of [0, n): chunk c is
// [n * c / chunks, n * (c + 1) / chunks).  The chunks are shared out dynamically over the
// calling thread and the workers; with one chunk (or one thread) everything runs on the
// calling thread.  The first exception thrown is rethrown on the calling thread.
template <class Fn>
void parallel_chunks(Threads th, std::size_t n, std::size_t chunks, Fn&& fn) {
    if (chunks <= 1) {
        fn(std::size_t{0}, std::size_t{0}, n);
        return;
    }
    auto task = [&](std::size_t, std::size_t c) { fn(c, n * c / chunks, n * (c + 1) / chunks); };
    detail::run_tasks(chunks, std::min(th.count(), chunks), task);
}

// Number of scratch slots a parallel_tasks call over `tasks` tasks with `th` hands out.
inline std::size_t slot_count(Threads th, std::size_t tasks) {
    return std::max<std::size_t>(1, std::min(th.count(), tasks));
}

// Calls fn(slot, task) for every task in [0, tasks), claimed one by one by the calling
// thread and the workers (so tasks of very different cost balance).  `slot` is below
// slot_count(th, tasks) and no two threads of the call share one: it indexes per-thread
// scratch.
template <class Fn>
void parallel_tasks(Threads th, std::size_t tasks, Fn&& fn) {
    detail::run_tasks(tasks, slot_count(th, tasks), fn);
}

// Calls fn(i) for every i in [0, n), in blocks of at least `grain` consecutive items
// shared out dynamically; n <= grain runs on the calling thread.
template <class Fn>
void parallel_for(Threads th, std::size_t n, Fn&& fn, std::size_t grain = 1) {
    grain = std::max<std::size_t>(1, grain);
    const std::size_t threads = th.count();
    if (n <= grain || threads <= 1) {
        for (std::size_t i = 0; i < n; ++i) fn(i);
        return;
    }
    // Several blocks per thread so that the last ones even out, none below the grain.
    const std::size_t block = std::max(grain, n / (8 * threads));
    const std::size_t blocks = (n + block - 1) / block;
    auto task = [&](std::size_t, std::size_t b) {
        const std::size_t end = std::min(n, (b + 1) * block);
        for (std::size_t i = b * block; i < end; ++i) fn(i);
    };
    detail::run_tasks(blocks, std::min(threads, blocks), task);
}

// A kernel's measured choice between its many-thread path and its one-thread path.  On a
// loaded machine (or one whose memory a single core already saturates) the many-thread path
// of a kernel can be slower than its one-thread path; the kernels whose results do not depend
// on the thread count then take the faster one, as measured on the machine at hand: every
// call over at least kMeasuredItems items is timed, per item, on the path it took (the
// many-thread path on the thread limit it had: a new limit measures it afresh), but for the
// first call of each path, which is cold (its scratch pages faulted in, and the first
// parallel loop of the process starts the workers); the calls take the many-thread path until
// it has a time, then the one-thread path until it has one, then each call the path of the
// lower running time per item (an average of the last calls, the newest weighing half), and
// every kProbeEvery-th call the other one, so that a change of load shows.
class PathChoice {
public:
    static constexpr std::size_t kMeasuredItems = std::size_t{1} << 17;
    static constexpr unsigned kProbeEvery = 32;

    explicit PathChoice(const char* name) : name_(name) { registry().push_back(this); }
    PathChoice(const PathChoice&) = delete;
    PathChoice& operator=(const PathChoice&) = delete;

    // Whether a call over `items` items with the thread limit `th` takes the one-thread path.
    bool one_thread(Threads th, std::size_t items) {
        if (th.count() <= 1 || items < kMeasuredItems) return false;
        if (many_threads_.load(std::memory_order_relaxed) != th.count()) {
            many_threads_.store(th.count(), std::memory_order_relaxed);
            many_ns_.store(-1.0, std::memory_order_relaxed);
            many_seen_.store(0, std::memory_order_relaxed);
        }
        const std::size_t calls = calls_.fetch_add(1, std::memory_order_relaxed) + 1;
        const double many = many_ns_.load(std::memory_order_relaxed), one = one_ns_.load(std::memory_order_relaxed);
        if (many < 0.0) return false;
        if (one < 0.0) return true;
        const bool one_faster = one < many;
        return calls % kProbeEvery == 0 ? !one_faster : one_faster;
    }

    // The time of a call: `seconds` over `items` items, on one thread or on `threads`.
    void record(bool one, std::size_t threads, std::size_t items, double seconds) {
        if (items < kMeasuredItems || threads <= 1) return;
        if (!one && threads != many_threads_.load(std::memory_order_relaxed)) return;  // a limit since changed
        if ((one ? one_seen_ : many_seen_).fetch_add(1, std::memory_order_relaxed) == 0) return;  // a cold call
        const double ns = seconds * 1e9 / static_cast<double>(items);
        std::atomic<double>& v = one ? one_ns_ : many_ns_;
        const double old = v.load(std::memory_order_relaxed);
        v.store(old < 0.0 ? ns : 0.5 * (old + ns), std::memory_order_relaxed);
    }

    struct State {
        const char* name;
        std::size_t threads;  // the many-thread path's limit (0: not measured)
        double one_ns, many_ns;  // per item (-1: not measured)
        std::size_t calls;
    };
    State state() const {
        return {name_, many_threads_.load(std::memory_order_relaxed), one_ns_.load(std::memory_order_relaxed),
                many_ns_.load(std::memory_order_relaxed), calls_.load(std::memory_order_relaxed)};
    }
    // every choice of the library (made while it loads: static objects of the bindings)
    static std::vector<PathChoice*>& registry() {
        static std::vector<PathChoice*>* r = new std::vector<PathChoice*>();
        return *r;
    }

private:
    // (atomics, no lock: a fork() in the middle of a call leaves the child nothing held; two
    // calls at once at worst drop one of their times)
    const char* name_;
    std::atomic<std::size_t> many_threads_{0}, calls_{0};
    std::atomic<unsigned> one_seen_{0}, many_seen_{0};  // calls recorded on each path (the many: on its limit)
    std::atomic<double> one_ns_{-1.0}, many_ns_{-1.0};
};

// One kernel call under a PathChoice (on the calling thread, the kernel reading the thread
// limit on it): the call's thread limit is capped at one where the choice says so, and
// done() records the call's time (a call that throws records nothing).
class MeasuredCall {
public:
    MeasuredCall(PathChoice& choice, std::size_t items)
        : choice_(choice), items_(items), limit_(Threads::current().count()),
          one_(choice.one_thread(Threads(limit_), items)), saved_(detail::call_cap),
          start_(std::chrono::steady_clock::now()) {
        if (one_) detail::call_cap = 1;
    }
    MeasuredCall(const MeasuredCall&) = delete;
    MeasuredCall& operator=(const MeasuredCall&) = delete;
    ~MeasuredCall() { detail::call_cap = saved_; }

    void done() {
        const std::chrono::duration<double> t = std::chrono::steady_clock::now() - start_;
        choice_.record(one_, limit_, items_, t.count());
    }
    bool one_thread() const { return one_; }

private:
    PathChoice& choice_;
    std::size_t items_, limit_;
    bool one_;
    std::size_t saved_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace qx
