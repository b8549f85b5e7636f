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
            if (n < 1) throw nb::value_error(("n must be at least 1, got " + std::to_string(n)).c_str());
            return qx::set_max_threads(static_cast<std::size_t>(n));
        },
        nb::arg("n"),
        "Sets the number of threads the native loops started afterwards may use, for the whole "
        "process; returns the previous number.");
    m.def("lanes_level", [] { return qx::lanes::active_level(); },
          "The instruction set of the vector-lane kernels: 2 AVX-512, 1 AVX2, 0 the baseline (the "
          "widest the processor has, unless QUORIX_NATIVE_LANES names a narrower one: avx2, base).");
}

}  // namespace qx::py
