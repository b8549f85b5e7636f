// The stress programs' checks: a failed one is printed and counted, and the program's exit
// status is the count.
#pragma once

#include <atomic>
#include <cstdio>

namespace stress {

inline std::atomic<int> failures{0};

inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what);
        failures.fetch_add(1);
    }
}

}  // namespace stress
