// Stress of the worker pool and the scratch-block cache from many threads at once.
//
//   stress pool    callers of every loop kind with thread counts of their own, a thread that
//                  changes the limit meanwhile, pools grown by several callers at once
//   stress cache   blocks of every size class taken, written and given back by many threads
//   stress fork    fork() while threads use the cache; every child must use the cache and
//                  end (a child still running after its deadline counts as hung)
//   stress paths   the measured choice of a kernel's one-thread or many-thread path: its rule,
//                  and threads timing calls under one choice at once
//   stress pages   which new blocks are advised onto huge pages: a kept size in the process,
//                  neither a larger one nor any block of a forked child
//
// Built with -fsanitize=thread by `make tsan` (pool, cache, paths) and as a plain build by the
// native tests (fork, pages: ThreadSanitizer does not follow a multi-threaded fork).  Exits 0
// when every check holds.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "checks.hpp"
#include "parallel.hpp"
#include "scratch.hpp"

namespace {

using stress::check;
using stress::failures;

// One caller: loops of every kind, each with the thread count read once.
void pool_caller(unsigned seed, int rounds) {
    for (int r = 0; r < rounds; ++r) {
        const qx::Threads th = qx::Threads::current();
        const std::size_t tasks = 1 + (seed + static_cast<unsigned>(r) * 7) % 97;
        // per-slot scratch sized from the same count the loop uses
        std::vector<std::size_t> per_slot(qx::slot_count(th, tasks), 0);
        std::vector<std::size_t> seen(tasks, 0);
        qx::parallel_tasks(th, tasks, [&](std::size_t slot, std::size_t t) {
            per_slot.at(slot) += 1;
            seen[t] += 1;
        });
        std::size_t total = 0;
        for (std::size_t s : per_slot) total += s;
        check(total == tasks, "parallel_tasks ran every task once");
        for (std::size_t s : seen) check(s == 1, "parallel_tasks ran a task once");

        const std::size_t n = 1000 + r % 5000;
        const std::size_t chunks = qx::chunk_count(th, n, 64);
        std::vector<std::size_t> sums(chunks, 0);
        qx::parallel_chunks(th, n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) sums[c] += i;
        });
        std::size_t sum = 0;
        for (std::size_t s : sums) sum += s;
        check(sum == n * (n - 1) / 2, "parallel_chunks covered the range");

        std::vector<std::atomic<int>> hits(n);
        qx::parallel_for(th, n, [&](std::size_t i) {
            hits[i].fetch_add(1, std::memory_order_relaxed);
            if (i % 997 == 0) {  // a nested loop
                std::atomic<int> inner{0};
                qx::parallel_for(th, 64, [&](std::size_t) { inner.fetch_add(1); }, 4);
                check(inner.load() == 64, "nested parallel_for ran every item");
            }
        }, 16);
        for (auto& h : hits) check(h.load() == 1, "parallel_for ran an item once");
    }
}

int stress_pool() {
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        std::size_t k = 0;
        while (!stop.load()) qx::set_max_threads(1 + (k++ % 12));
    });
    std::vector<std::thread> callers;
    for (unsigned c = 0; c < 6; ++c) callers.emplace_back(pool_caller, c * 31, 60);
    for (auto& t : callers) t.join();
    stop.store(true);
    flipper.join();
    // errors raised inside a loop reach its caller
    bool caught = false;
    try {
        qx::parallel_tasks(qx::Threads(4), 50, [](std::size_t, std::size_t t) {
            if (t == 17) throw std::runtime_error("task 17");
        });
    } catch (const std::runtime_error& e) {
        caught = std::string(e.what()) == "task 17";
    }
    check(caught, "an error inside parallel_tasks reached the caller");
    return 0;
}

// Blocks below, at and above the cache's sizes, written through so that a block handed to
// two threads at once would show.
void cache_user(unsigned seed, int rounds, std::atomic<bool>* stop) {
    static const std::size_t sizes[] = {std::size_t{1} << 16, std::size_t{1} << 20, std::size_t{3} << 20,
                                        std::size_t{8} << 20, std::size_t{40} << 20};
    for (int r = 0; stop ? !stop->load(std::memory_order_relaxed) : r < rounds; ++r) {
        // the fork scenario: as many cache turns as possible (a size the cache keeps)
        const std::size_t bytes = stop ? std::size_t{2} << 20 : sizes[(seed + static_cast<unsigned>(r)) % 5];
        qx::ScratchBlock block(bytes);
        auto* p = block.as<unsigned char>();
        const unsigned char mark = static_cast<unsigned char>(seed + r);
        if (stop) {
            p[0] = mark;
            continue;
        }
        for (std::size_t i = 0; i < bytes; i += 4096) p[i] = mark;
        for (std::size_t i = 0; i < bytes; i += 4096) {
            if (p[i] != mark) {
                check(false, "a scratch block was shared by two threads");
                break;
            }
        }
    }
}

int stress_cache() {
    std::vector<std::thread> users;
    for (unsigned u = 0; u < 8; ++u) users.emplace_back(cache_user, u, 40, nullptr);
    for (auto& t : users) t.join();
    return 0;
}

