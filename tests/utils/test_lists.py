"""Shared-integer lists equal the plain conversions."""

import gc

import numpy as np
import pytest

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


def test_to_list_equals_tolist_for_every_layout_and_type():
    from quorix.utils.lists import to_list

    rng = np.random.default_rng(3)
    X = np.round(rng.normal(size=(500, 6)) * 2)
    X[:, 5] = rng.normal(size=500)
    X[0, 0], X[1, 0], X[2, 1] = -0.0, np.nan, np.inf
    for a in (X, X[:, 2], X[::3, ::2], np.asfortranarray(X), X.astype(np.int64), X > 0, np.zeros((0, 3)),
              np.zeros((3, 0)), X.astype(np.float32), X[:, :1]):
        got, want = to_list(a), a.tolist()
        assert type(got) is list and len(got) == len(want)
        assert repr(got) == repr(want)  # signed zeros, NaN and infinities as NumPy gives them


def test_to_list_of_given_rows_equals_the_rows_taken_first():
    from quorix import _native
    from quorix.utils.lists import to_list

    rng = np.random.default_rng(4)
    X = np.round(rng.normal(size=(300, 5)) * 2)
    X[3, 1] = np.nan
    rows = np.array([299, 3, 3, 0, 150])
    for a in (X, X[:, 1], X[::2, ::2], np.asfortranarray(X), X.astype(np.int64), X > 0, X.astype(np.float32)):
        for r in (rows[rows < len(a)], rows[rows < len(a)].astype(np.int32), np.array([], dtype=np.int64),
                  [1, 0], np.array([-1, 2])):
            assert repr(to_list(a, r)) == repr(np.asarray(a)[r].tolist())
    with pytest.raises(IndexError, match="300 is out of bounds"):
        _native.to_lists(X, np.array([0, 300]))


def test_lists_of_numbers_are_left_to_reference_counting():
    import gc

    from quorix import _native
    from quorix.utils.lists import to_list

    for matrix in (np.arange(6.0).reshape(3, 2), np.arange(6).reshape(3, 2)):
        rows = to_list(matrix)  # the rows, and the list of them
        assert not gc.is_tracked(rows) and not any(gc.is_tracked(r) for r in rows)
        assert rows == matrix.tolist()
    rows[0].append(7)  # still an ordinary list
    assert rows[0] == [0, 1, 7]
    # lists joined: the items moved out of the parts, tracked only where a part was
    for parts, tracked in (([to_list(np.ones((2, 2))), to_list(np.zeros((1, 2)))], False), ([[1, 2], [{}]], True)):
        want = [item for part in parts for item in part]
        joined = _native.joined_lists(parts)
        assert joined == want and gc.is_tracked(joined) is tracked and parts == [[], []]
    codes = np.array([[0], [1], [0]], dtype=np.int8)
    for items, tracked in (([1, 2.5, None], False), ([1, {}, "a"], True)):
        made = [_native.take_list(items, np.array([2, 1, 0]))] + _native.segment_lists(codes, 0, 2, items)
        assert [gc.is_tracked(m) for m in made] == [tracked] * 3
        assert made == [items[::-1], [items[0], items[2]], [items[1]]]


def test_lists_of_many_columns_hold_one_reference_per_entry():
    import sys

    from quorix import _native

    rng = np.random.default_rng(1)
    codes = np.ascontiguousarray(rng.integers(-1, 3, size=(40000, 5)).astype(np.int8))
    shared = 10**12  # one object at two rows
    items = [10**9 + i for i in range(codes.shape[0])]
    items[7] = items[11] = shared
    before = [sys.getrefcount(o) for o in items]
    made = _native.segment_lists_many(codes, np.array([4, 0, 2]), np.array([3, 3, 3]), items)
    for q, j in enumerate([4, 0, 2]):
        assert made[q] == [[items[i] for i in np.flatnonzero(codes[:, j] == s)] for s in range(3)]
    entries = (codes[:, [4, 0, 2]] >= 0).sum(axis=1)
    after = [sys.getrefcount(o) for o in items]
    both = entries[7] + entries[11]
    assert all(a - b == (both if i in (7, 11) else entries[i]) for i, (a, b) in enumerate(zip(after, before)))
    made[0][1].append(-5)  # ordinary lists: they grow and shrink as any
    del made[0][1][:3]
    del made
    assert [sys.getrefcount(o) for o in items] == before
    with pytest.raises(ValueError, match="segment code 2 of coding 1 is not below its 2 segments"):
        _native.segment_lists_many(codes, np.array([1]), np.array([2]), items)
    # the segments' row counts as the coder found them spare counting them; counts that are
    # not the codes' are refused, before any list holds a row
    counts = np.concatenate([np.bincount(codes[codes[:, j] >= 0, j], minlength=3) for j in (4, 0, 2)])
    given = _native.segment_lists_many(codes, np.array([4, 0, 2]), np.array([3, 3, 3]), items, counts)
    assert given == _native.segment_lists_many(codes, np.array([4, 0, 2]), np.array([3, 3, 3]), items)
    del given
    for wrong in (counts + np.eye(1, 9, 4, dtype=np.int64)[0], counts - np.eye(1, 9, 8, dtype=np.int64)[0]):
        with pytest.raises(ValueError, match="row counts are not those of the codes"):
            _native.segment_lists_many(codes, np.array([4, 0, 2]), np.array([3, 3, 3]), items, wrong)
    with pytest.raises(ValueError, match="outside 0"):
        _native.segment_lists_many(codes, np.array([4]), np.array([3]), items, np.array([-1, 0, 5]))
    assert [sys.getrefcount(o) for o in items] == before


