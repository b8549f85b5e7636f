"""Inputs NumPy allows that the kernels must still read soundly: arrays not aligned for
their type, and sizes whose products pass the address space."""

import numpy as np
import pytest

from quorix import _native


def misaligned(a):
    """A copy of `a` whose data starts one byte past an aligned address."""
    a = np.ascontiguousarray(a)
    buf = bytearray(a.nbytes + 1)
    out = np.frombuffer(buf, dtype=a.dtype, count=a.size, offset=1).reshape(a.shape)
    out[...] = a
    assert out.ctypes.data % a.dtype.alignment != 0
    return out


rng = np.random.default_rng(8)
X = rng.normal(size=(3000, 3))
Y = rng.normal(0.2, size=(3000, 3))
CODES = rng.integers(0, 5, 3000)
SEG = rng.integers(-1, 4, (3000, 2)).astype(np.int16)

def coded_order(codes):
    """segment_order's rows of both codings (its tail past the coded rows is unspecified)."""
    order, bounds = _native.segment_order(codes, np.array([4, 4]))
    return (order[0, :bounds[4]], order[1, :bounds[9]], bounds)


# name: (kernel, its arguments; the ones given as misaligned copies are marked)
MISALIGNED = {
    "distance_variables": (lambda x, y: _native.distance_variables(x, y, 3, 2), (X, Y)),
    "group_moments": (lambda c, v: _native.group_moments(c, 5, v, None), (CODES, X[:, 0].copy())),
    "gather_columns": (lambda c, r: _native.gather_columns([c, c[::-1]], r), (X[:, 1].copy(), CODES[:1500])),
    "argsort": (lambda v: _native.argsort(v), (X[:, 2].copy(),)),
    "segment_order": (coded_order, (SEG,)),
    "conformal_quantile": (lambda v: _native.conformal_quantile(v, 0.3), (X[:, 0].copy(),)),
}


@pytest.mark.parametrize("name", sorted(MISALIGNED))
def test_misaligned_inputs_give_the_aligned_results(name):
    kernel, args = MISALIGNED[name]
    want = kernel(*args)
    got = kernel(*[misaligned(a) for a in args])
    flat = lambda r: [np.asarray(v) for v in (r.values() if isinstance(r, dict) else r if isinstance(r, tuple) else [r])]
    for g, w in zip(flat(got), flat(want)):
        np.testing.assert_array_equal(g, w)


@pytest.mark.parametrize("call", [
    lambda: _native.group_moments(np.zeros(4, np.int64), 2**61 + 2**18, np.ones(4), None),
    lambda: _native.group_confusion(np.zeros(4, np.int64), 2**61 + 2**18, np.ones(4), np.ones(4), None),
    lambda: _native.segment_order(np.zeros((3, 3), np.int8), np.array([2**63 - 1, 2**63 - 1, 2])),
], ids=["moments", "confusion", "segments"])
def test_sizes_past_the_address_space_are_refused(call):
    with pytest.raises((ValueError, MemoryError), match="too big|too many"):
        call()
