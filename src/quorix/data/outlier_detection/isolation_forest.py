"""Outlier detection with an isolation forest."""

from __future__ import annotations

from sklearn.ensemble import IsolationForest

from quorix.data.outlier_detection._frame import run_detector
from quorix.utils.calls import compiled, sorted_inputs

__all__ = ["ODIsolationForest"]


class ODIsolationForest:
    """Outlier detector scoring each row by an isolation forest's negated decision value."""

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_outlier_isolationforest"

    @compiled(checks="detect_outlier_isolation_forest")
    def run(self, dataset: str = "main", threshold: float = 0.99, n_estimators: int = 100):
        """Find the outlying rows of a split with an isolation forest.

        The split's features are encoded (categorical codes, standardised numbers), a
        forest is fitted on them and every row is scored by the forest's decision value,
        negated so that a larger score means a more outlying row.  The forest takes no
        seed: it draws from NumPy's process-wide random generator, so seed that generator
        (``np.random.seed``) to repeat a run exactly.

        Parameters
        ----------
        dataset : str, default="main"
            The data split: "main", "train", "test" or another split of the data set.
        threshold : float, default=0.99
            Quantile of the scores used as the cut value; rows scoring above it are outliers.
        n_estimators : int, default=100
            Number of trees of the forest.

        Returns
        -------
        ValidationResult
            - key: "data_outlier_isolationforest"
            - data: the name of the data set
            - inputs: the arguments of this call
            - table: a dict of two data frames, "outliers" and "non-outliers", holding the
              split's raw feature rows indexed by their positions in the split
            - func: the score function; it takes raw feature rows laid out like the split's
              feature matrix and returns one score per row (larger: more outlying)
            - options: the histogram of the scores with the cut value as a dashed line

        Examples
        --------
        >>> result = ds.detect_outlier_isolation_forest(threshold=0.995)
        >>> result.table["outliers"]
        >>> result.func(ds.test_x)  # scores of new rows
        """
        inputs = sorted_inputs(dataset=dataset, threshold=threshold, n_estimators=n_estimators)

        def fit(scaled_X, transform):
            model = IsolationForest(n_estimators=n_estimators)
            model.fit(scaled_X)
            return self._wrapper_func(transform, model)

        return run_detector(self, dataset, threshold, inputs, fit)

    @staticmethod
    def _wrapper_func(transform, model):
        """The score function of a fitted forest: the negated decision value of each row."""

        def decision_function(data):
            return -model.decision_function(transform(data))

        return decision_function
