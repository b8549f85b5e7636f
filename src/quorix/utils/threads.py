"""How many threads quorix's own work may use.

The machines quorix runs on are shared: a notebook kernel often may use a few cores of a
large machine (a CPU affinity mask, a container's CPU quota, ``OMP_NUM_THREADS``).  The
libraries under the built-in models start, when left alone, one thread per core of the
machine, and on a loaded machine such a team spends far longer waiting for its slowest
member than working (a LightGBM fit of a few thousand rows takes minutes instead of a
fraction of a second).  This module is the one place that decides the bound:

- :func:`process_threads` — what the process may use: the CPUs of its affinity mask, its
  cgroup CPU quota (rounded up) and ``OMP_NUM_THREADS`` where that is set, at least one;
- the native core's pool is sized to it when the core loads, unless ``QUORIX_NUM_THREADS``
  names a size (``quorix._native.set_max_threads`` changes it later);
- :func:`model_threads` — what a built-in model's fit uses unless the user names a
  thread count: :func:`process_threads`, never more than the native pool;
- :func:`helper_threads` — the models the tests fit for themselves (the quantile
  regressors of the reliability test, the hardness model of the resilience test, the
  residual model of the residual insight, the split finder of the "auto-xgb1" binning):
  one thread per 20,000 rows, at most :func:`model_threads`, since on a few hundred rows
  the threads mostly wait for each other.  The random forest of the residual groups test
  builds whole trees on each thread, which wait for nobody: it gets :func:`model_threads`.
"""

from __future__ import annotations

import contextlib
import functools
import math
import os

__all__ = ["process_threads", "model_threads", "bound_library_threads", "bounded_torch_threads",
           "helper_threads", "helper_thread_limit", "ROWS_PER_THREAD"]

#: rows a helper model's fit gets per thread
ROWS_PER_THREAD = 20_000

#: where the cgroup file systems are mounted
CGROUP_ROOT = "/sys/fs/cgroup"


def _positive_int(text):
    """The leading positive integer of ``text`` ("4", "4,2" for nested teams), else None."""
    head = str(text).strip().split(",")[0].strip()
    try:
        value = int(head)
    except ValueError:
        return None
    return value if value > 0 else None


def _affinity_cpus():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _read(path):
    try:
        with open(path, encoding="ascii") as handle:
            return handle.read().strip()
    except (OSError, UnicodeDecodeError):
        return None


def _own_cgroups():
    """Controller -> the process's cgroup path, from /proc/self/cgroup ("" is cgroup v2)."""
    paths = {}
    for line in (_read("/proc/self/cgroup") or "").splitlines():
        parts = line.split(":", 2)
        if len(parts) == 3:
            for controller in parts[1].split(","):
                paths[controller] = parts[2].lstrip("/")
    return paths


def _quota_cpus(quota, period):
    try:
        quota, period = int(quota), int(period)
    except (TypeError, ValueError):
        return None
    if quota <= 0 or period <= 0:
        return None  # no quota ("max" or -1)
    return max(1, math.ceil(quota / period))


def _cgroup_cpus():
    """CPUs the cgroup CPU quota allows (rounded up), or None when there is no quota."""
    own = _own_cgroups()
    found = []
    # cgroup v2: "<quota> <period>" or "max <period>" in cpu.max
    for folder in dict.fromkeys([os.path.normpath(os.path.join(CGROUP_ROOT, own.get("", ""))), CGROUP_ROOT]):
        text = _read(os.path.join(folder, "cpu.max"))
        if text:
            fields = text.split()
            if len(fields) == 2:
                found.append(_quota_cpus(*fields))
            break
    # cgroup v1: cpu.cfs_quota_us (-1: none) over cpu.cfs_period_us
    for mount in ("cpu", "cpu,cpuacct", "cpuacct,cpu"):
        base = os.path.join(CGROUP_ROOT, mount)
        for folder in dict.fromkeys([os.path.normpath(os.path.join(base, own.get("cpu", ""))), base]):
            quota = _read(os.path.join(folder, "cpu.cfs_quota_us"))
            if quota is not None:
                found.append(_quota_cpus(quota, _read(os.path.join(folder, "cpu.cfs_period_us"))))
                break
    found = [n for n in found if n is not None]
    return min(found) if found else None


def process_threads():
    """Threads this process may use: its CPU affinity, cgroup CPU quota and
    ``OMP_NUM_THREADS`` (where set), whichever is smallest; at least one."""
    bounds = [_affinity_cpus(), _cgroup_cpus(), _positive_int(os.environ.get("OMP_NUM_THREADS", ""))]
    return max(1, min(n for n in bounds if n is not None))


def size_native_pool(native):
    """Size the native core's pool to :func:`process_threads`, unless
    ``QUORIX_NUM_THREADS`` names its size; called when the core loads."""
    if _positive_int(os.environ.get("QUORIX_NUM_THREADS", "")) is None:
        native.set_max_threads(process_threads())


def model_threads():
    """Threads a built-in model's fit uses when the user names none: what the process may
    use, never more than the native core's pool."""
    from quorix import _native

    return max(1, min(process_threads(), int(_native.max_threads())))


def bound_library_threads(params, names, key="n_jobs"):
    """``params`` (a library's keyword parameters) with ``key`` set to
    :func:`model_threads`, unless one of ``names`` (the library's names for its thread
    count) is given already: the user's count is kept."""
    if not set(names) & set(params):
        params[key] = model_threads()
    return params


def bounded_torch_threads(method):
    """Decorate a torch model's fit: PyTorch's pool is held to at most
    :func:`model_threads` for the call (a lower count set by the user stays) and set back
    after it."""

    @functools.wraps(method)
    def run(*args, **kwargs):
        import torch

        before = torch.get_num_threads()
        limit = min(before, model_threads())
        if limit == before:
            return method(*args, **kwargs)
        torch.set_num_threads(limit)
        try:
            return method(*args, **kwargs)
        finally:
            torch.set_num_threads(before)

    return run


def helper_threads(rows):
    """The threads a helper model fitted on ``rows`` rows may use (at least one)."""
    wanted = -(-max(int(rows), 1) // ROWS_PER_THREAD)
    return max(1, min(model_threads(), wanted))


@contextlib.contextmanager
def helper_thread_limit(rows):
    """Limit the OpenMP and BLAS pools (scikit-learn's histogram boosting, NumPy) to
    :func:`helper_threads` for the duration of a helper model's fit and prediction."""
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=helper_threads(rows)):
        yield
