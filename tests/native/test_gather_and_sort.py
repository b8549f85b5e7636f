"""Row gathers, the radix argsort, segment orders and segment lists against NumPy."""

import sys

import numpy as np
import pytest

from quorix import _native


def test_gather_columns_equal_numpy_for_every_type_and_layout():
    rng = np.random.default_rng(0)
    n = 3000
    frame = np.asfortranarray(rng.normal(size=(n, 2)))
    columns = [frame[:, 0], frame[:, 1], rng.integers(-5, 5, n), rng.integers(0, 9, n).astype(np.uint8),
               rng.normal(size=n).astype(np.float32), rng.random(n) < 0.5, rng.integers(0, 9, 2 * n)[::2],
               (rng.integers(0, 2**62, n, dtype=np.int64) * 3)]
    rows = np.sort(rng.choice(n, 700, replace=False)).astype(np.int64)
    want = np.column_stack([c.astype(np.float64) for c in columns])
    for threads in (1, 4):
        previous = _native.set_max_threads(threads)
        try:
            got = _native.gather_columns(columns, rows)
            assert got.flags.c_contiguous and got.dtype == np.float64
            np.testing.assert_array_equal(got, want[rows])
            np.testing.assert_array_equal(_native.gather_columns(columns), want)
        finally:
            _native.set_max_threads(previous)
    assert _native.gather_columns([], rows).shape == (700, 0)
    with pytest.raises(IndexError, match="out of bounds"):
        _native.gather_columns(columns, np.array([n], dtype=np.int64))
    with pytest.raises(ValueError, match="length"):
        _native.gather_columns([columns[0], columns[0][:5]], rows)
    with pytest.raises(TypeError, match="expected a 1-D array"):
        _native.gather_columns([frame], rows)


@pytest.mark.parametrize("values", [
    lambda r: r.normal(size=200_000),
    lambda r: np.round(r.normal(size=100_000) * 3),  # many ties
    lambda r: np.r_[[0.0, -0.0, np.nan, -np.inf, np.inf, -np.nan, 5e-324, -5e-324], r.normal(size=50)],
    lambda r: np.full(70_000, 2.5),
    lambda r: r.normal(size=(90_000, 3))[:, 1],  # strided
    lambda r: np.zeros(0),
])
def test_argsort_is_numpys_stable_argsort(values):
    x = values(np.random.default_rng(1))
    for threads in (1, 8):
        previous = _native.set_max_threads(threads)
        try:
            np.testing.assert_array_equal(_native.argsort(x), np.argsort(x, kind="stable"))
        finally:
            _native.set_max_threads(previous)
    with pytest.raises(TypeError, match="float64"):
        _native.argsort(x.astype(np.float32))


@pytest.mark.parametrize("dtype", [np.int8, np.int16, np.int32])
def test_segment_order_and_lists_follow_the_codes(dtype):
    rng = np.random.default_rng(2)
    sizes = np.array([5, 1, 12], dtype=np.int64)
    codes = np.column_stack([rng.integers(-1, k, 150_000) for k in sizes]).astype(dtype)
    order, bounds = _native.segment_order(codes, sizes)
    items = list(range(1000, 1000 + len(codes)))
    start = 0
    for j, k in enumerate(sizes):
        b = bounds[start:start + k + 1]
        start += k + 1
        lists = _native.segment_lists(codes, j, k, items)
        for s in range(k):
            want = np.flatnonzero(codes[:, j] == s)
            np.testing.assert_array_equal(order[j, b[s]:b[s + 1]], want)
            assert lists[s] == (want + 1000).tolist()
            assert all(a is items[i] for a, i in zip(lists[s][:50], want[:50]))  # shared, not copied
    with pytest.raises(ValueError, match="not below its 4 segments"):
        _native.segment_order(codes, np.array([5, 1, 4]))
    with pytest.raises(ValueError, match="not below"):
        _native.segment_lists(codes, 2, 4, items)
    with pytest.raises(ValueError, match="length"):
        _native.segment_lists(codes, 0, 5, items[:-1])
    shared = _native.take_list(items, np.array([3, 3, 0], dtype=np.int64))
    assert shared == [1003, 1003, 1000] and shared[0] is items[3]
    with pytest.raises(IndexError):
        _native.take_list(items, np.array([len(items)], dtype=np.int64))


