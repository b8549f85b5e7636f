"""Stacked model calls: several feature matrices predicted in one call, then split again.

Models are called as few times as possible, on large stacked batches; a model that
predicts row by row gives each block the predictions it would give the block alone.
"""

from __future__ import annotations

import numpy as np

__all__ = ["split_predictions"]


def split_predictions(prediction, sizes):
    """The predictions of a stacked call, split into blocks of ``sizes`` rows."""
    prediction = np.asarray(prediction)
    total = int(sum(sizes))
    if prediction.ndim == 0 or prediction.shape[0] != total:
        raise ValueError(
            "The model returned %s predictions for %d rows; one per row is needed."
            % (prediction.shape[0] if prediction.ndim else "no", total)
        )
    return np.split(prediction, np.cumsum(sizes)[:-1], axis=0)
