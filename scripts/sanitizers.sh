#!/usr/bin/env bash
# The native core under the sanitizers, apart from the editable install's build.
#
#   scripts/sanitizers.sh asan   builds the extension with AddressSanitizer and
#                                UndefinedBehaviorSanitizer into build/asan and runs the
#                                native tests and the Python tests that drive the kernels
#                                with it (scripts/native_build loads it in place of the
#                                editable build); any report ends the run with a failure
#   scripts/sanitizers.sh asan-build   only that build (CI makes it while the tests run;
#                                asan then finds it up to date)
#   scripts/sanitizers.sh tsan   builds the pool and cache stress harness and the
#                                grouped-count kernels' stress with ThreadSanitizer into
#                                build/tsan and runs them
#
# Needs the project's .venv (make install) for asan; gcc's sanitizer runtimes (Debian's
# gcc 12 ships them).  A missing tool fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

CXX="${CXX:-g++}"
PY=.venv/bin/python
JOBS="${SANITIZER_JOBS:-8}"

fail() {
    echo "sanitizers: $*" >&2
    exit 1
}

runtime() {  # the path of a sanitizer runtime of $CXX, or a failure naming it
    local lib
    command -v "$CXX" >/dev/null 2>&1 || fail "no C++ compiler '$CXX' on PATH"
    lib="$("$CXX" -print-file-name="$1")"
    [[ "$lib" = /* && -e "$lib" ]] || fail "$CXX has no $1 (on Debian it comes with gcc: apt-get install gcc g++)"
    echo "$lib"
}

asan_build() {
    [[ -x "$PY" ]] || fail "no $PY: run make install first"
    runtime libasan.so >/dev/null
    runtime libubsan.so >/dev/null
    local flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g"
    PATH="$PWD/.venv/bin:$PATH" cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DPython_EXECUTABLE="$PWD/$PY" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_CXX_FLAGS="$flags" \
        -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
    PATH="$PWD/.venv/bin:$PATH" cmake --build build/asan -j "$JOBS"
}

asan() {
    asan_build
    local libasan libstdcxx
    libasan="$(runtime libasan.so)"
    # loaded with the runtime, so that it finds the C++ library's exception entry points
    # (the Python executable does not link it)
    libstdcxx="$(runtime libstdc++.so.6)"
    local module
    module="$(ls "$PWD"/build/asan/_native*.so)"
    export LD_PRELOAD="$libasan:$libstdcxx"
    export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=0"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
    export PYTHONPATH="$PWD/scripts/native_build${PYTHONPATH:+:$PYTHONPATH}"
    export QUORIX_NATIVE_MODULE="$module"
    # the run must use the sanitized build, not the editable one
    "$PY" -c "import quorix._native as m, sys; sys.exit(m.__file__ != '$module')" \
        || fail "the sanitized build was not the one loaded"
    # the native tests, and the Python tests whose subject is a kernel
    "$PY" -m pytest -q -p no:cacheprovider -n "${SANITIZER_TEST_WORKERS:-4}" --dist loadfile \
        tests/native tests/utils/test_lists.py tests/utils/test_threads.py tests/utils/test_draws.py \
        tests/data/test_preprocess_encoding.py tests/qxcharts/test_kde_kernel.py \
        tests/qxcharts/test_screen_resolution.py tests/testsuite/utils/test_fairness_kernels.py \
        tests/testsuite/interpret/fanova/test_tree_decomposition.py tests/models/glmtree
}

tsan() {
    runtime libtsan.so >/dev/null
    mkdir -p build/tsan
    "$CXX" -std=c++17 -O1 -g -fsanitize=thread -pthread -Isrc/native tests/native/stress/stress.cpp \
        -o build/tsan/stress
    for what in pool cache paths; do
        TSAN_OPTIONS="halt_on_error=1" build/tsan/stress "$what"
    done
    # the grouped-count kernels on the pool, several callers at once
    "$CXX" -std=c++17 -O1 -g -fsanitize=thread -pthread -Wno-psabi -Isrc/native tests/native/stress/kernels.cpp \
        src/native/groups.cpp src/native/lanes.cpp -o build/tsan/kernels
    TSAN_OPTIONS="halt_on_error=1" build/tsan/kernels kernels
}

case "${1:-}" in
    asan) asan ;;
    asan-build) asan_build ;;
    tsan) tsan ;;
    *) fail "usage: $0 asan|asan-build|tsan" ;;
esac