int stress_fork() {
    std::atomic<bool> stop{false};
    std::vector<std::thread> users;
    for (unsigned u = 0; u < 6; ++u) users.emplace_back(cache_user, u, 0, &stop);
    int hung = 0;
    const int forks = 40;
    for (int f = 0; f < forks; ++f) {
        const pid_t pid = fork();
        if (pid == 0) {
            {
                qx::ScratchBlock block(std::size_t{2} << 20);
                std::memset(block.data(), 1, 4096);
            }
            // and the pool starts afresh in the child
            std::atomic<int> n{0};
            qx::parallel_for(qx::Threads(4), 1000, [&](std::size_t) { n.fetch_add(1); }, 10);
            _exit(n.load() == 1000 ? 0 : 3);
        }
        check(pid > 0, "fork() succeeded");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        for (;;) {
            const pid_t got = waitpid(pid, &status, WNOHANG);
            if (got == pid) {
                check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "a forked child ended well");
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ++hung;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    stop.store(true);
    for (auto& t : users) t.join();
    if (hung) std::fprintf(stderr, "%d of %d forked children hung\n", hung, forks);
    check(hung == 0, "no forked child hung");
    return 0;
}

// Whether the mapping that holds `p` is advised onto huge pages ("hg" among its VmFlags in
// /proc/self/smaps); -1 where the system tells nothing (no such file, no such mapping).
int advised_huge(const void* p) {
    std::ifstream smaps("/proc/self/smaps");
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        unsigned long long begin = 0, end = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> begin >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
            inside = begin <= at && at < end;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line.find(" hg") != std::string::npos ? 1 : 0;
        }
    }
    return -1;
}

int stress_pages() {
    // a system without transparent huge pages advises nothing
    if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) return 0;
    qx::ScratchBlock kept(std::size_t{8} << 20);
    std::memset(kept.data(), 1, 4096);
    check(advised_huge(kept.data()) == 1, "a new block of a kept size is advised onto huge pages");
    qx::ScratchBlock large(qx::kKeptBytes + (std::size_t{4} << 20));
    std::memset(large.data(), 1, 4096);
    check(advised_huge(large.data()) == 0, "a block larger than the cache keeps takes plain pages");
    std::thread busy([] { qx::ScratchBlock b(std::size_t{2} << 20); });  // the process has threads
    busy.join();
    const pid_t pid = fork();
    if (pid == 0) {
        qx::ScratchBlock fresh(std::size_t{16} << 20);  // no kept block is that large
        std::memset(fresh.data(), 1, 4096);
        _exit(advised_huge(fresh.data()) == 0 ? 0 : 3);
    }
    int status = 0;
    check(pid > 0 && waitpid(pid, &status, 0) == pid, "fork() succeeded");
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "a forked child's new block takes plain pages");
    return 0;
}

}  // namespace

// The measured path choice: its rule on given times, and many threads timing calls under it at
// once (each call's thread cap its own).
void stress_paths() {
    const std::size_t big = qx::PathChoice::kMeasuredItems;
    {
        qx::PathChoice c("rule");
        const qx::Threads eight(8);
        check(!c.one_thread(qx::Threads(1), big), "one thread allowed: no choice");
        check(!c.one_thread(eight, big - 1), "a small call: no choice");
        check(!c.one_thread(eight, big), "first the many-thread path");
        c.record(false, 8, big, 1.0);  // a cold call: not counted
        check(!c.one_thread(eight, big), "the many-thread path until it has a time");
        c.record(false, 8, big, 4e-3);
        check(c.one_thread(eight, big), "then the one-thread path");
        c.record(true, 8, big, 1.0);  // a cold call: not counted
        check(c.one_thread(eight, big), "the one-thread path until it has a time");
        c.record(true, 8, big, 1e-3);  // the one-thread path measured faster
        int one = 0;
        for (unsigned k = 0; k < 4 * qx::PathChoice::kProbeEvery; ++k) one += c.one_thread(eight, big) ? 1 : 0;
        check(one == 4 * static_cast<int>(qx::PathChoice::kProbeEvery) - 4, "the faster path, the other as probes");
        for (int r = 0; r < 3; ++r) c.record(false, 8, big, 1e-5);  // the many-thread path faster now
        check(!c.one_thread(eight, big) || !c.one_thread(eight, big), "a change of load shows");
        check(!c.one_thread(qx::Threads(4), big), "a new limit measures the many-thread path afresh");
        c.record(false, 8, big, 1e-9);  // a call of the old limit: not counted
        const qx::PathChoice::State st = c.state();
        check(st.threads == 4 && st.many_ns < 0.0, "the old limit's time is dropped");
        c.record(false, 4, big, 1e-9);  // the new limit's first call: cold
        check(c.state().many_ns < 0.0, "the new limit's first call is not counted either");
    }
    static qx::PathChoice shared("shared");
    std::vector<std::thread> callers;
    for (unsigned t = 0; t < 8; ++t) {
        callers.emplace_back([t] {
            for (int r = 0; r < 2000; ++r) {
                {
                    qx::MeasuredCall call(shared, qx::PathChoice::kMeasuredItems * (1 + t % 3));
                    if (call.one_thread()) check(qx::Threads::current().count() == 1, "the call runs on one thread");
                    call.done();
                }
                check(qx::detail::call_cap == 0, "the cap ends with the call");
            }
        });
    }
    std::thread changer([] {
        for (int r = 0; r < 200; ++r) qx::set_max_threads(2 + r % 6);
    });
    for (auto& c : callers) c.join();
    changer.join();
}

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "pool") {
        stress_pool();
    } else if (what == "cache") {
        stress_cache();
    } else if (what == "fork") {
        stress_fork();
    } else if (what == "paths") {
        stress_paths();
    } else if (what == "pages") {
        stress_pages();
    } else {
        std::fprintf(stderr, "usage: %s pool|cache|fork|paths|pages\n", argv[0]);
        return 2;
    }
    const int f = failures.load();
    std::printf("%s: %s\n", what.c_str(), f == 0 ? "ok" : "FAILED");
    return f == 0 ? 0 : 1;
}
