"""Interpretation of a model's residuals by a surrogate model."""

from quorix.testsuite.base import TestBase

__all__ = ["ResidualInterpret"]


class ResidualInterpret(TestBase):
    """Explain where a model's residuals are large with a surrogate model."""

    def run(self, dataset: str = "test", n_estimators: int = 100, max_depth: int = 2, **xgb_kwargs):
        """Fit a surrogate model on the absolute residuals and interpret it.

        Parameters
        ----------
        dataset : str, default="test"
            The split to analyse.
        n_estimators : int, default=100
            Number of trees of the surrogate model.
        max_depth : int, default=2
            Depth of the surrogate's trees.
        **xgb_kwargs
            Further parameters of the surrogate model.
        """
        raise NotImplementedError("residual interpretation is not available yet")
