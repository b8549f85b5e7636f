import numpy as np
import pytest

from quorix import _native
from quorix.utils.draws import seeded_choice


def _numpy_choice(n, size, seed):
    np.random.seed(seed)
    return np.random.choice(n, size, replace=False)


def _after():
    state = np.random.get_state()
    return state[1].copy(), state[2], np.random.random(4), np.random.standard_normal(3)


# small populations, a sample of all or none, populations across the generator's key blocks
# (624 words) and bounds across powers of two; samples followed through the shuffle (at most a
# sixteenth of the rows: from 1 of 16 on) and large ones shuffled whole; the explainers' 5000 of
# 10^5 and 10^6
CASES = [(0, 0), (1, 0), (1, 1), (2, 1), (2, 2), (3, 3), (7, 0), (10, 3), (16, 1), (17, 1), (64, 4), (65, 5),
         (624, 623), (1025, 1024), (1000, 62), (1000, 63), (4097, 1), (70_000, 70_000), (100_000, 5000),
         (1_000_000, 5000)]


@pytest.mark.parametrize("n,size", CASES)
def test_the_sample_and_every_later_draw_are_numpys(n, size):
    for seed in (0, 1, 12345, 2**32 - 1):
        want = _numpy_choice(n, size, seed)
        want_after = _after()
        np.random.seed(99)  # whatever the generator held before
        got = seeded_choice(n, size, seed)
        got_after = _after()
        assert got.dtype == want.dtype and np.array_equal(got, want), (n, size, seed)
        for a, b in zip(got_after, want_after):
            assert np.array_equal(a, b), (n, size, seed)


@pytest.mark.parametrize("n,size,seed", [(10, np.int64(4), np.int64(3)), (10, 4, np.uint32(3)),
                                         (np.int64(10), 4, 3), (10, (2, 2), 3)])
def test_other_arguments_take_numpys_own_call(n, size, seed):
    want = _numpy_choice(n, size, seed)
    want_after = _after()
    got = seeded_choice(n, size, seed)
    assert np.array_equal(got, want) and np.array_equal(_after()[2], want_after[2])


@pytest.mark.parametrize("n,size,seed,error", [(5, 6, 0, ValueError), (5, -1, 0, ValueError),
                                               (5, 2, -1, ValueError), (5, 2, 2**32, ValueError),
                                               (5, True, 0, TypeError)])
def test_numpys_refusals_stay(n, size, seed, error):
    with pytest.raises(error):
        _numpy_choice(n, size, seed)
    with pytest.raises(error):
        seeded_choice(n, size, seed)


def test_the_replay_refuses_what_it_cannot_follow():
    key = np.random.RandomState(0).get_state()[1]
    for args in [(key[:10], 0, 5, 2), (key, 625, 5, 2), (key, 0, 5, 6), (key, 0, 2**32, 2), (key, 0, -1, 0)]:
        with pytest.raises(ValueError):
            _native.legacy_choice(*args)
    with pytest.raises(TypeError):
        _native.legacy_choice(key.astype(np.int64), 0, 5, 2)
