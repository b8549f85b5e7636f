"""The one-pass loops a careful numba user writes, as peers of the goal rows.

Each peer takes the same inputs as ours and gives the same output (checked before timing),
in two forms, both timed at every thread count (the row takes the faster): the ``@njit``
serial loop (one thread whatever the count), and ``prange`` over as many row blocks as
threads, each block counting into its own arrays, padded so that no two blocks' counts
share a cache line (nor the pair of lines the hardware fetches together), the blocks'
arrays added up afterwards (in parallel over the groups where there are many); on one
thread the block form is the serial loop.  numba runs on the ``workqueue`` threading layer
(the default one stalled under load) with its thread count set to the bench's
(``numba.set_num_threads``), and every loop is compiled before anything is timed.
"""

from __future__ import annotations

import os

os.environ.setdefault("NUMBA_THREADING_LAYER", "workqueue")

import numba  # noqa: E402
import numpy as np  # noqa: E402
from numba import njit, prange  # noqa: E402

from _harness import peer_thread_count, used_threads  # noqa: E402

PAD = 16  # 8-byte counts: 128 bytes, the pair of cache lines fetched together


def threads():
    """The peer's thread count now (the bench's, or 1 in the one-thread rounds), set on numba."""
    n = max(1, min(peer_thread_count(), numba.config.NUMBA_NUM_THREADS))
    numba.set_num_threads(n)
    used_threads(n)
    return n


@njit(cache=True)
def padded(width):
    """The row length of a block's counts: ``width`` rounded up to PAD, and PAD more, so that
    the counts of two blocks are at least 128 bytes apart."""
    return (width + PAD - 1) // PAD * PAD + PAD


# ------------------------------------------------------------------- counts by codes

@njit(cache=True, nogil=True)
def _codes_serial(codes, y, label, score, groups):
    n = codes.shape[0]
    cells = np.zeros(4 * groups, np.int64)
    sums = np.zeros(groups)
    shift = score[0] if n else 0.0
    s = 0.0
    ss = 0.0
    for i in range(n):
        c = codes[i]
        cells[4 * c + 2 * label[i] + y[i]] += 1
        v = score[i]
        sums[c] += v
        d = v - shift
        s += d
        ss += d * d
    return cells, sums, s, ss, shift


@njit(cache=True, nogil=True, parallel=True)
def _codes_parallel(codes, y, label, score, groups, blocks):
    n = codes.shape[0]
    cells = np.zeros((blocks, padded(4 * groups)), np.int64)
    sums = np.zeros((blocks, padded(groups)))
    part = np.zeros((blocks, PAD))
    shift = score[0] if n else 0.0
    for b in prange(blocks):
        lo, hi = n * b // blocks, n * (b + 1) // blocks
        cb = cells[b]
        sb = sums[b]
        s = 0.0
        ss = 0.0
        for i in range(lo, hi):
            c = codes[i]
            cb[4 * c + 2 * label[i] + y[i]] += 1
            v = score[i]
            sb[c] += v
            d = v - shift
            s += d
            ss += d * d
        part[b, 0] = s
        part[b, 1] = ss
    total_cells = np.zeros(4 * groups, np.int64)
    total_sums = np.zeros(groups)
    for g in prange(groups):
        for b in range(blocks):
            for q in range(4):
                total_cells[4 * g + q] += cells[b, 4 * g + q]
            total_sums[g] += sums[b, g]
    return total_cells, total_sums, part[:, 0].sum(), part[:, 1].sum(), shift


def counts_by_codes(codes, y, label, score, groups, serial=False):
    """(cells (groups x 4: tn, fn, fp, tp by label * 2 + y), score sums by code, the scores'
    standard deviation (ddof 1)) from one pass over the rows (``serial``: the serial loop
    whatever the thread count)."""
    t = 1 if serial else threads()
    if t == 1:
        cells, sums, s, ss, _ = _codes_serial(codes, y, label, score, groups)
    else:
        cells, sums, s, ss, _ = _codes_parallel(codes, y, label, score, groups, t)
    n = codes.shape[0]
    std = np.sqrt((ss - s * s / n) / (n - 1))
    return cells.reshape(groups, 4), sums, std


