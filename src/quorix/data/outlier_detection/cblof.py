"""Outlier detection by the cluster-based local outlier factor (CBLOF)."""

from __future__ import annotations

import numpy as np
from scipy.spatial.distance import cdist
from sklearn.cluster import KMeans
from sklearn.mixture import GaussianMixture

from quorix.data.outlier_detection._frame import run_detector
from quorix.utils.calls import compiled, sorted_inputs

__all__ = ["ODCBLOF"]


class ODCBLOF:
    """Outlier detector scoring each row by its distance to a large cluster's centre."""

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_outlier_cblof"

    @compiled(checks="detect_outlier_cblof")
    def run(
        self,
        dataset: str = "main",
        threshold: float = 0.99,
        method: str = "kmeans",
        n_clusters: int = 10,
        cluster_threshold: float = 0.1,
        use_weights=False,
        random_state: int = 0,
    ):
        """Find the outlying rows of a split by the cluster-based local outlier factor.

        The split's features are encoded (categorical codes, standardised numbers) and
        clustered.  A cluster is large when it holds more than ``cluster_threshold`` of the
        rows.  A row of a large cluster scores its distance to its own cluster's centre;
        any other row scores its distance to the nearest centre of a large cluster.

        Parameters
        ----------
        dataset : str, default="main"
            The data split: "main", "train", "test" or another split of the data set.
        threshold : float, default=0.99
            Quantile of the scores used as the cut value; rows scoring above it are outliers.
        method : str, default="kmeans"
            The clustering: "kmeans" (k-means) or "gmm" (Gaussian mixture).
        n_clusters : int, default=10
            Number of clusters (mixture components for "gmm").
        cluster_threshold : float, default=0.1
            Share of the rows above which a cluster is large.
        use_weights : bool, default=False
            Whether each score is multiplied by the number of rows of the row's cluster.
        random_state : int, default=0
            Seed of the clustering.

        Returns
        -------
        ValidationResult
            - key: "data_outlier_cblof"
            - data: the name of the data set
            - inputs: the arguments of this call
            - table: a dict of two data frames, "outliers" and "non-outliers", holding the
              split's raw feature rows indexed by their positions in the split
            - func: the score function; it takes raw feature rows laid out like the split's
              feature matrix and returns one score per row (larger: more outlying)
            - options: the histogram of the scores with the cut value as a dashed line

        Examples
        --------
        >>> result = ds.detect_outlier_cblof(method="gmm", n_clusters=5)
        >>> result.table["outliers"]
        >>> result.func(ds.test_x)  # scores of new rows
        """
        inputs = sorted_inputs(
            dataset=dataset,
            threshold=threshold,
            method=method,
            n_clusters=n_clusters,
            cluster_threshold=cluster_threshold,
            use_weights=use_weights,
            random_state=random_state,
        )

        def fit(scaled_X, transform):
            if method == "kmeans":
                model = KMeans(n_clusters=n_clusters, random_state=random_state)
            elif method == "gmm":
                model = GaussianMixture(n_components=n_clusters, random_state=random_state)
            else:
                raise ValueError("Unsupported method %r: use 'kmeans' or 'gmm'." % (method,))
            model.fit(scaled_X)
            data_labels = model.predict(scaled_X)
            cluster_centers = model.cluster_centers_ if method == "kmeans" else model.means_
            cluster_labels, counts = np.unique(data_labels, return_counts=True)
            large_cluster = counts / scaled_X.shape[0] > cluster_threshold
            small_cluster = ~large_cluster
            large_cluster_labels = cluster_labels[large_cluster]
            small_cluster_labels = cluster_labels[small_cluster]
            if large_cluster_labels.size == 0:
                raise ValueError(
                    "No cluster holds more than cluster_threshold=%r of the rows, so no row can be "
                    "scored against a large cluster; use a lower cluster_threshold or fewer clusters."
                    % (cluster_threshold,)
                )
            # Rows per label, for every label the model can give (0 for a cluster that got
            # no row).
            cluster_sizes = np.zeros(len(cluster_centers), dtype=np.int64)
            cluster_sizes[cluster_labels] = counts
            return self._wrapper_func(
                transform, model, small_cluster_labels, large_cluster_labels, cluster_centers, cluster_sizes,
                use_weights,
            )

        return run_detector(self, dataset, threshold, inputs, fit)

    @staticmethod
    def _wrapper_func(
        transform, model, small_cluster_labels, large_cluster_labels, cluster_centers, cluster_sizes, use_weights
    ):
        """The CBLOF score function of a fitted clustering.

        A row of a large cluster scores its Euclidean distance to that cluster's centre;
        every other row (of a small cluster, or of a cluster that received no row when the
        model was fitted) scores its distance to the nearest centre of a large cluster.
        With ``use_weights`` a score is multiplied by its cluster's number of fitted rows.
        """

        def decision_function(data):
            data = transform(data)
            labels = model.predict(data)
            scores = np.zeros(data.shape[0])
            large = np.isin(labels, large_cluster_labels)
            small_indices = np.where(~large)[0]
            large_indices = np.where(large)[0]
            if small_indices.size > 0:
                dist_to_large_center = cdist(data[small_indices], cluster_centers[large_cluster_labels])
                scores[small_indices] = np.min(dist_to_large_center, axis=1)
            if large_indices.size > 0:
                large_centers = cluster_centers[labels[large_indices]]
                offsets = data[large_indices] - large_centers
                scores[large_indices] = np.sqrt(np.einsum("ij,ij->i", offsets, offsets))
            if use_weights:
                scores = scores * cluster_sizes[labels]
            return scores.ravel()

        return decision_function
