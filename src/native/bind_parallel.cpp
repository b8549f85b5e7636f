/*
 * Gives Python access to the native thread limit, the timings behind the choice of path, and the
 * vector-lane level. The bindings keep no state here: each call reads or changes the process-wide
 * values behind qx, so a new limit shows up in the next max_threads call.
 */
#include <nanobind/stl/string.h>

#include <string>

#include "arrays.hpp"
#include "lanes.hpp"
#include "parallel.hpp"

namespace qx::py {

void bind_parallel(nb::module_& m) {
    m.def("max_threads", [] { return qx::Threads::current().count(); },
          "Threads a native loop may use (QUORIX_NUM_THREADS, else the hardware count, unless "
          "set_max_threads changed it).");
    m.def(
        "set_max_threads",
        [](long n) {
            // n is signed so that zero and negative values arrive here as they are; cast to size_t
            // first, -1 would become a huge thread count.
            if (n < 1) throw nb::value_error(("n must be at least 1, got " + std::to_string(n)).c_str());
            return qx::set_max_threads(static_cast<std::size_t>(n));
        },
        nb::arg("n"),
        "Sets the number of threads the native loops started afterwards may use, for the whole "
        "process; returns the previous number.");
    m.def(
        "thread_paths",
        [] {
            nb::dict out;
            for (qx::PathChoice* c : qx::PathChoice::registry()) {
                // One state() result fills the whole entry, so its times, call count and path all
                // describe the same reading.
                const qx::PathChoice::State st = c->state();
                nb::dict d;
                d["threads"] = st.threads;
                d["one_thread_ns"] = st.one_ns;
                d["many_threads_ns"] = st.many_ns;
                d["calls"] = st.calls;
                // A tie or a missing one-thread time goes to many threads: 2.0 against 1.5 ns
                // gives "many threads", 1.5 against 2.0 "one thread", and 3.0 against -1 "not
                // measured".
                d["path"] = st.one_ns >= 0.0 && st.many_ns >= 0.0 && st.one_ns < st.many_ns ? "one thread"
                            : st.many_ns >= 0.0                                            ? "many threads"
                                                                                          : "not measured";
                out[st.name] = d;
            }
            return out;
        },
        "The measured choice of every kernel that picks its one-thread or many-thread path by its "
        "times on this machine (calls over 2**17 items and more, when more than one thread is "
        "allowed): per kernel name a dict of threads (the many-thread path's limit, 0 before a "
        "measure), one_thread_ns and many_threads_ns (the running time per item of each path, -1 "
        "before a measure), calls and path (the one its next call takes, apart from the probes).");
    m.def("lanes_level", [] { return qx::lanes::active_level(); },
          "The instruction set of the vector-lane kernels: 2 AVX-512, 1 AVX2, 0 the baseline (the "
          "widest the processor has, unless QUORIX_NATIVE_LANES names a narrower one: avx2, base).");
}

}  // namespace qx::py