# ------------------------------------------------------------------- groups from memberships

@njit(cache=True, nogil=True)
def _member_rows(protected, y, label, score, lo, hi, cells, sums, spread):
    k = len(protected)
    shift = score[0]
    s = 0.0
    ss = 0.0
    for i in range(lo, hi):
        c = 0
        for j in range(k):
            if protected[j][i] > 0:
                c = j + 1
        cells[4 * c + 2 * label[i] + y[i]] += 1
        v = score[i]
        sums[c] += v
        d = v - shift
        s += d
        ss += d * d
    spread[0] = s
    spread[1] = ss


@njit(cache=True, nogil=True)
def _member_serial(protected, y, label, score):
    groups = len(protected) + 1
    cells = np.zeros(4 * groups, np.int64)
    sums = np.zeros(groups)
    spread = np.zeros(2)
    _member_rows(protected, y, label, score, 0, y.shape[0], cells, sums, spread)
    return cells, sums, spread


@njit(cache=True, nogil=True, parallel=True)
def _member_parallel(protected, y, label, score, blocks):
    n = y.shape[0]
    groups = len(protected) + 1
    cells = np.zeros((blocks, padded(4 * groups)), np.int64)
    sums = np.zeros((blocks, padded(groups)))
    spread = np.zeros((blocks, PAD))
    for b in prange(blocks):
        _member_rows(protected, y, label, score, n * b // blocks, n * (b + 1) // blocks, cells[b], sums[b],
                     spread[b])
    return cells[:, :4 * groups].sum(axis=0), sums[:, :groups].sum(axis=0), spread[:, :2].sum(axis=0)


def counts_from_memberships(protected, y, label, score, serial=False):
    """``counts_by_codes`` of the codes the memberships give (group j + 1 where the j-th
    protected vector of the tuple holds the row, 0 elsewhere: the protected groups disjoint,
    the reference the rows outside them), each row's code found in the same pass."""
    t = 1 if serial else threads()
    if t == 1:
        cells, sums, spread = _member_serial(protected, y, label, score)
    else:
        cells, sums, spread = _member_parallel(protected, y, label, score, t)
    n = y.shape[0]
    s, ss = spread
    return cells.reshape(-1, 4), sums, np.sqrt((ss - s * s / n) / (n - 1))


# ------------------------------------------------------------------- confusion cells by group

@njit(cache=True, nogil=True)
def _confusion_serial(codes, y, p, w, groups):
    cells = np.zeros(4 * groups)
    for i in range(codes.shape[0]):
        cells[4 * codes[i] + 2 * (1 - p[i]) + (1 - y[i])] += w[i]
    return cells


@njit(cache=True, nogil=True, parallel=True)
def _confusion_parallel(codes, y, p, w, groups, blocks):
    n = codes.shape[0]
    part = np.zeros((blocks, padded(4 * groups)))
    for b in prange(blocks):
        cb = part[b]
        for i in range(n * b // blocks, n * (b + 1) // blocks):
            cb[4 * codes[i] + 2 * (1 - p[i]) + (1 - y[i])] += w[i]
    cells = np.zeros(4 * groups)
    for c in prange(4 * groups):
        s = 0.0
        for b in range(blocks):
            s += part[b, c]
        cells[c] = s
    return cells


def confusion_by_group(codes, groups, y, p, w, serial=False):
    """[tp, fp, fn, tn] by group of the int64 0/1 labels y and predictions p under weights w."""
    t = 1 if serial else threads()
    cells = (_confusion_serial(codes, y, p, w, groups) if t == 1
             else _confusion_parallel(codes, y, p, w, groups, t)).reshape(groups, 4)
    return [cells[:, k] for k in range(4)]


def compile_all():
    """Compile (or load from numba's cache) every loop for the bench's argument types."""
    c = np.zeros(8, np.int64)
    f = np.zeros(8)
    _codes_serial(c, c, c, f, 2)
    _codes_parallel(c, c, c, f, 2, 2)
    vecs = (f, f)
    _member_serial(vecs, c, c, f)
    _member_parallel(vecs, c, c, f, 2)
    _confusion_serial(c, c, c, f, 2)
    _confusion_parallel(c, c, c, f, 2, 2)
