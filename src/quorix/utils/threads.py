"""Thread counts for the models the tests fit for themselves.

Some tests fit a model of their own on the user's rows: the quantile regressors of the
reliability test, the hardness model of the resilience test, the residual model of the
residual insight and the split finder of the "auto-xgb1" binning.  Left to themselves those
libraries start a thread per core, and on a small data set (a few hundred rows) the threads
spend far longer waiting for each other than working, most of all on a loaded machine.
These helpers give such a fit one thread per 20,000 rows, at most the native core's thread
count (``QUORIX_NUM_THREADS`` or ``quorix._native.set_max_threads`` lower it).
"""

from __future__ import annotations

import contextlib

__all__ = ["helper_threads", "helper_thread_limit", "ROWS_PER_THREAD"]

#: rows a helper model's fit gets per thread
ROWS_PER_THREAD = 20_000


def helper_threads(rows):
    """The threads a helper model fitted on ``rows`` rows may use (at least one)."""
    from quorix import _native

    cores = max(1, int(_native.max_threads()))
    wanted = -(-max(int(rows), 1) // ROWS_PER_THREAD)
    return max(1, min(cores, wanted))


@contextlib.contextmanager
def helper_thread_limit(rows):
    """Limit the OpenMP and BLAS pools (scikit-learn's histogram boosting, NumPy) to
    :func:`helper_threads` for the duration of a helper model's fit and prediction."""
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=helper_threads(rows)):
        yield
