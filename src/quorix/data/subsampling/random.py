"""Random (optionally stratified) subsampling of one split of a data set."""

from __future__ import annotations

import numpy as np
from sklearn.model_selection import train_test_split

from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.results import ValidationResult

__all__ = ["SubsampleRandom"]


class SubsampleRandom:
    """Draw a random subsample of a split's rows, as row positions within the split.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set to sample from; it is not changed.
    """

    @compiled
    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "subsample_random"

    @compiled(checks="subsample_random")
    def run(self, dataset: str = "main", sample_size=0.2, shuffle=True, stratify: str = None, random_state: int = 0):
        """Draw a random subsample of the rows of a split.

        Parameters
        ----------
        dataset : str, default="main"
            The split to sample from: "main", "train", "test" or an extra data set.
        sample_size : float or int, default=0.2
            A fraction of the rows (strictly between 0 and 1) or a number of rows.
        shuffle : bool, default=True
            Draw at random; when False the sample is the last rows of the split.
        stratify : str, optional
            A column whose values keep their proportions in the sample.
        random_state : int, default=0
            Seed of the draw.

        Returns
        -------
        ValidationResult
            - key : "subsample_random"
            - data : the data set's name
            - inputs : the arguments of the run
            - value : {"sample_idx": int64 positions of the drawn rows within the split,
              in the order of the draw}; ``set_active_samples`` of the data set takes them
        """
        inputs = sorted_inputs(
            dataset=dataset, random_state=random_state, sample_size=sample_size, shuffle=shuffle, stratify=stratify
        )
        names = self.dataset.all_feature_names
        if stratify is not None and stratify not in names:
            raise ValueError("stratify must name a column of the data set, got %r." % stratify)
        data = self.dataset.get_data(dataset=dataset)
        positions = np.arange(data.shape[0])
        if stratify is None:
            _, sample = train_test_split(positions, test_size=sample_size, shuffle=shuffle, random_state=random_state)
        else:
            labels = data[:, names.index(stratify)]
            _, sample = train_test_split(
                positions, test_size=sample_size, shuffle=shuffle, stratify=labels, random_state=random_state
            )
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, value={"sample_idx": sample})
