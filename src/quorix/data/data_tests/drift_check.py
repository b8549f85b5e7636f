"""Column-by-column drift between two groups of rows of a data set."""

from __future__ import annotations

import numpy as np
import pandas as pd

from quorix.testsuite.utils.dist_measures import get_data_distance
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.results import ValidationResult

__all__ = ["DataDriftTest"]


def _positions(sample_idx):
    """Row positions (a list, a tuple or an integer array) as an index array."""
    idx = np.asarray(sample_idx)
    if idx.size == 0:
        idx = idx.astype(np.intp)
    return idx


class DataDriftTest:
    """Distance between the distributions of two groups of rows, feature by feature."""

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "drift_check"

    def _sample(self, dataset, sample_idx):
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        if sample_idx is not None:
            idx = _positions(sample_idx)
            X, y = X[idx], y[idx]
        return np.hstack([X, y])

    @compiled(untested=("sample_idx1", "sample_idx2"), checks="drift_check_test")
    def run(
        self,
        dataset1: str = "train",
        dataset2: str = "test",
        sample_idx1=None,
        sample_idx2=None,
        name1: str = None,
        name2: str = None,
        distance_metric: str = "PSI",
        psi_method: str = "uniform",
        psi_bins: int = 10,
    ):
        """Measure how far two groups of rows lie apart, column by column.

        Only the active features and the response are compared.  Each group is a split,
        whole or narrowed to given row positions.

        Parameters
        ----------
        dataset1 : str, default="train"
            The split of the first group.
        dataset2 : str, default="test"
            The split of the second group.
        sample_idx1 : list, tuple or array of int, default=None
            Row positions within the first split; None compares both splits whole.
        sample_idx2 : list, tuple or array of int, default=None
            Row positions within the second split, read when ``sample_idx1`` is given;
            None takes the whole second split.
        name1 : str, default=None
            Display name of the first group; None: the value of ``dataset1``.
        name2 : str, default=None
            Display name of the second group; None: the value of ``dataset2``.  The two
            names must differ.
        distance_metric : str, default="PSI"
            "PSI" (Population Stability Index), "WD1" (Wasserstein Distance) or "KS"
            (Kolmogorov-Smirnov test).
        psi_method : str, default="uniform"
            Buckets of the PSI: "uniform" (equal width) or "quantile".
        psi_bins : int, default=10
            Number of PSI buckets.

        Returns
        -------
        ValidationResult
            - key: "drift_check"
            - data: the name of the data set
            - inputs: the arguments of this call
            - value: {"Distance_Scores": the distance of each column, largest first}
            - table: the distance of each column (one row, one column per compared column)
            - options: "summary", a horizontal bar chart of the distances, and
              ("density", column name), the comparison of the two samples in one column

        Examples
        --------
        See the example gallery of drift tests, for instance:

        >>> result = ds.drift_check_test(distance_metric="WD1")
        >>> result.plot("summary")
        >>> result.plot(("density", "hr"))
        """
        inputs = sorted_inputs(
            dataset1=dataset1,
            dataset2=dataset2,
            sample_idx1=sample_idx1,
            sample_idx2=sample_idx2,
            name1=name1,
            name2=name2,
            distance_metric=distance_metric,
            psi_method=psi_method,
            psi_bins=psi_bins,
        )
        if name1 is None:
            name1 = dataset1
        if name2 is None:
            name2 = dataset2
        if name1 == name2:
            raise ValueError("name1 and name2 should be different.")
        if sample_idx1 is None:
            data1 = self._sample(dataset1, None)
            data2 = self._sample(dataset2, None)
        else:
            data1 = self._sample(dataset1, sample_idx1)
            data2 = self._sample(dataset2, sample_idx2)
        ds = self.dataset
        metric_scores, options_all = get_data_distance(
            X=data1,
            Y=data2,
            x_name=name1,
            y_name=name2,
            feature_names=ds.feature_names + [ds.target_feature_name],
            feature_types=ds.feature_types + [ds.target_feature_type],
            distance_metric=distance_metric,
            psi_method=psi_method,
            psi_bins=psi_bins,
        )
        res_value = {"Distance_Scores": metric_scores}
        res_table = pd.DataFrame(res_value["Distance_Scores"], index=[0])
        return ValidationResult(
            key=self.key, data=ds.name, inputs=inputs, value=res_value, table=res_table, options=options_all
        )
