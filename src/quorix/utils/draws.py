"""Seeded row samples of NumPy's process-wide (legacy) generator, drawn without its shuffle.

``np.random.seed(seed); np.random.choice(n, size, replace=False)`` shuffles all n positions
and keeps the first ``size`` of them: a sample of 5000 rows of a million moves a
million-element array for 5000 positions.  :func:`seeded_choice` gives the same positions,
and leaves the generator in the same state, from the native core's replay of the shuffle's
draws, which follows only the positions that reach the sample.
"""

from __future__ import annotations

import numpy as np

from quorix import _native

__all__ = ["seeded_choice"]

# the largest population the replay takes (its draws are those of 32-bit bounds)
_REPLAY_MAX = 2**32 - 1


def _plain_int(value):
    return isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_))


def seeded_choice(n, size, seed):
    """``np.random.seed(seed)`` and ``np.random.choice(n, size, replace=False)``: the same
    positions (int64, in drawn order) and NumPy's generator left as that call leaves it.
    Arguments that call would treat otherwise (or refuse) go to it as they are."""
    np.random.seed(seed)
    if not (_plain_int(n) and _plain_int(size) and 0 <= size <= n <= _REPLAY_MAX):
        return np.random.choice(n, size, replace=False)
    name, key, pos, has_gauss, gauss = np.random.get_state()
    if name != "MT19937":  # pragma: no cover - the process-wide generator is an MT19937
        return np.random.choice(n, size, replace=False)
    rows, key, pos = _native.legacy_choice(key, int(pos), int(n), int(size))
    np.random.set_state((name, key, pos, has_gauss, gauss))
    return rows
