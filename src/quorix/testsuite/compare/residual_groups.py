"""Residual clusters of several models."""

from __future__ import annotations

from typing import Tuple, Union

from quorix.testsuite.base import TestBase
from quorix.testsuite.compare._common import check_models, comparison_result, run_models
from quorix.utils.calls import compiled, sorted_inputs

__all__ = ["CompareResidualCluster"]


class CompareResidualCluster(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_residual_groups"

    @compiled(checks="compare_residual_groups")
    def run(
        self,
        dataset: str = "test",
        response_type: str = "abs_residual",
        metric: str = None,
        n_clusters: int = 10,
        cluster_method: str = "pam",
        sample_size: int = 2000,
        rf_n_estimators: int = 100,
        rf_max_depth: int = 5,
        random_state: int = 0,
        n_repeats: int = 10,
        perturb_features: Union[str, Tuple] = None,
        perturb_method: str = "normal",
        noise_level: Union[float, int] = 0.1,
        alpha: float = 0.1,
    ):
        """Compare the residual clusters of multiple models.

        For every model, the samples are clustered by the leaf co-occurrence of a random
        forest fitted to a per-sample response (the absolute residual by default), and the
        model's performance is shown cluster by cluster; the results are gathered by model.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The dataset to analyse.
        response_type : str, default="abs_residual"
            The per-sample response the clustering forest fits: "abs_residual",
            "sq_residual", "abs_residual_perturb", "sq_residual_perturb" (the residuals
            after perturbing the features) or "pi_width" (the prediction-interval width).
        metric : str, default=None
            The performance metric shown per cluster; None means the task's default.
        n_clusters : int, default=10
            The number of clusters.
        cluster_method : {"alternate", "pam"}, default="pam"
            The k-medoids method on the forest distances.
        sample_size : int, default=2000
            The largest number of samples clustered.
        rf_n_estimators : int, default=100
            The number of trees of the clustering forest.
        rf_max_depth : int, default=5
            The depth of the forest's trees.
        random_state : int, default=0
            The random seed.
        n_repeats : int, default=10
            The repeats of the perturbation response.
        perturb_features : str or tuple, default=None
            The features perturbed by the perturbation response; None (or "All Features")
            perturbs all of them.
        perturb_method : {"normal", "quantile"}, default="normal"
            The perturbation of numerical features.
        noise_level : float or int, default=0.1
            The magnitude of the perturbation.
        alpha : float, default=0.1
            The miscoverage of the prediction intervals of the interval-width response.

        Returns
        -------
        ValidationResult
            - key: "compare_residual_groups"
            - data: Name of the dataset used
            - model: List of the model names
            - inputs: Input parameters used for the test
            - value: Dictionary by model name of the residual cluster test's value
            - table: Dictionary by model name of the residual cluster test's table
            - options: Dictionary by model name of the residual cluster test's charts; run
              ``results.plot()`` to show them

        Examples
        --------
        .. minigallery:: ../galleries/*/*/*residual*.py
        """
        from quorix.testsuite.diagnose.residual_groups import ResidualClusterTest

        arguments = dict(dataset=dataset, response_type=response_type, metric=metric, n_clusters=n_clusters,
                         cluster_method=cluster_method, sample_size=sample_size, rf_n_estimators=rf_n_estimators,
                         rf_max_depth=rf_max_depth, random_state=random_state, n_repeats=n_repeats,
                         perturb_features=perturb_features, perturb_method=perturb_method,
                         noise_level=noise_level, alpha=alpha)
        inputs = sorted_inputs(arguments)
        check_models(self.model)
        results = run_models(self.model, lambda m: ResidualClusterTest(dataset=self.dataset, model=m).run(
            **arguments), "Residual groups of %d models" % len(self.model))
        return comparison_result(self, inputs, {n: r.value for n, r in results.items()},
                                 {n: r.table for n, r in results.items()},
                                 {n: r.options for n, r in results.items()})
