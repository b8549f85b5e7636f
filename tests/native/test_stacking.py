"""Stacked copies of a matrix: the native kernels against NumPy, bit for bit."""

import numpy as np
import pytest

from quorix import _native
from quorix.testsuite.utils.batching import stacked_copies


def numpy_copies(X, columns, values=None, rows=None):
    k, m = columns.shape
    n = X.shape[0]
    out = np.tile(X, (k, 1))
    for c in range(k):
        for q in range(m):
            col = columns[c, q]
            if rows is not None:
                out[c * n:(c + 1) * n, col] = X[rows[c, q], col]
            else:
                out[c * n:(c + 1) * n, col] = values[c, q]
    return out


def bits(a):
    return np.ascontiguousarray(a).view(np.uint64)


def matrix(n, p, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    if X.size:
        X.flat[:: 7] = np.nan  # NaN payloads must survive the copy
        X.flat[3:: 11] = -0.0
    return X


@pytest.mark.parametrize("n, p, k, m", [(0, 3, 2, 1), (5, 1, 1, 1), (9, 4, 3, 2), (3001, 6, 7, 2)])
@pytest.mark.parametrize("kind", ["constant", "per_row", "gather"])
def test_kernels_equal_numpy(n, p, k, m, kind):
    rng = np.random.default_rng(n + k)
    X = matrix(n, p, n)
    columns = rng.integers(0, p, size=(k, m)).astype(np.int64)  # a column may be named twice
    if kind == "gather":
        rows = rng.integers(0, max(n, 1), size=(k, m, n)).astype(np.int64)
        got = _native.stack_gather(X, columns, rows)
        want = numpy_copies(X, columns, rows=rows)
    else:
        shape = (k, m) if kind == "constant" else (k, m, n)
        values = rng.normal(size=shape)
        got = _native.stack_set(X, columns, values)
        want = numpy_copies(X, columns, values=values[..., None] if kind == "constant" else values)
    assert got.shape == (k * n, p) and got.dtype == np.float64
    assert np.array_equal(bits(got), bits(want))


@pytest.mark.parametrize("X", [np.arange(12, dtype=np.float32).reshape(4, 3), np.arange(12.0).reshape(4, 3)])
def test_wrapper_same_block_on_kernel_and_numpy_paths(X):
    perm = np.array([[3, 2, 1, 0], [1, 1, 1, 1]])
    got = stacked_copies(X, [2, 0], rows=perm)
    assert got.dtype == X.dtype
    assert np.array_equal(got, numpy_copies(X, np.array([[2], [0]]), rows=perm[:, None, :]))
    grid = stacked_copies(X, [[0, 1], [0, 1]], values=[[9, 8], [7, 6]])
    assert np.array_equal(grid[4:, :2], np.tile([7.0, 6.0], (4, 1))) and np.array_equal(grid[:, 2], np.tile(X[:, 2], 2))


@pytest.mark.parametrize("call, match", [
    (lambda X: _native.stack_set(X, np.array([[3]]), np.array([[1.0]])), "column index 3"),
    (lambda X: _native.stack_gather(X, np.array([[0]]), np.array([[[0, 1, 4]]])), "row index 4"),
    (lambda X: _native.stack_set(X, np.array([[0]]), np.array([[1.0, 2.0]])), "values: expected shape"),
    (lambda X: _native.stack_gather(X, np.array([[0]]), np.array([[[0, 1]]])), "rows: expected shape"),
])
def test_kernel_refusals(call, match):
    with pytest.raises(ValueError, match=match):
        call(np.zeros((3, 3)))


def test_kernel_type_errors_name_the_argument():
    with pytest.raises(TypeError, match="X: expected a 2-D float64"):
        _native.stack_set(np.zeros((3, 3), dtype=np.float32), np.array([[0]]), np.array([[1.0]]))
    with pytest.raises(TypeError, match="columns: expected a 2-D int64"):
        _native.stack_set(np.zeros((3, 3)), np.array([[0.0]]), np.array([[1.0]]))
