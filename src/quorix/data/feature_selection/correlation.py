"""Feature selection by the strength of each feature's association with the target."""

from __future__ import annotations

import numpy as np

from quorix.data.feature_selection._scores import score_selection_result
from quorix.data.utils.correlation import calculate_corr
from quorix.utils.calls import compiled, sorted_inputs

__all__ = ["FeatureSelectCORR"]


class FeatureSelectCORR:
    """Feature selection by the absolute association of each feature with the target.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set whose active features are selected.
    """

    @compiled
    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_fs_corr"

    @compiled(checks="feature_select_corr")
    def run(self, dataset: str = "train", method: str = "pearson", threshold: float = 0.2, random_state: int = 0):
        """Select the features whose absolute association with the target exceeds a threshold.

        The association of a feature with the target is, when both are numerical, the
        correlation of the chosen ``method`` (Pearson, Spearman, Kendall or XiCor);
        for two categorical columns Theil's U; for a numerical and a categorical column
        the correlation ratio.

        Parameters
        ----------
        dataset : str, default="train"
            The split to read: "main", "train" or "test".
        method : str, default="pearson"
            "pearson", "spearman", "kendall" or "xicor".
        threshold : float, default=0.2
            A feature is selected when its absolute correlation is above the threshold.
        random_state : int, default=0
            Recorded in ``inputs``; the selection draws nothing at random.

        Returns
        -------
        ValidationResult
            - key : "data_fs_corr"
            - data : the data set's name
            - inputs : the arguments of the run
            - value : {"selected": the selected feature names, in the data set's order}
            - table : "Name", "Importance" (the absolute association) and "Selected" of
              every feature, largest first
            - options : a horizontal bar chart of the associations with the threshold as
              a dashed line; draw it with the result's ``plot``
        """
        inputs = sorted_inputs(dataset=dataset, method=method, random_state=random_state, threshold=threshold)
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        ds = self.dataset
        feature_names = ds.feature_names
        target = ds.target_feature_name
        names = feature_names + [target]
        types = ds.feature_types + [ds.all_feature_types[ds.target_feature_index]]
        # One stacked matrix for every pair; read-only, so no call can change what the
        # next one sees.
        data = np.hstack([np.asarray(X), np.asarray(y).reshape(-1, 1)])
        data.flags.writeable = False
        associations = []
        for name in feature_names:
            table = calculate_corr(data=data, features=(name, target), feature_names=names, feature_types=types,
                                   method=method)
            associations.append(abs(table.iloc[0, 1]))
        return score_selection_result(self, inputs, feature_names, associations, threshold,
                                      "Feature Selection (Correlation)")
