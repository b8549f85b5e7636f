"""Feature selection by the permutation importance of a small boosted-tree model."""

from __future__ import annotations

import numpy as np
import xgboost
from sklearn.inspection import permutation_importance

from quorix.data.feature_selection._scores import score_selection_result
from quorix.models import QxXGBClassifier, QxXGBRegressor
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.constants import CLASSIFICATION, REGRESSION
from quorix.utils.progress import progress

__all__ = ["FeatureSelectXGBPFI"]

_TREES = 500
# the fit's share of the progress, in scores of the model (the fit takes about ten)
_FIT_STEPS = 10


class _TreeSteps(xgboost.callback.TrainingCallback):
    """Advances a progress by one step for every tree the fit has grown; it changes nothing
    of the fit."""

    def __init__(self, handle):
        super().__init__()
        self.handle = handle

    def after_iteration(self, model, epoch, evals_log):
        self.handle.advance()
        return False


class FeatureSelectXGBPFI:
    """Feature selection by the permutation importance of an XGBoost model of depth 2.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set whose active features are selected.
    """

    @compiled
    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_fs_xgbpfi"

    @compiled(checks="feature_select_xgbpfi")
    def run(self, dataset: str = "train", n_repeats: int = 10, threshold: float = 0.1, random_state: int = 0):
        """Select the features whose share of the permutation importance exceeds a threshold.

        A model of 500 trees of depth 2 is fitted on the split; each feature's column is
        shuffled ``n_repeats`` times and the mean fall of the model's score is its
        importance.  Negative importances count as 0 and the importances are divided by
        their sum, so that the shares sum to 1.

        Parameters
        ----------
        dataset : str, default="train"
            The split to read: "main", "train" or "test".
        n_repeats : int, default=10
            Number of shuffles per feature.
        threshold : float, default=0.1
            A feature is selected when its share is greater than the threshold.
        random_state : int, default=0
            Seed of the shuffles.

        Returns
        -------
        ValidationResult
            - key : "data_fs_xgbpfi"
            - data : the data set's name
            - inputs : the arguments of the run
            - value : {"selected": the selected feature names, in the data set's order}
            - table : "Name", "Importance" (the share) and "Selected" of every feature,
              largest share first
            - options : a horizontal bar chart of the shares with the threshold as a
              dashed line; draw it with the result's ``plot``
        """
        inputs = sorted_inputs(dataset=dataset, n_repeats=n_repeats, random_state=random_state, threshold=threshold)
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        n_scores = 1 + X.shape[1] * n_repeats  # the model's score on the rows as they are, then per shuffle
        with progress(_FIT_STEPS + n_scores, "XGB-PFI feature selection") as bar:
            with progress(_TREES, "model fit", weight=_FIT_STEPS, unit="trees") as fitting:
                model = None
                if self.dataset.task_type == REGRESSION:
                    model = QxXGBRegressor(max_depth=2, n_estimators=_TREES, callbacks=[_TreeSteps(fitting)])
                if self.dataset.task_type == CLASSIFICATION:
                    model = QxXGBClassifier(max_depth=2, n_estimators=_TREES, callbacks=[_TreeSteps(fitting)])
                if model is None:
                    raise ValueError("Unsupported task type: %r." % (self.dataset.task_type,))
                model.fit(X, y)
            bar.advance(_FIT_STEPS, detail="%d shuffles of %d features" % (n_repeats, X.shape[1]))

            def score(estimator, X_scored, y_scored):
                # the score permutation_importance takes by default (the estimator's own), one step each
                value = estimator.score(X_scored, y_scored)
                bar.advance()
                return value

            result = permutation_importance(
                estimator=model, X=X, y=np.ravel(y), scoring=score, n_repeats=n_repeats, random_state=random_state
            )
        clipped = np.clip(result.importances_mean, 0, None)
        with np.errstate(invalid="ignore", divide="ignore"):
            shares = clipped / np.sum(clipped)
        return score_selection_result(
            self, inputs, self.dataset.feature_names, shares, threshold, "Feature Selection (XGB-PFI)"
        )
