# The project's commands.  Each one creates or reuses .venv and installs what it needs.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
STAMP := $(VENV)/.quorix-installed
BENCH_STAMP := $(VENV)/.quorix-bench-installed
# Build tools first (the editable install builds without isolation so that it can
# rebuild the native core in place), then the pinned dependency set, then the package.
BUILD_REQS := scikit-build-core nanobind cmake ninja

.PHONY: demo test bench lab install clean asan tsan

$(PY):
	$(PYTHON) -m venv $(VENV)

$(STAMP): $(PY) pyproject.toml constraints.txt CMakeLists.txt
	$(PY) -m pip install --upgrade pip
	$(PY) -m pip install -c constraints.txt $(BUILD_REQS)
	$(PY) -m pip install -c constraints.txt torch==2.13.0
	$(PY) -m pip install -c constraints.txt --no-build-isolation -e ".[test]"
	$(PY) -c "import quorix._native, qxcharts"
	$(PY) -m ipykernel install --sys-prefix --name quorix --display-name "Python (quorix)"
	touch $(STAMP)

install: $(STAMP)

# Test files are spread over TEST_WORKERS processes (each file runs whole in one of them, so
# module fixtures and the browser session are built once per process); 0 runs them in this one.
# The ten slowest tests are printed at the end.  TEST_BUDGET (seconds, unset: none) is the
# most the run may take: no wait of a browser test reaches past it (tests/slowness.py), so a
# stuck test, or a machine too slow for the run, fails it within the budget with what the
# waits saw.
TEST_WORKERS ?= 4
TEST_BUDGET ?=

test: $(STAMP)
	$(if $(TEST_BUDGET),QUORIX_TESTS_END=$$(( $$(date +%s) + $(TEST_BUDGET) ))) \
	$(PY) -m pytest -q -n $(TEST_WORKERS) --dist loadfile --no-loadscope-reorder --durations=10 $(PYTEST_ARGS)

# The native core under AddressSanitizer + UndefinedBehaviorSanitizer (its own build in
# build/asan; the native tests and the Python tests of the kernels), and a ThreadSanitizer
# stress of the worker pool, the scratch-block cache and the grouped-count kernels (build/tsan).
asan: $(STAMP)
	scripts/sanitizers.sh asan

tsan:
	scripts/sanitizers.sh tsan

demo: $(STAMP)
	$(PY) examples/demo.py

# JupyterLab refuses to start as root without --allow-root (CI and shared machines run as root).
USER_ID ?= $(shell id -u)
LAB_ARGS := $(if $(filter 0,$(USER_ID)),--allow-root)

lab: $(STAMP)
	$(VENV)/bin/jupyter lab $(LAB_ARGS)

BENCH_RESULTS := build/bench-results.jsonl

# The benchmarks' peer libraries (the "bench" extra), on top of the installed package.
$(BENCH_STAMP): $(STAMP)
	$(PY) -m pip install -q -c constraints.txt --no-build-isolation -e ".[test,bench]"
	touch $(BENCH_STAMP)

# Every bench appends its rows to $(BENCH_RESULTS); the last step prints them as one table.
bench: $(BENCH_STAMP)
	rm -f $(BENCH_RESULTS)
	for f in bench/bench_*.py; do QUORIX_BENCH_RESULTS=$(BENCH_RESULTS) $(PY) $$f || exit 1; done
	QUORIX_BENCH_RESULTS=$(BENCH_RESULTS) $(PY) bench/_summary.py

clean:
	rm -rf build $(VENV)
