"""Outlier detection through a principal-component projection."""

from __future__ import annotations

import numpy as np
from sklearn.decomposition import PCA, SparsePCA

from quorix.data.outlier_detection._frame import run_detector
from quorix.models import QxXGBRegressor
from quorix.utils.calls import compiled, sorted_inputs

__all__ = ["ODPCA"]

# A running share of the variance this close below the threshold counts as reaching it, so
# that a threshold of 1 selects every component although the float total may fall short.
_SHARE_TOLERANCE = 1e-12


def _selected_components(explained_variance_ratio, cumulative_variance_threshold):
    """The fewest leading components whose shares of the variance reach the threshold."""
    if cumulative_variance_threshold > 1:
        raise ValueError(
            "cumulative_variance_threshold must be at most 1, got %r." % (cumulative_variance_threshold,)
        )
    reached = np.where(np.cumsum(explained_variance_ratio) >= cumulative_variance_threshold - _SHARE_TOLERANCE)[0]
    if reached.size == 0:
        raise ValueError(
            "The components' shares of the variance never reach cumulative_variance_threshold=%r."
            % (cumulative_variance_threshold,)
        )
    return int(reached[0]) + 1


def _weighted_squares(coordinates, variances):
    """Per row, the sum of the squared coordinates each divided by its variance."""
    return np.einsum("ij,ij,j->i", coordinates, coordinates, 1.0 / variances)


def _reconstruction_error(xgbmodel, components, data):
    """The regressor's rebuilding of ``data`` from ``components``, minus ``data``."""
    # One encoded column gives a single-output model, whose predictions are a vector.
    return np.reshape(xgbmodel.predict(components), data.shape) - data


class ODPCA:
    """Outlier detector scoring rows in the space of their leading principal components."""

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_outlier_pca"

    @compiled(checks="detect_outlier_pca")
    def run(
        self,
        dataset: str = "main",
        threshold: float = 0.99,
        cumulative_variance_threshold: float = 0.9,
        method: str = "mahalanobis",
        sparse_pca=False,
        alpha: float = 1.0,
        random_state: int = 0,
    ):
        """Find the outlying rows of a split through its principal components.

        The split's features are encoded (categorical codes, standardised numbers) and
        projected on principal components; the fewest leading components whose shares of
        the variance reach ``cumulative_variance_threshold`` are selected.  "mahalanobis"
        scores a row by the sum of its squared coordinates on the selected components,
        each divided by that component's variance; "reconst_error" rebuilds every encoded
        column from the selected components with one boosted-tree regressor and scores a
        row by the squared Mahalanobis distance of its rebuilding error.

        Parameters
        ----------
        dataset : str, default="main"
            The data split: "main", "train", "test" or another split of the data set.
        threshold : float, default=0.99
            Quantile of the scores used as the cut value; rows scoring above it are outliers.
        cumulative_variance_threshold : float, default=0.9
            Share of the variance, between 0 and 1, that the selected components reach.
        method : str, default="mahalanobis"
            The score: "mahalanobis" or "reconst_error".
        sparse_pca : bool, default=False
            Whether to project with a sparse PCA (whose components are in no order of
            variance) instead of a PCA.
        alpha : float, default=1.0
            Sparsity weight of the sparse PCA; used only with ``sparse_pca``.
        random_state : int, default=0
            Seed of the projection.

        Returns
        -------
        ValidationResult
            - key: "data_outlier_pca"
            - data: the name of the data set
            - inputs: the arguments of this call
            - table: a dict of two data frames, "outliers" and "non-outliers", holding the
              split's raw feature rows indexed by their positions in the split
            - func: the score function; it takes raw feature rows laid out like the split's
              feature matrix and returns one score per row (larger: more outlying)
            - options: the histogram of the scores with the cut value as a dashed line

        Examples
        --------
        >>> result = ds.detect_outlier_pca(cumulative_variance_threshold=0.8)
        >>> result.table["outliers"]
        >>> result.func(ds.test_x)  # scores of new rows
        """
        inputs = sorted_inputs(
            dataset=dataset,
            threshold=threshold,
            cumulative_variance_threshold=cumulative_variance_threshold,
            method=method,
            sparse_pca=sparse_pca,
            alpha=alpha,
            random_state=random_state,
        )

        def fit(scaled_X, transform):
            if sparse_pca:
                model = SparsePCA(alpha=alpha, random_state=random_state)
            else:
                model = PCA(random_state=random_state)
            pca_data = model.fit_transform(scaled_X)
            explained_variance = pca_data.var(axis=0)
            explained_variance_ratio = explained_variance / explained_variance.sum()
            n_selected_components = _selected_components(explained_variance_ratio, cumulative_variance_threshold)
            if method == "mahalanobis":
                return self._wrapper_func_mahalanobis(transform, model, explained_variance, n_selected_components)
            if method == "reconst_error":
                xgbmodel = QxXGBRegressor(max_depth=2, n_estimators=500)
                xgbmodel.fit(pca_data[:, :n_selected_components], scaled_X)
                residuals = _reconstruction_error(xgbmodel, pca_data[:, :n_selected_components], scaled_X)
                model_recon = PCA()
                model_recon.fit(residuals)
                return self._wrapper_func_reconst(transform, model, xgbmodel, model_recon, n_selected_components)
            raise ValueError("Unsupported method %r: use 'mahalanobis' or 'reconst_error'." % (method,))

        return run_detector(self, dataset, threshold, inputs, fit)

    @staticmethod
    def _wrapper_func_mahalanobis(transform, model, explained_variance, n_selected_components):
        """The score function of the Mahalanobis distance on the selected components."""

        def decision_function(data):
            pca_data = model.transform(transform(data))
            k = n_selected_components
            return _weighted_squares(pca_data[:, :k], explained_variance[:k])

        return decision_function

    @staticmethod
    def _wrapper_func_reconst(transform, model, xgbmodel, model_recon, n_selected_components):
        """The score function of the Mahalanobis distance of the rebuilding error."""

        def decision_function(data):
            data = transform(data)
            pca_data = model.transform(data)
            residuals = _reconstruction_error(xgbmodel, pca_data[:, :n_selected_components], data)
            projected = model_recon.transform(residuals)
            return _weighted_squares(projected, model_recon.explained_variance_)

        return decision_function
