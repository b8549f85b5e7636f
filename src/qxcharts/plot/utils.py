"""Number formatting and colour-scale sizing helpers."""

from __future__ import annotations

import math
import numbers

import numpy as np

__all__ = ["auto_round_num", "get_itemheight"]


def auto_round_num(values):
    """Decimals in which to show ``values``: more for a narrow range, at most 6.

    ``max(0, min(6, 2 - floor(log10(range))))`` for a finite non-zero range of the
    finite values, 2 otherwise.
    """
    try:
        arr = np.asarray(values, dtype=float).ravel()
    except (TypeError, ValueError):
        return 2
    arr = arr[np.isfinite(arr)]
    if arr.size == 0:
        return 2
    rng = float(arr.max() - arr.min())
    if not math.isfinite(rng) or rng <= 0:
        return 2
    return int(max(0, min(6, 2 - math.floor(math.log10(rng)))))


def _pixels(value, height, name):
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, bool):
        raise TypeError("%s must be a number of pixels or a 'Npx'/'N%%' text" % name)
    if isinstance(value, numbers.Real):
        return float(value)
    if isinstance(value, str):
        text = value.strip()
        try:
            if text.endswith("%"):
                return float(text[:-1]) / 100.0 * height
            if text.endswith("px"):
                return float(text[:-2])
            return float(text)
        except ValueError:
            pass
    raise ValueError("%s must be a number of pixels or a 'Npx'/'N%%' text, got %r"
                     % (name, value))


def get_itemheight(top, bottom="20%", height=400, with_title=False):
    """Height in pixels (an int, at least 20) of a colour scale between ``top`` and ``bottom``."""
    h = _pixels(height, 0, "height")
    space = h - _pixels(top, h, "top") - _pixels(bottom, h, "bottom")
    if with_title:
        space -= 30
    return int(max(20, math.floor(space)))