@pytest.mark.parametrize("threads", [1, 3, 8])
def test_segment_lists_of_many_columns_equal_one_column_at_a_time(threads):
    rng = np.random.default_rng(4)
    sizes = np.array([5, 1, 12, 3], dtype=np.int64)
    codes = np.column_stack([rng.integers(-1, k, 70_000) for k in sizes]).astype(np.int16)
    # rows share objects (one object many times, as small integers are), so the references
    # of one object come from several chunks of rows
    shared = object()
    items = [shared if i % 3 == 0 else 10**6 + i for i in range(len(codes))]
    before = sys.getrefcount(shared)
    columns = np.array([3, 0, 2], dtype=np.int64)
    previous = _native.set_max_threads(threads)
    try:
        many = _native.segment_lists_many(codes, columns, sizes[columns], items)
    finally:
        _native.set_max_threads(previous)
    assert len(many) == len(columns)
    for lists, j in zip(many, columns):
        assert lists == _native.segment_lists(codes, int(j), int(sizes[j]), items)
        assert all(a is items[i] for a, i in zip(lists[0][:50], np.flatnonzero(codes[:, j] == 0)[:50]))
    placed = sum(lst.count(shared) for lists in many for lst in lists)
    assert sys.getrefcount(shared) == before + placed
    del many, lists
    assert sys.getrefcount(shared) == before
    with pytest.raises(ValueError, match="not below its 4 segments"):
        _native.segment_lists_many(codes, columns, np.array([3, 5, 4]), items)
    with pytest.raises(IndexError):
        _native.segment_lists_many(codes, np.array([4]), np.array([1]), items)
    with pytest.raises(ValueError, match="length"):
        _native.segment_lists_many(codes, columns, sizes[columns], items[:-1])


def test_bin_codes_read_any_layout():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(4000, 5))
    x[::7, 2] = np.nan
    edges = [np.linspace(-2, 2, 7), np.array([-1.0, 0.0, 0.5, 3.0])]
    want = _native.bin_codes(x, np.array([2, 4]), edges, [False, False])
    for view in (np.asfortranarray(x), x[::-1][::-1], np.asfortranarray(np.vstack([x, x]))[:4000]):
        got = _native.bin_codes(view, np.array([2, 4]), edges, [False, False])
        np.testing.assert_array_equal(got["codes"], want["codes"])
        np.testing.assert_array_equal(got["counts"], want["counts"])
    got = _native.bin_codes(x[::3], np.array([2, 4]), edges, [False, False])
    np.testing.assert_array_equal(got["codes"], want["codes"][::3])


def test_transposed_block_stacks_the_parts_and_transposes_them():
    rng = np.random.default_rng(1)
    a, r = rng.normal(size=(5000, 7)), rng.normal(size=(5000, 1))
    b = np.asfortranarray(rng.normal(size=(3, 8)))
    empty = [np.zeros((0, 7)), np.zeros((0, 1))]
    for parts in ([[a, r], [b[:, :5], b[:, 5:6], b[:, 6:]], empty], [[a[::2, ::3]]], [empty]):
        for threads in (1, 4):
            previous = _native.set_max_threads(threads)
            try:
                got = _native.transposed_block(parts)
            finally:
                _native.set_max_threads(previous)
            assert got.flags.c_contiguous
            np.testing.assert_array_equal(got, np.vstack([np.hstack(p) for p in parts]).T)
    with pytest.raises(ValueError, match="columns"):
        _native.transposed_block([[a], [b]])
    with pytest.raises(ValueError, match="length"):
        _native.transposed_block([[a, r[:10]]])
    with pytest.raises(TypeError, match="float64"):
        _native.transposed_block([[a.astype(np.float32)]])


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32, np.int8, np.uint8, np.uint64])
def test_class_codes_are_numpy_s_search_and_test(dtype):
    rng = np.random.default_rng(2)
    values = rng.integers(0, 5, 2000).astype(dtype)
    if np.dtype(dtype).kind == "f":
        values[::7] = np.nan
        values[3] = -0.0  # equal to the category 0
    rows = rng.integers(0, 1000, 5000)
    column = values[::2]  # strided
    for cats in (np.array([0, 1, 3], dtype=dtype), np.array([2], dtype=dtype), np.array([5, 9], dtype=dtype)):
        v = column[rows]
        position = np.minimum(np.searchsorted(cats, v), len(cats) - 1)
        expected = np.where(cats[position] == v, position, np.nan).astype(np.float64)
        np.testing.assert_array_equal(_native.class_codes(column, rows.astype(np.int64), cats), expected)
    with pytest.raises(IndexError, match="out of bounds"):
        _native.class_codes(column, np.array([len(column)], dtype=np.int64), cats)
    other = np.int16 if np.dtype(dtype) != np.int16 else np.int32
    with pytest.raises(TypeError, match="the column's dtype"):
        _native.class_codes(column, rows.astype(np.int64), cats.astype(other))
