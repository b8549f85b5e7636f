"""Subsampling operations of a data set."""

from __future__ import annotations

__all__ = ["SubSampling"]


class SubSampling:
    """The subsampling tools of one data set.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set to sample from.
    """

    def __init__(self, dataset):
        self.dataset = dataset

    def subsample_random(self, dataset="main", sample_size=0.2, shuffle=True, stratify=None, random_state=0):
        """A random subsample of a split (the result of ``SubsampleRandom.run``).

        Its ``value["sample_idx"]`` holds positions within the split, which the data set's
        ``set_active_samples`` accepts.
        """
        from quorix.data.subsampling.random import SubsampleRandom

        return SubsampleRandom(self.dataset).run(
            dataset=dataset, sample_size=sample_size, shuffle=shuffle, stratify=stratify, random_state=random_state
        )
