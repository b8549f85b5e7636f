"""Shared-integer lists equal the plain conversions."""

import gc

import numpy as np

from quorix.utils.lists import SharedInts, collector_paused


def test_shared_lists_equal_tolist_and_share_their_integers():
    values = np.arange(1000, 1600)
    ids = SharedInts(values)
    pos = np.array([5, 5, 0, 599, 17])
    assert ids.take(pos) == values[pos].tolist() and ids.take([]) == []
    a, b = ids.take(pos), ids.take(np.array([5]))
    assert a[0] is b[0] and type(a[0]) is int
    assert ids.take(np.array([-1, 3], dtype=np.int32)) == values[[-1, 3]].tolist()
    flags = SharedInts(np.array([True, False, True]))
    assert flags.take([2, 1]) == [True, False]
    codes = np.array([[1, 0], [-1, 1], [1, 1], [0, -1]], dtype=np.int8)
    four = SharedInts(np.array([10, 11, 12, 13]))
    assert four.segments(codes, 0, 2) == [[13], [10, 12]]
    assert four.segments(codes, 1, 2) == [[10], [11, 12]]


def test_the_collector_rests_only_inside_the_block():
    assert gc.isenabled()
    with collector_paused():
        assert not gc.isenabled()
    assert gc.isenabled()
    gc.disable()
    try:
        with collector_paused():
            pass
        assert not gc.isenabled()  # a collector the caller stopped stays stopped
    finally:
        gc.enable()