@pytest.fixture
def on_a_helper(monkeypatch):
    """Every job of lists_meanwhile on its helper thread, 2-D lists in pieces of 7 rows."""
    import quorix.utils.lists as lists_module

    monkeypatch.setattr(lists_module, "_MEANWHILE_CELLS", 0)
    monkeypatch.setattr(lists_module, "_PIECE_CELLS", 21)
    return lists_module


@pytest.mark.parametrize("helper", [False, True], ids=["after-the-block", "on-a-helper"])
def test_lists_built_meanwhile_equal_to_list(request, helper):
    from quorix.utils.lists import lists_meanwhile, to_list

    if helper:
        request.getfixturevalue("on_a_helper")
    rng = np.random.default_rng(0)
    matrix = np.round(rng.normal(size=(50, 3)), 1)
    rows = rng.permutation(50)[:33]
    jobs = {"rows": (matrix, rows), "all": (matrix, None), "column": (matrix[:, :1], None),
            "flat": (matrix[:, 0], rows), "ints": (np.arange(50), None), "flags": (matrix[:, 1] > 0, rows),
            "single": (matrix.astype(np.float32), rows), "made": lambda: "by the helper"}
    with lists_meanwhile(jobs) as listed:
        pass
    for name, job in jobs.items():
        want = job() if callable(job) else to_list(*job)
        assert listed[name] == want and type(listed[name]) is type(want), name
        # (made in pieces or not, the native core's lists are left to reference counting)
        assert callable(job) or job[0].dtype == np.float32 or not gc.is_tracked(listed[name]), name
    assert gc.isenabled()


def test_lists_meanwhile_run_beside_the_block_and_stop_with_it(on_a_helper):
    import threading

    from quorix.utils.lists import lists_meanwhile

    started = threading.Event()
    matrix = np.zeros((5000, 2))
    with lists_meanwhile({"flag": started.set, "rows": (matrix, None)}) as listed:
        assert started.wait(60)  # the helper works while the block runs
    assert len(listed["rows"]) == 5000
    with pytest.raises(KeyboardInterrupt):
        with lists_meanwhile({"rows": (matrix, None)}) as listed:
            raise KeyboardInterrupt  # the kernel's interrupt in the block
    assert listed.lists == {} and gc.isenabled()
    assert not [t for t in threading.enumerate() if t.name == "quorix-lists"]

    def failing():
        raise MemoryError("no room")

    with pytest.raises(MemoryError, match="no room"):
        with lists_meanwhile({"bad": failing}):
            pass


def test_an_interrupt_while_waiting_for_the_helper_stops_it(on_a_helper):
    """The kernel's interrupt can come after the block, while the caller waits for the lists:
    the helper is stopped and waited for there too, and nothing it built is kept."""
    import signal
    import sys
    import threading
    import time

    from quorix.utils.lists import lists_meanwhile

    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals reach the main thread only")
    main = threading.main_thread()
    box = []

    def waiting_in_join():
        frame = sys._current_frames().get(main.ident)
        while frame is not None:
            if frame.f_code.co_name in ("join", "_wait_for_tstate_lock"):
                return True
            frame = frame.f_back
        return False

    def interrupt_then_wait():
        deadline = time.monotonic() + 60
        while not waiting_in_join() and time.monotonic() < deadline:
            time.sleep(0.01)
        signal.pthread_kill(main.ident, signal.SIGINT)
        box[0].stop.wait(60)  # set by the interrupted caller
        return "built after the interrupt"

    def interrupted(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, interrupted)
    try:
        with pytest.raises(KeyboardInterrupt):
            with lists_meanwhile({"late": interrupt_then_wait, "rows": (np.zeros((5000, 2)), None)}) as listed:
                box.append(listed)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert listed.stop.is_set() and listed.lists == {} and gc.isenabled()
    assert not [t for t in threading.enumerate() if t.name == "quorix-lists" and t.is_alive()]
